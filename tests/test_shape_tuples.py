import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM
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


def test_cache_path_stores_and_returns_the_same_object_for_the_tensors_it_fits():
    GLM.pc.set_fixed_input_sizes(True)
    values = cached_values(200)
    first = D.get_tuples_and_mult(torch.zeros(8, 16, 5, 5), values)
    assert first == ([0, 2, 3], [1, -1, 1, 1], 200)
    stored = values._tuples_py_cache
    assert stored == first and stored[0] is first[0]
    assert D.get_tuples_and_mult(torch.zeros(8, 3, 5, 5), values) is stored  # any number of neurons
    # Another count per neuron: a smaller last batch, another image size.
    assert D.get_tuples_and_mult(torch.zeros(2, 16, 5, 5), values) == ([0, 2, 3], [1, -1, 1, 1], 50)
    assert D.get_tuples_and_mult(torch.zeros(8, 16, 4, 5), values) == ([0, 2, 3], [1, -1, 1, 1], 160)
    assert values._tuples_py_cache is stored
    with pytest.raises(ValueError, match=r"the neuron output has 1 dimensions, shape \(3,\)"):
        D.get_tuples_and_mult(torch.zeros(3), values)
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


def test_a_kept_dimension_of_another_size_gets_its_own_triple():
    GLM.pc.set_fixed_input_sizes(True)
    values = Values(2, (-1, 1, -1))
    values.full_mult_cache = torch.tensor([8])
    values.math_tuple_cache = torch.tensor([0, -1, -1])
    values.view_tuple_cache = torch.tensor([1, 10, -1])
    assert D.get_tuples_and_mult(torch.zeros(8, 10, 32), values) == ([0], [1, 10, -1], 8)
    assert D.get_tuples_and_mult(torch.zeros(8, 10, 32), values) is values._tuples_py_cache
    assert D.get_tuples_and_mult(torch.zeros(8, 12, 32), values) == ([0], [1, 12, -1], 8)


def test_a_smaller_last_batch_is_averaged_over_its_own_rows(pc):
    """A host fills the shape caches from a training run's first batch; the
    last batch of a data loader (drop_last=False) has fewer rows."""
    pc.set_fixed_input_sizes(True)
    torch.manual_seed(0)
    model = ULM.lumorize_model(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 1)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    tracker.set_mode("p")
    all_values = model[0].dendrite_module.dendrite_values
    errors = []
    model[0].register_forward_hook(lambda module, args, out: out.register_hook(errors.append) and None)
    x, y = torch.randn(60, 3), torch.randn(60, 1)
    for rows in (slice(0, 50), slice(50, 60)):
        tracker.optimizer.zero_grad()
        nn.functional.mse_loss(model(x[rows]), y[rows]).backward()
        if rows.start == 0:  # the host fills its caches from the first batch
            math_tuple, view_tuple, full_mult = D.get_tuples_and_mult(errors[0], all_values[0])
            for values in all_values:
                values.full_mult_cache[0] = full_mult
                values.math_tuple_cache[:len(math_tuple)] = torch.tensor(math_tuple)
                values.view_tuple_cache.copy_(torch.tensor(view_tuple))
        tracker.optimizer.step()

    first, last = (error.mean(0) for error in errors)
    expected = (0.01 * first) * 0.99 + 0.01 * last
    torch.testing.assert_close(all_values[0].normal_pass_average_d, expected)
    assert all_values[0]._tuples_py_cache == ([0], [1, -1], 50)
