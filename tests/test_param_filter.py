"""Filtering an optimizer's parameter groups by parameter role."""
import sys

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM
from lumoraxt import dendrite_ops
from lumoraxt import train_monitor as TM

UNTYPED = object()
ROLES = ["neuron", "dendrite", "candidate", "ignored", None, "other", UNTYPED]


def parameter(role):
    p = torch.nn.Parameter(torch.zeros(1))
    if role is not UNTYPED:
        p.parameter_type = role
    return p


# mode, dendrite_update_mode -> roles kept
KEPT = [
    ("n", True, ["neuron", "dendrite", UNTYPED]),
    ("n", False, ["neuron", UNTYPED]),
    ("p", True, ["candidate"]),
    ("x", True, []),
]


@pytest.mark.parametrize("mode,update_dendrites,kept", KEPT)
def test_each_mode_keeps_the_roles_that_train_in_it(pc, mode, update_dendrites, kept):
    pc.set_dendrite_update_mode(update_dendrites)
    params = [parameter(role) for role in ROLES]

    result = TM.filter_single_param_group(params, mode, debug_missing_types=False)

    expected = [p for p, role in zip(params, ROLES) if role in kept]
    assert len(result) == len(expected) and all(a is b for a, b in zip(result, expected))


@pytest.mark.parametrize("mode,kept", [("n", True), ("p", False)])
def test_an_untyped_parameter_is_explained_with_a_debugger_stop(pc, capsys, monkeypatch, mode, kept):
    stops = []
    monkeypatch.setattr(sys, "breakpointhook", lambda: stops.append(1))
    untyped = [parameter(UNTYPED), parameter(UNTYPED)]

    result = TM.filter_single_param_group(untyped, mode)

    # Each parameter is explained; the debugger stops once in the phase.
    assert result == (untyped if kept else []) and stops == [1]
    lines = capsys.readouterr().out.splitlines()
    assert lines[:7] == [
        f"Rozazozer WARNING: Parameter does not have parameter_type attribute in {mode} mode",
        'You can find the name of this param by going "up" in the stack trace to where your model '
        "exists locally and calling:",
        f"ULM.find_param_name_by_id(model,{id(untyped[0])})",
        "Ensure that containing module is either lumorized or tracked,",
        "or if that module must not be because a submodule will be, ",
        "then add the parameter by the name that got printed with "
        "GLM.pc.append_parameter_ids_to_track([param_name_by_id_from_above])",
        "Detailed instructions in debugging.md",
    ]
    assert lines[9] == f"ULM.find_param_name_by_id(model,{id(untyped[1])})"


class FailingRole(torch.nn.Parameter):
    @property
    def parameter_type(self):
        raise KeyError("role store broken")


def test_a_role_lookup_failing_otherwise_than_by_absence_propagates():
    with pytest.raises(KeyError, match="role store broken"):
        TM.filter_single_param_group([FailingRole(torch.zeros(1))], "n")


def filtered_optimizer(groups):
    optimizer = torch.optim.SGD(groups, lr=0.1, momentum=0.9)
    for group in optimizer.param_groups:
        for p in group["params"]:
            p.grad = torch.ones_like(p)
    optimizer.step()  # every parameter gets a momentum buffer
    return optimizer


def test_filtering_drops_emptied_groups_and_the_state_of_dropped_parameters(pc, capsys):
    pc.set_verbose(True)
    GLM.lmr_tracker.member_vars["mode"] = "p"
    neuron, candidate, other_candidate = parameter("neuron"), parameter("candidate"), parameter("candidate")
    optimizer = filtered_optimizer([
        {"params": [neuron, candidate], "lr": 0.5, "user_key": "kept"},
        {"params": [parameter("neuron")]},
        {"params": [other_candidate], "weight_decay": 0.1},
    ])
    old_groups = optimizer.param_groups
    momentum = optimizer.state[candidate]["momentum_buffer"]

    assert TM.filter_params(optimizer) is None

    groups = optimizer.param_groups
    assert [g["params"] for g in groups] == [[candidate], [other_candidate]]
    assert (groups[0]["lr"], groups[0]["user_key"], groups[1]["weight_decay"]) == (0.5, "kept", 0.1)
    assert old_groups[0]["params"] == [neuron, candidate]  # the old dictionaries are left alone
    assert set(optimizer.state) == {candidate, other_candidate}
    assert optimizer.state[candidate]["momentum_buffer"] is momentum
    assert capsys.readouterr().out == (
        "Filtered optimizer parameters: mode=p, 2 params selected from 4 total. 2 param-groups remain.\n")

    TM.filter_params(optimizer, False)
    assert capsys.readouterr().out == (
        "Filtered optimizer parameters: mode=p, 2 params selected from 2 total. 2 param-groups remain.\n")


