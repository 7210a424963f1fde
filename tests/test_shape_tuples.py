import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops as D


class Values:
    def __init__(self, node_index, dims):
        self.this_node_index = node_index
        self.this_output_dimensions = dims


@pytest.mark.parametrize("shape, node, dims, expected", [
    ((8, 16), 1, (-1, -1), ([0], [1, -1], 8)),
    ((8, 16, 5, 5), 1, (-1, -1, -1, -1), ([0, 2, 3], [1, -1, 1, 1], 200)),
    ((8, 10, 32), 2, (-1, -1, -1), ([0, 1], [1, 1, -1], 80)),
    ((8, 10, 32), 2, (-1, 1, -1), ([0], [1, 10, -1], 8)),
    ((8, 10, 32), 2, (-1, 1.0, -1), ([0], [1, 10, -1], 8)),
    ((8, 10, 32), 2, (0, 2, -1), ([0, 1], [1, 1, -1], 80)),
    ((8, 10, 32), 2, (1, 1, -1), ([], [8, 10, -1], 1)),
    ((16,), 0, (-1,), ([], [-1], 1)),
    ((8, 16), torch.tensor([1]), (torch.tensor(1), -1), ([], [8, -1], 1)),
    ((8, 16), -1, (-1, -1), ([0, 1], [1, 1], 128)),
])
def test_slow_path(shape, node, dims, expected):
    assert D.get_tuples_and_mult(torch.zeros(shape), Values(node, dims)) == expected


def cached_values(full_mult):
    values = Values(1, (-1, -1, -1, -1))
    values.full_mult_cache = torch.tensor([full_mult])
    values.math_tuple_cache = torch.tensor([0, 2, 3, -1])
    values.view_tuple_cache = torch.tensor([1, -1, 1, 1])
    return values


def test_cache_path_stores_and_returns_the_same_object():
    GLM.pc.set_fixed_input_sizes(True)
    values = cached_values(200)
    first = D.get_tuples_and_mult(torch.zeros(8, 16, 5, 5), values)
    assert first == ([0, 2, 3], [1, -1, 1, 1], 200)
    stored = values._tuples_py_cache
    assert stored == first and stored[0] is first[0]
    assert D.get_tuples_and_mult(torch.zeros(3), values) is stored  # whatever val is
    GLM.pc.set_fixed_input_sizes(False)
    assert D.get_tuples_and_mult(torch.zeros(2, 4, 1, 1), values) == ([0, 2, 3], [1, -1, 1, 1], 2)


def test_cache_path_falls_back_while_caches_are_unfilled_or_absent():
    GLM.pc.set_fixed_input_sizes(True)
    values = cached_values(0)
    assert D.get_tuples_and_mult(torch.zeros(2, 4, 1, 1), values) == ([0, 2, 3], [1, -1, 1, 1], 2)
    assert not hasattr(values, "_tuples_py_cache")
    plain = Values(1, (-1, -1))
    D.get_tuples_and_mult(torch.zeros(2, 4), plain)
    assert not hasattr(plain, "_tuples_py_cache")


def test_missing_attributes_raise():
    with pytest.raises(AttributeError):
        D.get_tuples_and_mult(torch.zeros(2, 4), object())
    for shape in ((2, 4, 3), (4,)):
        with pytest.raises(ValueError, match="this_output_dimensions"):
            D.get_tuples_and_mult(torch.zeros(shape), Values(1, (-1, -1)))


# layer, input whose output does not match the layer's dimension description
MISMATCHED_OUTPUTS = [
    (lambda: torch.nn.Linear(3, 4), (8, 10, 3), r"\(8, 10, 4\).* \[-1, -1\] describes 2"),
    (lambda: torch.nn.Linear(3, 4), (3,), r"\(4,\).* \[-1, -1\] describes 2"),
    (lambda: torch.nn.Conv2d(2, 4, 3, padding=1), (2, 5, 5), r"\(4, 5, 5\).* \[-1, -1, -1, -1\] describes 4"),
]


@pytest.mark.parametrize("make_layer, input_shape, shapes", MISMATCHED_OUTPUTS)
@pytest.mark.parametrize("mode", ["n", "p"])
def test_an_output_with_other_dimensions_than_described_is_a_value_error(make_layer, input_shape, shapes,
                                                                          mode):
    neuron = MLM.LMRNeuronModule(make_layer(), "layer1")
    GLM.lmr_tracker.member_vars["mode"] = mode
    neuron.dendrite_module.mode = mode
    with pytest.raises(ValueError, match="layer layer1: the neuron output has .*" + shapes):
        neuron(torch.randn(input_shape)).sum().backward()
