import importlib

import pytest
import torch

from lumoraxt import dendrite_ops as D


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.direct = torch.nn.Parameter(torch.zeros(2))
        self.inner = torch.nn.Linear(2, 2)
        self.shared = torch.nn.Sequential(self.inner, torch.nn.Linear(2, 2))

    @property
    def broken(self):
        raise RuntimeError("not readable")


def roles(module):
    return {name: getattr(p, "parameter_type", None) for name, p in module.named_parameters()}


def test_set_parameters_tags_every_parameter_at_every_depth():
    net = Net()
    D.set_parameters(net, "anything")
    assert set(roles(net).values()) == {"anything"}
    assert net.inner.weight.parameter_type == "anything"


@pytest.mark.parametrize("setter, role", [
    (D.set_neuron_parameters, "neuron"), (D.set_dendrite_parameters, "dendrite"),
    (D.set_candidate_parameters, "candidate"), (D.set_ignored_parameters, "ignored"),
])
def test_role_setters(setter, role):
    net = Net()
    D.set_neuron_parameters(net)
    assert setter(module=net) is None
    assert set(roles(net).values()) == {role}


def test_set_main_parameters_tags_only_direct_parameters_and_skips_failing_reads():
    net = Net()
    D.set_main_parameters(net)
    assert roles(net) == {"direct": "neuron", "inner.weight": None, "inner.bias": None,
                          "shared.1.weight": None, "shared.1.bias": None}
    assert D.set_main_parameters(torch.nn.ReLU()) is None


def test_set_main_parameters_raises_what_listing_the_members_raises():
    class Unlisted(torch.nn.Module):
        def __dir__(self):
            raise RuntimeError("no member list")

    with pytest.raises(RuntimeError, match="no member list"):
        D.set_main_parameters(Unlisted())


def test_role_setters_go_through_the_module_global(monkeypatch):
    calls = []
    monkeypatch.setattr(D, "set_parameters", lambda module, parameter_type: calls.append(parameter_type))
    D.set_candidate_parameters(Net())
    assert calls == ["candidate"]
    assert D.set_candidate_parameters.__doc__.strip().endswith("candidate parameters train during p mode")


MODULES = ["settings", "dendrite_ops", "train_monitor", "segment_net", "restorer", "net_tools"]

# function -> the text its docstring opens with
DOCSTRINGS = {
    "set_parameters": "Initialize parameters XT by setting parameter_type for all parameters",
    "set_main_parameters": "Initialize parameters XT by setting parameter_type for only top-level parameters",
    "set_neuron_parameters": "Neuron parameters train during n mode",
    "set_dendrite_parameters": "dendrite parameters train during n mode if learn_dendrites_live is true",
    "set_candidate_parameters": "candidate parameters train during p mode",
    "set_ignored_parameters": "ignored parameters never train",
    "register_dendrite_variant_values":
        "Register additional tensor/single value names needed by a dendrite variant.",
}


def test_docstrings_open_with_their_own_text():
    for name, text in DOCSTRINGS.items():
        assert getattr(D, name).__doc__.startswith(text), name
    checked = 0
    for module in [importlib.import_module(f"lumoraxt.{name}") for name in MODULES]:
        for name in dir(module):
            value = getattr(module, name)
            if name.startswith("__") or not (getattr(value, "__module__", None) or "").startswith(module.__name__):
                continue  # not defined by this module
            methods = vars(value) if isinstance(value, type) else {}
            members = [(name, value)] + [(f"{name}.{member}", getattr(value, member)) for member in methods]
            for full_name, function in members:  # no generated "name(arguments) -> result" line
                assert full_name.split(".")[-1] + "(" not in (getattr(function, "__doc__", "") or ""), full_name
                checked += 1
    assert checked > 30
