"""The stand-in host's network copy, its weight-tying checkpoint and its
strict state-dictionary loader."""
import copy
import json

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import net_tools


@pytest.fixture
def grown_net():
    """A wrapped two-layer network with one installed dendrite per layer and
    random weights everywhere."""
    torch.manual_seed(0)
    net = ULM.lumorize_model(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)), ["0", "2"])
    GLM.lmr_tracker.set_mode("p")
    GLM.lmr_tracker.install_dendrites()
    GLM.lmr_tracker.set_mode("n")
    with torch.no_grad():
        for parameter in net.parameters():
            parameter.normal_()
    return net


def outputs(net, x):
    with torch.no_grad():
        return net(x)


def test_deep_copy_is_independent_and_keeps_roles(grown_net):
    x = torch.randn(5, 3)
    # p mode with stacked candidate outputs, which hold autograd graphs.
    GLM.lmr_tracker.set_mode("p")
    grown_net(x).sum().backward()
    values = GLM.lmr_tracker.neuron_module_vector[0].dendrite_module.dendrite_values[0]
    assert values.dendrite_outs[0]
    with pytest.raises(RuntimeError, match=r"Only Tensors created explicitly by the user \(graph leaves\)"):
        copy.deepcopy(grown_net)  # what the README warns of

    copied = ULM.deep_copy_lmr(grown_net)
    copied_values = copied[0].dendrite_module.dendrite_values[0]
    assert copied.tracker_string == grown_net.tracker_string
    assert not copied_values.dendrite_outs[0] and values.dendrite_outs[0]
    assert [getattr(p, "parameter_type", None) for p in copied.parameters()] == \
        [getattr(p, "parameter_type", None) for p in grown_net.parameters()]
    GLM.lmr_tracker.set_mode("n")
    assert torch.equal(outputs(copied, x), outputs(grown_net, x))

    before = outputs(grown_net, x)
    with torch.no_grad():
        for parameter in copied.parameters():
            parameter.zero_()
    copied_values.best_score.fill_(7)
    assert torch.equal(outputs(grown_net, x), before)
    assert not torch.equal(values.best_score, copied_values.best_score)


def tied_net():
    net = nn.Sequential(nn.Embedding(10, 4), nn.Linear(4, 10))
    net[1].weight = net[0].weight
    return net


def test_weight_tying_checkpoint_stores_shared_tensors_once(tmp_path):
    torch.manual_seed(0)
    net = tied_net()
    path = str(tmp_path / "tied.safetensors")
    ULM.save_model_with_weight_tying(net, path)
    with net_tools.safe_open(path, framework="pt") as f:
        assert sorted(f.keys()) == ["0.weight", "1.bias"]
        assert json.loads(f.metadata()["weight_tying"]) == {"1.weight": "0.weight"}

    loaded = tied_net()
    with torch.no_grad():
        for parameter in loaded.parameters():
            parameter.zero_()
    assert ULM.load_model_with_weight_tying(loaded, path) is loaded
    assert loaded[1].weight is loaded[0].weight
    for name, tensor in net.state_dict().items():
        assert torch.equal(loaded.state_dict()[name], tensor), name
    # A network whose two weights are separate gets the value in both.
    untied = nn.Sequential(nn.Embedding(10, 4), nn.Linear(4, 10))
    ULM.load_model_with_weight_tying(untied, path)
    assert torch.equal(untied[1].weight, net[0].weight) and torch.equal(untied[0].weight, net[0].weight)


def test_grown_network_round_trips_through_both_safetensors_forms(grown_net, tmp_path):
    x = torch.randn(6, 3)
    expected = outputs(grown_net, x)
    tied_path, plain_path = str(tmp_path / "tied.safetensors"), str(tmp_path / "plain.safetensors")
    ULM.save_model_with_weight_tying(grown_net, tied_path)
    net_tools.save_file(grown_net.state_dict(), plain_path)
    for load in (lambda net: ULM.load_model_with_weight_tying(net, tied_path),
                 lambda net: ULM.load_net_from_dict(net, net_tools.load_file(plain_path))):
        target = ULM.deep_copy_lmr(grown_net)
        with torch.no_grad():
            for tensor in target.state_dict().values():
                tensor.zero_()
        assert not torch.equal(outputs(target, x), expected)
        assert torch.equal(outputs(load(target), x), expected)


@pytest.mark.parametrize("metadata, message", [
    ({"weight_tying": json.dumps({"1.weight": "absent"})}, "'absent', which the file does not hold"),
    ({"weight_tying": json.dumps({"1.bias": "0.weight"})}, "also holds '1.bias'"),
    ({"weight_tying": "not json"}, "must map names to names"),
    ({"weight_tying": json.dumps(["0.weight"])}, "must map names to names"),
])
def test_damaged_weight_tying_metadata(tmp_path, metadata, message):
    path = str(tmp_path / "tied.safetensors")
    net = tied_net()
    net_tools.save_file({"0.weight": net[0].weight.detach(), "1.bias": net[1].bias.detach()}, path,
                        metadata=metadata)
    with pytest.raises(ValueError, match=message):
        ULM.load_model_with_weight_tying(tied_net(), path)


def test_file_without_ties_loads_plainly(tmp_path):
    source, target = nn.Linear(2, 3), nn.Linear(2, 3)
    path = str(tmp_path / "plain.safetensors")
    net_tools.save_file(source.state_dict(), path)
    ULM.load_model_with_weight_tying(target, path)
    assert torch.equal(target.weight, source.weight)


@pytest.mark.parametrize("change, message", [
    (lambda state: state.pop("0.bias"), r"missing keys \['0.bias'\]"),
    (lambda state: state.update(extra=torch.zeros(1)), r"unexpected keys \['extra'\]"),
    (lambda state: state.update({"1.weight": torch.zeros(3, 3)}), r"1.weight \(3, 3\) for \(2, 3\)"),
], ids=["missing", "unexpected", "shape"])
def test_strict_loading_names_the_fault_and_loads_nothing(change, message):
    net = nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 2))
    state = {name: torch.zeros_like(tensor) for name, tensor in net.state_dict().items()}
    change(state)
    before = {name: tensor.clone() for name, tensor in net.state_dict().items()}
    with pytest.raises(RuntimeError, match=message):
        ULM.load_net_from_dict(net, state)
    assert all(torch.equal(net.state_dict()[name], tensor) for name, tensor in before.items())
