"""What a p phase freezes: from the switch to p mode until the switch back,
every parameter that p mode does not train computes no gradient, while the
candidates see the same errors as when the network computed its gradients;
the switch back turns on exactly what the switch to p mode turned off."""
import copy

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import dendrite_ops as D
from lumoraxt import net_tools

from grown_networks import grow

NETWORKS = {
    # The first wrapped layer's output is worked on in place.
    "mlp": (lambda: nn.Sequential(nn.Linear(6, 8), nn.ReLU(inplace=True), nn.Linear(8, 8), nn.Tanh(),
                                  nn.Linear(8, 3)), (12, 6)),
    "conv": (lambda: nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(inplace=True), nn.Conv2d(4, 5, 3),
                                   nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(5, 3)), (4, 3, 7, 7)),
}


def network_parameters(model):
    return [p for p in model.parameters() if p.parameter_type != "candidate"]


def wrapped(make, dendrites=0):
    """The network of `make`, its layers "0" and "2" wrapped with `dendrites`
    installed dendrites each, a plain copy of it made before wrapping, and
    the tracker with an optimizer set up."""
    torch.manual_seed(0)
    net = make()
    plain = copy.deepcopy(net)
    model = ULM.lumorize_model(net, ["0", "2"])
    tracker = GLM.lmr_tracker
    for neuron in tracker.neuron_module_vector:
        grow(neuron, dendrites)
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    return model, plain, tracker


def errors_at_layers(plain, x, y):
    """The gradient of the loss at the outputs of layers "0" and "2" of a
    plain network whose parameters all require gradients."""
    errors = {}
    for name in ("0", "2"):
        def keep(module, inputs, out, name=name):
            out.register_hook(lambda grad: errors.__setitem__(name, grad.clone()))
        plain.get_submodule(name).register_forward_hook(keep)
    nn.functional.cross_entropy(plain(x), y).backward()
    return [errors["0"], errors["2"]]


def stacked_errors(model, tracker, x, y):
    """The errors one p-mode batch stacks for the first candidate of each
    wrapped layer; the pairs are then released."""
    tracker.optimizer.zero_grad()
    nn.functional.cross_entropy(model(x), y).backward()
    errors = [neuron.dendrite_module.dendrite_values[0].current_parent_d[0][-1].clone()
              for neuron in tracker.neuron_module_vector]
    tracker.apply_xt_zero()
    return errors


@pytest.mark.parametrize("dendrites", [0, 1])
@pytest.mark.parametrize("kind", NETWORKS)
def test_a_p_mode_batch_stacks_the_same_errors_and_computes_no_network_gradient(pc, kind, dendrites):
    make, shape = NETWORKS[kind]
    model, plain, tracker = wrapped(make, dendrites)
    x, y = torch.randn(shape), torch.randint(0, 3, (shape[0],))
    tracker.set_mode("p")
    errors = stacked_errors(model, tracker, x, y)
    assert all(not p.requires_grad and p.grad is None for p in network_parameters(model))

    # The same batch with the network's parameters requiring gradients, as
    # every p-mode batch computed them before.
    D.unfreeze_after_p_mode(model)
    reference = stacked_errors(model, tracker, x, y)
    assert model[0].main_module.weight.grad is not None
    assert all(torch.equal(a, b) for a, b in zip(errors, reference))
    if not dendrites:  # and plain PyTorch gives them too
        assert all(torch.equal(a, b) for a, b in zip(errors, errors_at_layers(plain, x, y)))


@pytest.mark.parametrize("kind", NETWORKS)
def test_after_a_p_phase_n_mode_computes_the_gradients_of_plain_pytorch(pc, kind):
    make, shape = NETWORKS[kind]
    model, plain, tracker = wrapped(make)
    x, y = torch.randn(shape), torch.randint(0, 3, (shape[0],))
    tracker.set_mode("p")
    stacked_errors(model, tracker, x, y)
    tracker.set_mode("n")
    tracker.optimizer.zero_grad()
    nn.functional.cross_entropy(model(x), y).backward()
    nn.functional.cross_entropy(plain(x), y).backward()
    mine = {name.replace(".main_module", ""): p.grad for name, p in model.named_parameters()
            if p.parameter_type == "neuron"}
    assert mine.keys() == dict(plain.named_parameters()).keys()
    assert all(torch.equal(mine[name], p.grad) for name, p in plain.named_parameters())


