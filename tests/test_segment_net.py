"""Segment layers, the conversion of one neuron module and the conversion walk."""
import copy
import io

import numpy as np
import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM
from lumoraxt import restorer as CL
from lumoraxt import segment_net as BLM

from grown_networks import Holder, NeuronProcessor, grow

MARK_LIMIT = 0.002  # marked filler cells differ from their rounded draw by less


def weights(*rows_and_cells, fill=None):
    """A parameter list of weight entries of the given (rows, cells) shapes."""
    make = (lambda shape: torch.full(shape, fill)) if fill is not None else torch.randn
    return nn.ParameterList([nn.Parameter(make(shape)) for shape in rows_and_cells])


def segment(top, d2d, layers=2, view=(1, -1)):
    return BLM.LMRLayer(nn.Sequential(*[nn.Linear(3, 4) for _ in range(layers)]), [None] * layers,
                        top, d2d, torch.tensor(1), torch.zeros(1), list(view))


# --- the segment layer ---

def test_one_dendrite_lays_out_its_weights_as_the_cascade_reads_them():
    d2d, top = weights((1, 4), (0, 4)), weights((1, 4))
    layer = segment(top, d2d)
    assert layer.original is d2d and len(d2d) == 3 and d2d[2] is top[0]
    sw = layer.skip_weights
    assert isinstance(sw, nn.Parameter) and sw.is_leaf and sw.requires_grad
    assert sw.shape == (2, 3, 4) and sw.dtype == torch.get_default_dtype()
    assert torch.equal(sw[1][0], top[0][0].detach())  # the main module reads row 0 of the top entry
    with torch.no_grad():
        top[0].add_(1)
    assert not torch.equal(sw[1][0], top[0][0].detach())  # a copy, not a view
    assert [name for name, _ in layer.named_buffers(recurse=False)] == ["module_id", "num_cycles", "view_tuple"]
    assert [name for name, _ in layer.named_children()] == ["layer_array", "original"]
    assert layer.view_tuple.dtype == torch.int64 and layer.view_tuple.tolist() == [1, -1]
    assert layer.internal_nonlinearity is GLM.pc.get_lmr_forward_function()


def test_without_a_top_entry_every_cascade_weight_is_dropped():
    d2d = weights((1, 4), (0, 4))
    state = np.random.get_state()
    layer = segment(None, d2d, layers=1)
    assert layer.skip_weights.shape == (0, 0, 1) and len(layer.original) == 0 and len(d2d) == 2
    assert np.random.get_state()[2] == state[2]  # nothing was drawn
    assert segment(nn.ParameterList(), d2d, layers=1).skip_weights.shape == (0, 0, 1)


def test_without_dendrite_weights_a_placeholder_leads_and_the_restored_module_has_none():
    top = weights((1, 4))
    layer = segment(top, nn.ParameterList(), layers=1)
    assert len(layer.original) == 2 and layer.original[0].shape == (1, 1, 1)
    assert layer.skip_weights.shape == (1, 2, 4)
    assert not hasattr(CL.ModuleType(layer), "skip_weights")


def test_filler_cells_are_draws_from_the_statistics_of_every_real_cell():
    torch.manual_seed(0)
    top = nn.ParameterList([nn.Parameter(torch.randn(1, 4000) * 3 + 2)])
    layer = segment(top, None)
    values = torch.cat([torch.zeros(1), top[0].detach().ravel()]).double()  # the placeholder counts
    mean, deviation = values.mean(), values.std(unbiased=False)
    fillers = layer.skip_weights[0][1].detach().double()  # unmarked: entry 0's filler row took every mark
    assert abs(fillers.mean() - mean) < 0.05 * deviation
    assert abs(fillers.std(unbiased=False) / deviation - 1) < 0.05


