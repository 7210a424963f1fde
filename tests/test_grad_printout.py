"""The printout of which modules of a network hold trainable parameters."""
import pytest
import torch
from torch import nn

from lumora import utils_lumora as ULM
from lumoraxt import net_tools

from grown_networks import Holder, grown


def printout(net, capsys, name=""):
    assert net_tools.debug_print_grad_modules(net, 0, name) is None
    return capsys.readouterr().out.splitlines()


def line(name, flag):
    return f"{name}: has req grads: {flag}"


def frozen_linear():
    layer = nn.Linear(2, 2)
    layer.requires_grad_(False)
    return layer


@pytest.mark.parametrize("module, expected", [
    (nn.ReLU(), False),
    (frozen_linear(), False),
    (nn.Sequential(frozen_linear(), nn.Sequential(nn.ReLU(), nn.Linear(2, 2))), True),
])
def test_check_requires_grad(module, expected):
    assert net_tools.check_requires_grad(module) is expected


def test_a_sequence_names_its_children_with_a_full_stop(capsys):
    net = nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 1))
    assert printout(net, capsys) == [line("", 1), line(".0", 1), line(".1", 1)]


def test_members_in_order_shared_modules_twice_and_no_way_back(capsys):
    head = nn.Linear(2, 2)
    root = Holder(encoder=frozen_linear(), head=head, act=nn.ReLU())
    root.alias = head  # the same module under a second name
    object.__setattr__(root, "me", root)  # a reference to itself
    object.__setattr__(head, "owner", root)  # a reference back to an enclosing module
    # `broken` is a property whose read raises: passed over.
    assert printout(root, capsys, "net") == [
        line("net", 1), line("net.act", 0), line("net.alias", 1), line("net.encoder", 0), line("net.head", 1),
    ]


def test_modules_inside_cascade_modules_are_reached(capsys):
    torch.manual_seed(0)
    net, _ = grown("linear")
    cleaned = net_tools.clean_net(ULM.deep_copy_lmr(net))
    cleaned[2].layer_array[0].requires_grad_(False)
    lines = printout(cleaned, capsys)
    assert lines[:6] == [line("", 1), line(".0", 1), line(".0.layer_array", 1), line(".0.layer_array.0", 1),
                         line(".0.layer_array.1", 1), line(".0.layer_array.2", 1)]
    assert line(".2.layer_array.0", 0) in lines and line(".1", 0) in lines and len(lines) == 12


def test_the_module_names_it_calls_are_looked_up_at_each_call(capsys, monkeypatch):
    monkeypatch.setattr(net_tools, "check_requires_grad", lambda module: 7)
    assert printout(nn.Sequential(nn.ReLU()), capsys) == [line("", 7), line(".0", 7)]