def test_the_switch_back_turns_on_exactly_what_the_switch_to_p_mode_turned_off(pc):
    torch.manual_seed(0)
    net = nn.Sequential(nn.Linear(2, 8), nn.Tanh(), nn.Linear(8, 4), nn.Tanh(), nn.Linear(4, 1))
    net[0].requires_grad_(False)  # frozen by the user before wrapping
    model = ULM.lumorize_model(net, ["0", "2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    x = torch.randn(16, 2)
    flags = {name: p.requires_grad for name, p in model.named_parameters()}
    assert not flags["0.main_module.weight"] and flags["2.main_module.weight"] and flags["4.weight"]
    for phase in range(3):
        tracker.set_mode("p")
        assert all(p.requires_grad == (p.parameter_type == "candidate") for p in model.parameters())
        tracker.optimizer.zero_grad()
        model(x).pow(2).sum().backward()
        tracker.optimizer.step()
        if phase == 1:
            model[4].requires_grad_(True)  # unfrozen by the user: kept so
            model[2].main_module.requires_grad_(False)  # frozen by p mode already: turned on again
            flags["4.weight"] = flags["4.bias"] = True
        tracker.install_dendrites()
        tracker.set_mode("n")
        now = {name: p.requires_grad for name, p in model.named_parameters()}
        roles = {name: p.parameter_type for name, p in model.named_parameters()}
        # What n mode trains is as it was; the candidates and what never
        # trains again (kept copies, a superseded cascade weight) compute no
        # gradient in n mode.
        trains = [name for name in flags if roles[name] in ("neuron", "dendrite")]
        assert {name: now[name] for name in trains} == {name: flags[name] for name in trains}
        assert not any(now[name] for name in now if roles[name] in ("candidate", "ignored"))
        # An installed dendrite is a new unit that trains, although the kept
        # copy it comes from was frozen with the rest of the network.
        installed = model[0].dendrite_module.layers[phase]
        assert all(p.requires_grad for p in installed.parameters())
        flags = now


def test_the_printout_shows_what_trains_in_each_mode(pc, capsys):
    model, _, tracker = wrapped(NETWORKS["mlp"][0])

    def flags():
        net_tools.debug_print_grad_modules(model, 0, "")
        lines = dict(line.split(": has req grads: ") for line in capsys.readouterr().out.splitlines())
        return [lines[name] for name in (".0.main_module", ".0.dendrite_module.candidate_module", ".4", "")]

    assert flags() == ["1", "0", "1", "1"]
    tracker.set_mode("p")
    assert flags() == ["0", "1", "0", "1"]
    tracker.set_mode("n")
    assert flags() == ["1", "0", "1", "1"]


def test_a_network_cleaned_during_a_p_phase_has_the_flags_the_user_gave_it(pc):
    model, _, tracker = wrapped(NETWORKS["mlp"][0])
    model[4].requires_grad_(False)
    tracker.set_mode("p")
    runnable = net_tools.clean_net(ULM.deep_copy_lmr(model))
    assert [p.requires_grad for p in runnable[4].parameters()] == [False, False]
    assert all(p.requires_grad for layer in (runnable[0], runnable[2]) for p in layer.parameters())
    assert not any(p.requires_grad for p in network_parameters(model))  # the training network stays frozen


def test_live_dendrites_train_their_live_weight_on_the_same_gradient(pc):
    pc.set_learn_dendrites_live(True)
    make, shape = NETWORKS["mlp"]
    model, _, tracker = wrapped(make)
    x, y = torch.randn(shape), torch.randint(0, 3, (shape[0],))
    tracker.set_mode("p")
    with torch.no_grad():  # a live weight that passes some of the candidate's output on
        for neuron in tracker.neuron_module_vector:
            neuron.current_candidate_to_top.normal_()

    def live_gradients():
        tracker.optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), y).backward()
        gradients = [neuron.current_candidate_to_top.grad.clone() for neuron in tracker.neuron_module_vector]
        tracker.apply_xt_zero()
        return gradients

    gradients = live_gradients()
    assert all(p.grad is None for p in network_parameters(model))
    D.unfreeze_after_p_mode(model)
    assert all(torch.equal(a, b) and a.abs().sum() > 0 for a, b in zip(gradients, live_gradients()))