def test_filler_cells_follow_the_weights_and_leave_the_random_streams_alone():
    d2d, top = weights((1, 4), (0, 4), (2, 4)), weights((3, 4))
    layers = nn.Sequential(*[nn.Linear(3, 4) for _ in range(3)])

    def fillers():
        return BLM.LMRLayer(layers, [None] * 3, top, copy.deepcopy(d2d), 1, None, [1, -1]).skip_weights

    numpy_state, torch_state = np.random.get_state(), torch.get_rng_state()
    first, again = fillers(), fillers()
    with torch.no_grad():
        top[0][0, 0] += 1
    changed = fillers()
    assert torch.equal(first, again)
    assert not torch.equal(first[0][1:], changed[0][1:])  # another weight, other fillers
    after = np.random.get_state()
    assert after[0] == numpy_state[0] and np.array_equal(after[1], numpy_state[1]) and after[2:] == numpy_state[2:]
    assert torch.equal(torch.get_rng_state(), torch_state)


def test_short_rows_keep_zeros_and_equal_values_give_equal_fillers():
    d2d = weights((1, 70), (1, 2), fill=0.25)
    layer = segment(weights((2, 70), fill=0.25), d2d, layers=2)
    assert layer.skip_weights.shape == (2, 3, 70)
    short_row = layer.skip_weights[0][0]
    assert torch.equal(short_row[:2], torch.full((2,), 0.25)) and not short_row[2:].any()
    assert torch.equal(layer.skip_weights[0][1:], torch.full((2, 70), 0.25))  # marks all went into entry 0


@pytest.mark.parametrize("value", [0.0, -1.0])
def test_the_first_filler_cells_carry_marks_away_from_zero(value):
    d2d = weights((1, 4), fill=value)  # no placeholder: every real cell equals value
    layer = segment(weights((1, 4), fill=value), d2d, layers=1)
    marked = layer.skip_weights[0][1]  # filler cells 4 to 7 of the block
    offset = (marked - value) * (1 if value >= 0 else -1)
    assert bool((offset > 0).all()) and bool((offset < MARK_LIMIT).all()) and len(set(offset.tolist())) == 4


def test_layers_get_a_replaceable_provenance_mark():
    layers = nn.Sequential(nn.Linear(3, 4), nn.Linear(3, 4))
    first = BLM.LMRLayer(layers, [None, None], weights((1, 4)), weights((1, 4), (0, 4)), 1, None, [1, -1])
    assert first.module_id.dtype == ULM.string_to_tensor("x").dtype
    assert torch.equal(layers[0].module_id, layers[1].module_id)
    assert not torch.equal(layers[0].module_id, first.module_id)
    mark = layers[0].module_id
    BLM.LMRLayer(layers, [None, None], weights((1, 4)), weights((1, 4), (0, 4)), 1, None, [1, -1])
    assert layers[0].module_id is not mark and "module_id" in dict(layers[0].named_buffers())


@pytest.mark.parametrize("case, error", [
    ("num_cycles not a tensor", TypeError),
    ("layer with a plain module_id", KeyError),
    ("entry of single values", ValueError),
])
def test_construction_refuses_what_cannot_be_held(case, error):
    layer = nn.Linear(3, 4)
    num_cycles, top = torch.zeros(1), weights((1, 4))
    if case == "num_cycles not a tensor":
        num_cycles = 3
    elif case == "layer with a plain module_id":
        layer.module_id = "mine"
    else:
        top = [torch.zeros(4)]
    with pytest.raises(error):
        BLM.LMRLayer(nn.Sequential(layer), [None], top, None, 1, num_cycles, [1, -1])


def test_segment_layer_pickles_whole_and_computes_the_same():
    torch.manual_seed(3)
    layer = segment(weights((2, 4)), weights((1, 4), (0, 4), (1, 4)), layers=3)
    x = torch.randn(5, 3)
    buffer = io.BytesIO()
    torch.save(layer, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer)
    assert type(loaded) is BLM.LMRLayer
    assert torch.equal(loaded(x), layer(x)) and torch.equal(copy.deepcopy(layer)(x), layer(x))