@pytest.mark.parametrize("mode", ["n", "q"])
def test_a_mode_keeping_nothing_empties_the_optimizer(pc, capsys, mode):
    pc.set_verbose(True)
    pc.set_dendrite_update_mode(False)
    GLM.lmr_tracker.member_vars["mode"] = mode
    optimizer = filtered_optimizer([parameter("dendrite"), parameter("candidate")])

    TM.filter_params(optimizer=optimizer, debug_missing_types=True)

    assert optimizer.param_groups == [] and len(optimizer.state) == 0
    assert capsys.readouterr().out.endswith("0 params selected from 2 total. 0 param-groups remain.\n")


def test_lookup_errors_change_nothing():
    optimizer = filtered_optimizer([parameter("candidate")])
    groups = optimizer.param_groups
    del GLM.lmr_tracker.member_vars["mode"]
    with pytest.raises(KeyError, match="mode"):
        TM.filter_params(optimizer)
    GLM.lmr_tracker.member_vars["mode"] = "p"
    optimizer.param_groups = groups + [{"lr": 0.1}]
    with pytest.raises(KeyError, match="params"):
        TM.filter_params(optimizer)
    assert optimizer.param_groups[:1] == groups and len(optimizer.state) == 1


OPTIMIZERS = sorted(name for name, value in vars(torch.optim).items()
                    if isinstance(value, type) and issubclass(value, torch.optim.Optimizer)
                    and value is not torch.optim.Optimizer)


def network(optimizer_name):
    """A wrapped layer of the smallest network the optimizer can train:
    SparseAdam takes only sparse gradients, so an embedding of them."""
    if optimizer_name == "SparseAdam":
        model = torch.nn.Sequential(torch.nn.Embedding(5, 3, sparse=True))
        dendrite_ops.set_neuron_parameters(model)
        model[0] = MLM.LMRNeuronModule(model[0], "0", out_channels=3)
        GLM.lmr_tracker.add_neuron_module(model[0])
        return model, torch.randint(0, 5, (8,))
    model = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.Tanh(), torch.nn.Linear(3, 1))
    return ULM.lumorize_model(model, ["0"]), torch.randn(8, 2)


def changed_roles(model, optimizer_class, x, steps=3):
    """Roles of the parameters that `steps` steps of a fresh optimizer of the
    current mode changed."""
    optimizer = optimizer_class(model.parameters(), lr=0.1)
    TM.setup_optimizer_xt(optimizer)
    before = [p.detach().clone() for p in model.parameters()]

    def closure():
        optimizer.zero_grad()
        loss = model(x).pow(2).sum()
        loss.backward()
        return loss

    for _ in range(steps):
        optimizer.step(closure)
    return {p.parameter_type for p, old in zip(model.parameters(), before) if not torch.equal(p, old)}


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_every_optimizer_trains_exactly_the_parameters_of_the_mode(pc, name):
    """LBFGS steps over its own list of the parameters, which must follow the filtering."""
    torch.manual_seed(0)
    pc.set_initial_correlation_batches(1)
    model, x = network(name)
    GLM.lmr_tracker.set_mode("p")
    assert changed_roles(model, getattr(torch.optim, name), x) == {"candidate"}
    GLM.lmr_tracker.set_mode("n")
    assert changed_roles(model, getattr(torch.optim, name), x) == {"neuron"}
