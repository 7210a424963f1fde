"""Cleaning a network into its runnable form and counting its parameters."""
import numpy as np
import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM
from lumoraxt import net_tools
from lumoraxt import restorer as CL

from grown_networks import grow


def numel(module):
    return sum(p.numel() for p in module.parameters())


def count(module_types, net):
    return sum(type(m) in module_types for m in net.modules())


@pytest.fixture
def grown_net():
    """Two wrapped layers with two installed dendrites each, and an unwrapped
    layer between them."""
    torch.manual_seed(0)
    GLM.pc.set_global_candidates(2)
    net = ULM.lumorize_model(nn.Sequential(nn.Linear(3, 5), nn.ReLU(), nn.Linear(5, 4), nn.Linear(4, 2)),
                             ["0", "3"])
    for neuron in GLM.lmr_tracker.neuron_module_vector:
        grow(neuron, 2)
    return net


def test_count_of_a_grown_network_is_what_a_user_deploys(grown_net, pc):
    neurons = GLM.lmr_tracker.neuron_module_vector
    deployed = numel(grown_net[2]) + sum(numel(n.main_module) + sum(numel(layer) for layer in n.dendrite_module.layers)
                                         for n in neurons)
    assert net_tools.xt_count_params(grown_net) == deployed
    assert count({MLM.LMRNeuronModule}, grown_net) == 2  # the network is untouched

    pc.set_count_training_params(True)
    training = sum(p.numel() for p in grown_net.parameters())
    assert net_tools.xt_count_params(grown_net) == training > deployed


def test_clean_net_converts_in_place_and_returns_a_restored_copy(grown_net):
    x = torch.randn(4, 3)
    with torch.no_grad():
        trained = grown_net(x)
    cleaned = net_tools.clean_net(grown_net)
    assert cleaned is not grown_net and cleaned.tracker_string == grown_net.tracker_string
    assert count({MLM.LMRNeuronModule}, grown_net) == 0 and count({net_tools.BLM.LMRLayer}, grown_net) == 2
    assert count({CL.LMRModulePyThread}, cleaned) == 2 and count({net_tools.BLM.LMRLayer}, cleaned) == 0
    with torch.no_grad():
        assert torch.equal(cleaned(x), trained)


def test_clean_net_of_a_network_without_neuron_modules_copies_it():
    net = nn.Sequential(nn.Linear(3, 4), nn.ReLU())
    before = {name: tensor.clone() for name, tensor in net.state_dict().items()}
    cleaned = net_tools.clean_net(net)
    assert cleaned is not net and [type(m) for m in cleaned.modules()] == [type(m) for m in net.modules()]
    assert all(torch.equal(net.state_dict()[name], tensor) for name, tensor in before.items())


class Parts(nn.Module):
    """Parameters given by name, registered in the order given."""

    def __init__(self, **parameters):
        super().__init__()
        for name, parameter in parameters.items():
            setattr(self, name, parameter)


def shared_object():
    p = nn.Parameter(torch.zeros(6))
    return Parts(a=p, b=p)


def shared_storage():
    p = nn.Parameter(torch.zeros(6))
    return Parts(a=p, b=nn.Parameter(p.data))


def view_after():
    p = nn.Parameter(torch.zeros(10))
    return Parts(a=p, b=nn.Parameter(p.data[:3]))


def view_first():
    p = nn.Parameter(torch.zeros(10))
    return Parts(a=nn.Parameter(p.data[:3]), b=p)


def other_offsets():
    p = torch.zeros(10)
    return Parts(a=nn.Parameter(p[:4]), b=nn.Parameter(p[4:]))


def back_reference_names():
    net = Parts(kept=nn.Parameter(torch.zeros(2)))
    net.parent_module = nn.Linear(3, 3)
    net.holder = Parts(my_parent_modules=nn.Parameter(torch.zeros(5)))
    return net


def frozen():
    return Parts(a=nn.Parameter(torch.zeros(3), requires_grad=False), b=nn.Parameter(torch.zeros(2)))


# name: (network, count with the training setting on, count of the cleaned copy).
# The host's copy gives each parameter object storage of its own, so tensors
# shared between distinct parameter objects count apart in the cleaned copy.
COUNTS = {
    "one parameter under two names": (shared_object, 6, 6),
    "two parameters on one storage": (shared_storage, 6, 12),
    "a view of the first elements, met after": (view_after, 10, 13),
    "a view of the first elements, met first": (view_first, 10, 13),
    "parts of one storage at other offsets": (other_offsets, 10, 10),
    "names containing parent_module": (back_reference_names, 2, 2),
    "frozen parameters": (frozen, 5, 5),
    "no parameters": (nn.ReLU, 0, 0),
}


@pytest.mark.parametrize("case", COUNTS)
@pytest.mark.parametrize("training", [True, False], ids=["training network", "cleaned copy"])
def test_counting_table(case, training, pc):
    make, on_training, on_cleaned = COUNTS[case]
    pc.set_count_training_params(training)
    assert net_tools.xt_count_params(make()) == (on_training if training else on_cleaned)


def test_count_uses_the_clean_net_of_the_module(grown_net, monkeypatch):
    seen = []
    original = net_tools.clean_net

    def spy(net):
        seen.append(net)
        return original(net)

    monkeypatch.setattr(net_tools, "clean_net", spy)
    net_tools.xt_count_params(grown_net)
    assert len(seen) == 1 and seen[0] is not grown_net


@pytest.mark.parametrize("call", ["clean_net", "xt_count_params", "xt_save_net"])
def test_the_callers_random_streams_are_left_alone(call, grown_net, tmp_path):
    arguments = (str(tmp_path), "grown") if call == "xt_save_net" else ()
    np.random.seed(7)
    torch.manual_seed(7)
    getattr(net_tools, call)(grown_net, *arguments)
    drawn = np.random.random(4), torch.rand(4)
    np.random.seed(7)
    torch.manual_seed(7)
    assert np.array_equal(drawn[0], np.random.random(4)) and torch.equal(drawn[1], torch.rand(4))