def test_segment_layer_reports_missing_weight_entries():
    layer = segment(weights((1, 4)), None, layers=3)  # three layers, one weight entry
    with pytest.raises(IndexError, match="layer 1"):
        layer(torch.randn(2, 3))


# --- converting one neuron module ---

@pytest.fixture
def neuron():
    GLM.pc.set_global_candidates(2)
    return MLM.LMRNeuronModule(nn.Linear(3, 4), "fc")


@pytest.mark.parametrize("layer, view", [(nn.Linear(3, 4), [1, -1]), (nn.Conv2d(2, 4, 3), [1, -1, 1, 1])])
def test_a_neuron_without_dendrites_becomes_its_main_module_alone(layer, view):
    neuron = MLM.LMRNeuronModule(layer, "n")
    block = BLM.convert_to_lmr_layer_block(neuron)
    assert type(block) is BLM.LMRLayer and list(block.layer_array) == [layer]
    assert block.processor_array == [None] and block.view_tuple.tolist() == view
    assert block.node_index is neuron.this_node_index and block.num_cycles is neuron.dendrite_module.num_cycles


def test_processors_are_bound_under_pre_and_post(neuron):
    grow(neuron, 3)
    first, shared = MLM.ModuleProcessor(), NeuronProcessor()
    neuron.dendrite_module.processors = [first, None, shared]
    neuron.processor = shared
    block = BLM.convert_to_lmr_layer_block(neuron)
    assert block.processor_array == [first, None, shared, shared]
    assert first.pre == first.pre_d and first.post == first.post_d
    assert shared.pre == shared.post_n1 and shared.post == shared.post_n2  # the neuron is bound last
    assert list(block.layer_array) == list(neuron.dendrite_module.layers) + [neuron.main_module]


def test_empty_processor_list_gives_none_for_every_dendrite(neuron):
    grow(neuron, 3)
    neuron.processor = NeuronProcessor()
    assert BLM.convert_to_lmr_layer_block(neuron).processor_array == [None, None, None, neuron.processor]


def test_a_neuron_dimension_outside_the_output_gives_ones(neuron):
    neuron.dendrite_module.dendrite_values[0].this_node_index = 7
    assert BLM.convert_to_lmr_layer_block(neuron).view_tuple.tolist() == [1, 1]


def test_unwrap_removes_the_flag_once_from_shared_parameters(neuron):
    shared = nn.Linear(2, 2)
    model = nn.Sequential(shared, nn.Sequential(shared), nn.Linear(2, 2))
    shared.weight.wrapped = True
    assert BLM.unWrap_params(model) is None
    assert not hasattr(shared.weight, "wrapped") and not hasattr(model[2].weight, "wrapped")
    assert all(p.wrapped for p in neuron.main_module.parameters())
    BLM.convert_to_lmr_layer_block(neuron)
    assert not any(hasattr(p, "wrapped") for p in neuron.parameters())


def test_conversion_fails_on_a_neuron_module_without_values():
    neuron = MLM.LMRNeuronModule(nn.Linear(3, 4), "fc")
    neuron.dendrite_module.dendrite_values = []
    with pytest.raises(IndexError):
        BLM.convert_to_lmr_layer_block(neuron)


# --- the conversion walk ---

def neuron_module(name="n"):
    return MLM.LMRNeuronModule(nn.Linear(3, 4), name)


def segments_in(net):
    return [m for m in net.modules() if type(m) is BLM.LMRLayer]


