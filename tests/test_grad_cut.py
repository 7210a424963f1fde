import collections

import pytest
import torch
from torch.utils._mode_utils import no_dispatch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops as D


def leaf(*values):
    return torch.tensor(values, requires_grad=True)


def test_empty_containers_come_back_as_themselves():
    for empty in ([], (), {}):
        value, device = D.killer_recursive(empty, True)
        assert value is empty and device is None


def test_nested_walk_cuts_every_tensor_and_keeps_the_containers():
    t1, t2, t3 = leaf(1.0), leaf(2.0), leaf(3.0)
    inner = {"k": t3}
    pair = (t2, inner)
    nest = [t1, pair]
    value, device = D.killer_recursive(nest, True)
    assert value is nest and device == t3.device
    assert value[1] is not pair and pair[0] is t2
    cut1, (cut2, same_inner) = value
    assert same_inner is inner
    for cut, original in [(cut1, t1), (cut2, t2), (inner["k"], t3)]:
        assert cut is not original and torch.equal(cut, original)
        assert not cut.requires_grad and cut.grad_fn is None
        assert cut.data_ptr() != original.data_ptr()
    (cut1.sum() + t1.sum()).backward()  # only the original reaches t1
    assert t1.grad.item() == 1.0


def test_without_killing_the_tensors_are_the_objects_passed():
    t1, t2, t3 = leaf(1.0), leaf(2.0), leaf(3.0)
    value, device = D.killer_recursive([t1, (t2, {"k": t3})], False)
    assert value[0] is t1 and value[1][0] is t2 and value[1][1]["k"] is t3
    assert device == t3.device
    original = (t1,)
    assert D.killer_recursive(original, False)[0] is not original  # tuples are rebuilt


def test_container_subclasses_and_other_objects_pass_through():
    t = leaf(1.0)
    Pair = collections.namedtuple("Pair", "a b")
    cases = [Pair(t, t), torch.Size([2, 3]), collections.OrderedDict(a=t), type("L", (list,), {})([t]),
             None, 3, "text"]
    for case in cases:
        value, device = D.killer_recursive(case, True)
        assert value is case and device is None
    assert D.killer_recursive([None, 1, "s"], True) == ([None, 1, "s"], None)


def test_a_dict_emptied_while_its_tensor_is_cut_is_walked_to_the_end():
    walked = {}

    class Meddling(torch.Tensor):
        """Empties the dict being walked whenever an operation runs on it."""

        @classmethod
        def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
            walked.clear()
            with no_dispatch():
                return func(*args, **(kwargs or {}))

    # A key built at run time, so that the dict holds its only reference.
    walked["".join(["k", "ey"])] = torch.Tensor._make_subclass(Meddling, torch.ones(2))
    value, _ = D.killer_recursive(walked, True)
    assert value is walked and list(walked) == ["key"] and torch.equal(walked["key"], torch.ones(2))


def test_parameters_and_scalars_are_tensors():
    parameter = torch.nn.Parameter(torch.ones(2))
    scalar = torch.tensor(5.0, requires_grad=True)
    value, device = D.killer_recursive([parameter, scalar], True)
    assert not value[0].requires_grad and torch.equal(value[0], torch.ones(2))
    assert value[1].dim() == 0 and value[1].item() == 5.0 and device == scalar.device


def test_grad_killer_is_an_autograd_function_whose_backward_gives_zeros():
    x = leaf(1.0, 2.0, 3.0)
    y = D.grad_killer(x)
    assert torch.equal(y, x)
    assert y.grad_fn._forward_cls.__qualname__ == "grad_killer.<locals>.Killer"
    assert issubclass(y.grad_fn._forward_cls, torch.autograd.Function)
    y.backward(torch.tensor([1.0, float("nan"), float("inf")]))
    assert x.grad[0] == 0 and x.grad[1:].isnan().all()


def test_preprocess_xt_cuts_by_the_dendrite_graph_setting():
    assert D.preprocess_xt() == ((), {})
    t, u, v = leaf(1.0), leaf(2.0), leaf(3.0)
    listed = [u]
    args, kwargs = D.preprocess_xt(t, listed, key=v)
    assert args[1] is listed and not args[0].requires_grad and not listed[0].requires_grad
    assert not kwargs["key"].requires_grad
    GLM.pc.set_dendrite_graph_mode(False)
    listed = [u]
    args, kwargs = D.preprocess_xt(t, listed, key=v)
    assert args[0] is t and args[1] is listed and listed[0] is u and kwargs == {"key": v}


def self_referential_list():
    nest = []
    nest.append(nest)
    return nest


def self_referential_dict():
    nest = {}
    nest["self"] = nest
    return nest


def self_referential_tuple():
    inner = []
    nest = (leaf(1.0), inner)
    inner.append(nest)
    return nest


def nested(depth):
    nest = leaf(1.0)
    for _ in range(depth):
        nest = [nest]
    return nest


@pytest.mark.parametrize("make", [self_referential_list, self_referential_dict, self_referential_tuple,
                                  lambda: nested(20000)])
@pytest.mark.parametrize("killing", [True, False])
def test_cyclic_or_too_deep_arguments_raise_recursion_error(make, killing):
    with pytest.raises(RecursionError):
        D.killer_recursive(make(), killing)
    # The guard is released on the way out: an ordinary walk still works.
    value, device = D.killer_recursive(nested(100), killing)
    assert device == torch.device("cpu")


@pytest.mark.parametrize("mode", ["n", "p"])
def test_a_forward_pass_on_too_deeply_nested_input_raises_recursion_error(mode):
    neuron = MLM.LMRNeuronModule(torch.nn.Linear(3, 4), "lin")
    GLM.lmr_tracker.member_vars["mode"] = mode
    neuron.dendrite_module.mode = mode
    with pytest.raises(RecursionError):
        neuron(nested(20000))
