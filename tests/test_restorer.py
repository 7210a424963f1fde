"""Cascade modules and the refresh walk."""
import copy
import io

import pytest
import torch
from torch import nn

from lumora import modules_lumora as MLM
from lumoraxt import restorer as CL
from lumoraxt import segment_net as BLM

from grown_networks import Holder, NeuronProcessor


class Failing(nn.Module):
    """A layer that counts its calls and raises `error`."""

    def __init__(self, error):
        super().__init__()
        self.error, self.calls = error, 0

    def forward(self, x):
        self.calls += 1
        raise self.error


class Counting(nn.Linear):
    def __init__(self):
        super().__init__(3, 4)
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return super().forward(x)


def segment(layers, processors=None, dendrite_weights=None, top=None):
    """A segment layer over `layers` (the last is the main module) with random
    cascade weights laid out as a neuron module with len(layers) - 1 dendrites keeps them."""
    count = len(layers) - 1
    if dendrite_weights is None:
        dendrite_weights = nn.ParameterList([nn.Parameter(torch.randn(k, 4)) for k in [1] + list(range(count))])
    if top is None:
        top = nn.ParameterList([nn.Parameter(torch.randn(count, 4))])
    return BLM.LMRLayer(nn.Sequential(*layers), processors or [None] * len(layers), top, dendrite_weights,
                        torch.tensor(1), torch.zeros(1), [1, -1])


@pytest.fixture
def threading(request, monkeypatch):
    monkeypatch.setattr(CL, "doing_threading", request.param)
    return request.param


both_ways = pytest.mark.parametrize("threading", [False, True], ids=["in turn", "threads"], indirect=True)


# --- the cascade module ---

def test_members_buffers_and_mended_cascade_weights():
    layer = segment([nn.Linear(3, 4) for _ in range(3)])
    cascade = CL.LMRModulePyThread(layer)
    assert cascade.layer_array is layer.layer_array and cascade.processor_array is layer.processor_array
    assert list(cascade.state_dict())[:5] == ["node_index", "module_id", "num_cycles", "view_tuple", "skip_weights"]
    assert cascade.num_cycles is layer.num_cycles and cascade.view_tuple is layer.view_tuple
    assert cascade.module_id is not layer.module_id and torch.equal(cascade.module_id, layer.module_id)
    sw = cascade.skip_weights
    assert not sw.requires_grad and sw.data_ptr() == layer.skip_weights[1].data_ptr()
    assert torch.equal(sw, layer.skip_weights[1:].detach())
    assert all(p is not sw for p in cascade.parameters())
    assert sum(p.numel() for p in cascade.parameters()) == 3 * (3 * 4 + 4)
    assert not hasattr(CL.ModuleType(segment([nn.Linear(3, 4)], top=[])), "skip_weights")


@both_ways
def test_a_single_layer_returns_the_processed_main_output(threading):
    main = nn.Linear(3, 4)
    processor = NeuronProcessor()
    processor.pre, processor.post = processor.post_n1, processor.post_n2
    cascade = CL.ModuleType(segment([main], [processor]))
    x = torch.randn(2, 3)
    assert torch.equal(cascade(x), main(x) * 2 - 1)


@both_ways
def test_without_cascade_weights_only_the_main_output_counts(threading):
    dendrite, main = Counting(), nn.Linear(3, 4)
    layer = segment([dendrite, main])
    del layer.skip_weights
    cascade = CL.ModuleType(layer)
    x = torch.randn(2, 3)
    assert not hasattr(cascade, "skip_weights")
    assert torch.equal(cascade(x), main(x)) and dendrite.calls == 1


@both_ways
def test_the_lowest_failing_layers_exception_reaches_the_caller(threading):
    first, second, main = Failing(KeyError("first")), Failing(ValueError("second")), Counting()
    cascade = CL.ModuleType(segment([first, second, main]))
    with pytest.raises(KeyError, match="first"):
        cascade(torch.randn(2, 3))
    # With threads every layer runs before the exception is raised.
    assert (first.calls, second.calls, main.calls) == ((1, 1, 1) if threading else (1, 0, 0))


def test_hooks_run_on_dendrite_layers_but_not_on_the_main_module():
    dendrite, main = nn.Linear(3, 4), nn.Linear(3, 4)
    fired = []
    dendrite.register_forward_hook(lambda *_: fired.append("dendrite"))
    main.register_forward_hook(lambda *_: fired.append("main"))
    CL.ModuleType(segment([dendrite, main]))(torch.randn(2, 3))
    assert fired == ["dendrite"]