def test_children_and_members_are_converted_with_their_paths(pc, capsys):
    pc.set_extra_verbose(True)
    inner = nn.Sequential(neuron_module(), nn.ReLU())
    net = Holder(layer1=neuron_module(), body=inner)
    visited = []
    assert BLM.optimize_module(net, 0, "", visited) is net
    assert type(net.layer1) is BLM.LMRLayer and type(inner[0]) is BLM.LMRLayer and net.body is inner
    assert visited == [".body", ".body[1]"]
    out = capsys.readouterr().out.splitlines()
    assert "Sub is in conversion list so initiating optimization for: .layer1" in out
    assert "Seq sub is LMR so optimizing: .body[0]" in out


def test_sequential_root_child_is_converted_and_never_skipped_by_name(pc, capsys):
    pc.set_extra_verbose(True)
    pc.set_module_names_to_not_save(["[0]", "[1]"])
    net = nn.Sequential(neuron_module(), nn.Sequential(neuron_module()))
    assert BLM.blockwise_network(net) is net
    assert len(segments_in(net)) == 2
    assert "Seq sub is LMR so optimizing: [0]" in capsys.readouterr().out


def test_members_listed_as_not_to_save_are_not_entered(pc, capsys):
    pc.set_extra_verbose(True)
    pc.set_module_names_to_not_save([".keep"])
    net = Holder(keep=nn.Sequential(neuron_module()), go=nn.Sequential(neuron_module()))
    BLM.blockwise_network(net)
    assert type(net.keep[0]) is MLM.LMRNeuronModule and type(net.go[0]) is BLM.LMRLayer
    assert "Skipping .keep during save" in capsys.readouterr().out


def test_subclass_root_and_shared_neuron_modules():
    class Special(MLM.LMRNeuronModule):
        pass

    special, shared = Special(nn.Linear(3, 4), "s"), neuron_module()
    net = Holder(special=special, a=shared, b=shared, broken_neighbour=nn.Linear(2, 2))
    BLM.blockwise_network(net)
    assert net.special is special  # a subclass is walked, not converted
    assert type(net.a) is BLM.LMRLayer and type(net.b) is BLM.LMRLayer and net.a is not net.b
    assert net.a.layer_array[0] is net.b.layer_array[0]
    root = neuron_module()
    assert BLM.blockwise_network(root) is root and type(root) is MLM.LMRNeuronModule


def test_a_network_without_neuron_modules_comes_back_unchanged():
    body = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    net = Holder(body=body, head=nn.Linear(2, 1))
    before = dict(net.named_modules())
    assert BLM.blockwise_network(net) is net
    assert dict(net.named_modules()) == before


def test_self_and_ancestor_references_are_skipped(pc, capsys):
    pc.set_extra_verbose(True)
    child = Holder(inner=neuron_module())
    net = Holder(child=child)
    net.me = net
    object.__setattr__(child, "parent", net)  # a back-reference, not registered
    BLM.blockwise_network(net)
    assert type(child.inner) is BLM.LMRLayer and child.parent is net
    out = capsys.readouterr().out
    assert ".me is a self pointer so skipping" in out and ".child.parent is a self pointer so skipping" in out


def test_a_registered_cycle_converts_without_recursion_error():
    outer = Holder(inner=Holder(leaf=neuron_module()))
    outer.inner.back = outer  # registered as a child module: a cycle of modules
    BLM.blockwise_network(outer)
    assert type(outer.inner.leaf) is BLM.LMRLayer


def test_deep_nesting_raises_recursion_error_not_a_crash():
    net = nn.Sequential()
    for _ in range(5000):
        net = nn.Sequential(net)
    with pytest.raises(RecursionError):
        BLM.blockwise_network(net)


def test_lookup_functions():
    container = nn.Sequential(nn.Linear(1, 1))
    assert BLM.get_pretrained_lmr_var(None, "0") is None
    assert BLM.get_pretrained_lmr_var(container, 0) is container[0]
    assert BLM.get_pretrained_lmr_attr(None, "x") is None
    assert BLM.get_pretrained_lmr_attr(container, "training") is True
    with pytest.raises(AttributeError):
        BLM.get_pretrained_lmr_attr(container, "missing")