@pytest.mark.parametrize("case, error, message", [
    ("too few weight entries", IndexError, "layer 2"),
    ("no layers", IndexError, "no layers"),
    ("pre returns three values", ValueError, "got 3 values"),
    ("pre returns keywords as None", TypeError, "mapping"),
])
def test_faults_are_reported_with_what_is_wrong(case, error, message):
    layers = [nn.Linear(3, 4) for _ in range(3)]
    cascade = CL.ModuleType(segment(layers))
    if case == "too few weight entries":
        cascade.skip_weights = cascade.skip_weights[:1]
    elif case == "no layers":
        cascade.layer_array = nn.Sequential()
    else:
        processor = MLM.ModuleProcessor()
        processor.pre = (lambda x: ((x,), {}, None)) if "three" in case else (lambda x: ((x,), None))
        processor.post = processor.post_d
        cascade.processor_array[0] = processor
    with pytest.raises(error, match=message):
        cascade(torch.randn(2, 3))


@pytest.mark.parametrize("member", ["node_index", "module_id"])
def test_construction_needs_tensors(member):
    layer = segment([nn.Linear(3, 4)])
    delattr(layer, member)
    with pytest.raises(AttributeError):
        CL.ModuleType(layer)
    layer.__dict__[member] = 1
    with pytest.raises(TypeError, match=member):
        CL.ModuleType(layer)


def test_copies_saves_and_casts_keep_the_cascade_weights():
    torch.manual_seed(2)
    cascade = CL.ModuleType(segment([nn.Linear(3, 4) for _ in range(3)]))
    x = torch.randn(5, 3)
    expected = cascade(x)
    assert torch.equal(copy.deepcopy(cascade)(x), expected)
    buffer = io.BytesIO()
    torch.save(cascade, buffer)
    buffer.seek(0)
    assert torch.equal(torch.load(buffer)(x), expected)
    fresh = CL.ModuleType(segment([nn.Linear(3, 4) for _ in range(3)]))
    fresh.load_state_dict(cascade.state_dict())
    assert torch.equal(fresh(x), expected)
    cascade.double()
    assert cascade.skip_weights.dtype == torch.float64
    torch.testing.assert_close(cascade(x.double()), expected.double(), rtol=1e-6, atol=1e-6)


def test_tracing_gives_the_runnable_forms_outputs_and_scripting_says_to_trace():
    torch.manual_seed(2)
    cascade = CL.ModuleType(segment([nn.Linear(3, 4) for _ in range(3)]))
    network = nn.Sequential(cascade, nn.Tanh(), nn.Linear(4, 1))
    x = torch.randn(5, 3)
    traced = torch.jit.trace(network, x)
    assert torch.equal(traced(x), network(x)) and torch.equal(traced(x + 1), network(x + 1))
    for scripted in (cascade, network, segment([nn.Linear(3, 4)])):
        with pytest.raises(RuntimeError, match=r"torch.jit.script cannot compile (LMRModulePyThread|LMRLayer): its "
                                               r"forward pass is C\+\+ code, .* trace it instead, "
                                               r"torch.jit.trace\(model, example_inputs\)"):
            torch.jit.script(scripted)


# --- the refresh walk ---

def plain_segment():
    return segment([nn.Linear(3, 4), nn.Linear(3, 4)])


def test_a_segment_layer_root_becomes_a_new_cascade_module():
    root = plain_segment()
    visited = []
    result = CL.refresh_lmr(root, 0, "", visited)
    assert type(result) is CL.LMRModulePyThread and type(root) is BLM.LMRLayer
    assert result.layer_array is root.layer_array
    assert {".layer_array", ".layer_array[0]", ".layer_array[1]", ".original"} <= set(visited)


def test_sequence_children_are_replaced_in_place_in_walk_order():
    net = nn.Sequential(nn.ReLU(), plain_segment(), nn.Tanh())
    visited = []
    assert CL.refresh_lmr(net, 0, "", visited) is net
    assert type(net[1]) is CL.LMRModulePyThread
    assert visited[:2] == ["[0]", "[1]"] and visited[-1] == "[2]"
    assert {"[1].layer_array", "[1].layer_array[0]", "[1].original"} <= set(visited)


def test_members_listed_tracked_or_named_device_stay_as_they_are(pc):
    class Tracked(nn.Module):
        pass

    tracked = Tracked()
    tracked.inner = plain_segment()
    pc.set_module_names_to_not_save([".kept"])
    pc.set_modules_to_track([Tracked])
    net = Holder(head=plain_segment(), kept=plain_segment(), device=plain_segment(), tracked=tracked)
    assert CL.refresh_net(net) is net
    assert type(net.head) is CL.LMRModulePyThread
    assert type(net.kept) is BLM.LMRLayer and type(net.device) is BLM.LMRLayer
    assert type(tracked.inner) is BLM.LMRLayer
    assert CL.refresh_net(tracked) is tracked


def test_shared_objects_are_refreshed_once_or_twice(pc, capsys):
    shared = nn.Sequential(plain_segment())
    layer = plain_segment()
    net = Holder(a=shared, b=shared, c=layer, d=layer)
    pc.set_extra_verbose(True)
    CL.refresh_net(net)
    assert net.a is net.b and type(net.a[0]) is CL.LMRModulePyThread
    assert type(net.c) is CL.LMRModulePyThread and net.c is not net.d and net.c.layer_array is net.d.layer_array
    assert "pointed to twice" in capsys.readouterr().out


def test_a_second_refresh_changes_nothing_and_says_why(pc, capsys):
    net = nn.Sequential(plain_segment())
    CL.refresh_net(net)
    cascade = net[0]
    pc.set_extra_verbose(True)
    assert CL.refresh_net(cascade) is cascade and CL.refresh_net(net) is net and net[0] is cascade
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "CL calling convert on LMRModulePyThread("  # the module's printed tree follows
    twice = ("this is only being called because something in your model is pointed to twice by two "
             "different variables.  Highest thing on the list is one of the duplicates")
    at_root = lines.index("CL calling convert on : LMRModulePyThread, depth 0")
    assert lines[at_root + 1] == twice
    at_child = lines.index("CL calling convert on [0]: LMRModulePyThread, depth 1")
    assert lines[at_child + 1] == twice


def test_a_plain_list_has_its_segment_layers_replaced_by_index():
    items = [plain_segment(), "text", nn.Sequential(plain_segment())]
    assert CL.refresh_net(items) is items
    assert type(items[0]) is CL.LMRModulePyThread and type(items[2][0]) is CL.LMRModulePyThread


def test_back_references_and_unreadable_members_are_passed_over():
    child = Holder(inner=plain_segment())
    net = Holder(child=child)
    child.back = net  # a registered cycle of modules
    net.me = net
    assert CL.refresh_net(net) is net
    assert type(child.inner) is CL.LMRModulePyThread


def test_replaced_lookups_and_module_type_take_effect(monkeypatch):
    built = []

    class Recording(CL.LMRModulePyThread):
        def __init__(self, original_module):
            super().__init__(original_module)
            built.append(self)

    monkeypatch.setattr(CL, "ModuleType", Recording)
    net = nn.Sequential(plain_segment())
    CL.refresh_net(net)
    assert built == [net[0]] and CL.make_module(plain_segment()).__class__ is Recording
    assert CL.get_pretrained_lmr_var(None, "0") is None and CL.get_pretrained_lmr_var(net, "0") is net[0]
    with pytest.raises(AttributeError):
        CL.get_pretrained_lmr_var(net, "9")


@both_ways
def test_step_methods_of_a_subclass_are_used(threading):
    steps = []

    class Recording(CL.LMRModulePyThread):
        def process_and_forward(self, c, dendrite_outs, *inputs, **kwargs):
            steps.append(c)
            super().process_and_forward(c, dendrite_outs, *inputs, **kwargs)

        def process_and_pre(self, dendrite_outs, *inputs, **kwargs):
            steps.append("main")
            super().process_and_pre(dendrite_outs, *inputs, **kwargs)

    layer = segment([nn.Linear(3, 4) for _ in range(3)])
    x = torch.randn(2, 3)
    assert torch.equal(Recording(layer)(x), CL.ModuleType(layer)(x))
    assert sorted(steps, key=str) == [0, 1, "main"]  # threads may run in any order


@both_ways
@pytest.mark.parametrize("step", ["process_and_forward", "process_and_pre"])
def test_a_step_method_set_on_the_instance_is_used(threading, step):
    layer = segment([nn.Linear(3, 4) for _ in range(3)])
    cascade = CL.ModuleType(layer)
    own_step, calls = getattr(cascade, step), []

    def recording(*args, **kwargs):
        calls.append(args[0])
        own_step(*args, **kwargs)

    setattr(cascade, step, recording)
    x = torch.randn(2, 3)
    assert torch.equal(cascade(x), CL.ModuleType(layer)(x))
    assert len(calls) == (2 if step == "process_and_forward" else 1)
