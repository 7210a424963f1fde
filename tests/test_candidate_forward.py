import sys

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops as D

CASES = {
    "linear": (lambda: torch.nn.Linear(3, 4), lambda: torch.randn(5, 3, requires_grad=True), [1, -1]),
    "conv": (lambda: torch.nn.Conv2d(2, 4, 3, padding=1), lambda: torch.randn(2, 2, 5, 5, requires_grad=True),
             [1, -1, 1, 1]),
}


def p_mode_neuron(case, candidates=3, **kwargs):
    make_layer, make_input, view = CASES[case]
    GLM.pc.set_global_candidates(candidates)
    neuron = MLM.LMRNeuronModule(make_layer(), case, **kwargs)
    GLM.lmr_tracker.member_vars["mode"] = "p"
    neuron.dendrite_module.mode = "p"
    return neuron, make_input(), view


def stack_lengths(neuron):
    return [(len(v.dendrite_outs[0]), len(v.current_parent_d[0])) for v in neuron.dendrite_module.dendrite_values]


@pytest.mark.parametrize("case", CASES)
def test_p_mode_stacks_each_candidates_output_and_the_neurons_error(case):
    neuron, x, view = p_mode_neuron(case)
    dm = neuron.dendrite_module
    outs, nonlinear, clones = D.forward_candidates(dm, view, [], x)
    assert list(outs) == list(nonlinear) == list(clones) == [0, 1, 2]
    for i, values in enumerate(dm.dendrite_values):
        assert values.dendrite_outs[0] == [nonlinear[i]] and values.dendrite_outs[0][0] is nonlinear[i]
        expected = torch.sigmoid(dm.candidate_module[i](x))
        assert torch.allclose(nonlinear[i], expected) and nonlinear[i].grad_fn is not None
        assert torch.equal(clones[i], nonlinear[i]) and clones[i].grad_fn is None
    sum(t.sum() for t in nonlinear.values()).backward()
    assert x.grad is None  # candidates see gradient-cut inputs

    grad = torch.randn_like(nonlinear[0])
    D.filter_backward_xt(grad, dm.dendrite_values)
    errors = [v.current_parent_d[0][0] for v in dm.dendrite_values]
    assert len({id(e) for e in errors}) == 3
    for values, error in zip(dm.dendrite_values, errors):
        assert values.device == 0 and not error.requires_grad
        assert error.data_ptr() == grad.data_ptr() and torch.equal(error, grad)


@pytest.mark.parametrize("case", CASES)
def test_host_forward_and_backward_fill_one_pair_per_candidate(case):
    neuron, x, _ = p_mode_neuron(case)
    neuron(x).sum().backward()
    assert stack_lengths(neuron) == [(1, 1)] * 3
    assert x.grad is not None  # the neuron itself still passes gradient back


def test_n_mode_and_evaluation_stack_nothing():
    neuron, x, view = p_mode_neuron("linear")
    neuron.dendrite_module.mode = "n"
    assert D.forward_candidates(neuron.dendrite_module, view, [], x) == ({}, {}, {})
    GLM.lmr_tracker.member_vars["mode"] = "n"
    neuron.dendrite_module.mode = "p"
    neuron(x).sum().backward()
    assert stack_lengths(neuron) == [(0, 0)] * 3
    assert getattr(neuron.dendrite_module.dendrite_values[0], "device", None) is None

    GLM.lmr_tracker.member_vars["mode"] = "p"
    neuron.eval()
    outs, _, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
    assert len(outs) == 3 and stack_lengths(neuron) == [(0, 0)] * 3


def test_learn_mode_off_stacks_nothing_but_still_checks():
    neuron, x, view = p_mode_neuron("linear", candidates=1)
    GLM.pc.set_dendrite_learn_mode(False)
    neuron(x).sum().backward()
    assert stack_lengths(neuron) == [(0, 0)]
    assert getattr(neuron.dendrite_module.dendrite_values[0], "device", None) is None


def test_unmarked_pairs_report_the_stale_stack(capsys):
    """Outputs and errors stacked without the host's routing pair first in,
    first out: a second batch before the step is reported on both stacks."""
    neuron, x, view = p_mode_neuron("linear", candidates=2)
    for _ in range(2):
        _, nonlinear, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
        D.filter_backward_xt(torch.ones_like(nonlinear[0]), neuron.dendrite_module.dendrite_values)
    out = capsys.readouterr().out
    assert out.count("linear is in backwards graph multiple times.") == 2
    assert "Dendrite outs and neuron errors are currently stacked (1/1) times" in out
    assert out.count("linear called backward but didn't clear the previous error.") == 2
    assert "Dendrite outs and neuron errors are currently stacked (2/1) times" in out
    assert stack_lengths(neuron) == [(2, 2)] * 2


def test_host_passes_report_only_outputs_that_can_no_longer_be_paired(capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=2)
    neuron(x).sum().backward()
    neuron(x).sum().backward()  # gradient accumulation: both pairs wait for the step
    assert capsys.readouterr().out == ""
    assert stack_lengths(neuron) == [(2, 2)] * 2

    neuron(x)  # never back-propagated: its graph is gone at once
    neuron(x).sum().backward()
    out = capsys.readouterr().out
    assert out.count("linear is in backwards graph multiple times.") == 2
    assert "Dendrite outs and neuron errors are currently stacked (3/2) times" in out
    assert "called backward" not in out
    assert stack_lengths(neuron) == [(4, 3)] * 2


def test_workaround_keeps_only_the_newest_output(capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=1)
    GLM.pc.set_no_backward_workaround(True)
    D.forward_candidates(neuron.dendrite_module, view, [], x)
    _, nonlinear, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
    assert neuron.dendrite_module.dendrite_values[0].dendrite_outs[0] == [nonlinear[0]]
    assert "backwards graph multiple times" not in capsys.readouterr().out


def test_workaround_drops_the_outputs_that_can_no_longer_be_paired(capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=1)
    GLM.pc.set_no_backward_workaround(True)
    outputs = neuron.dendrite_module.dendrite_values[0].dendrite_outs[0]
    neuron(x).sum().backward()
    paired = outputs[0]
    neuron(x)  # never back-propagated
    waiting = neuron(x)  # still to be back-propagated
    live = outputs[-1]
    neuron(x)
    assert outputs[:2] == [paired, live] and len(outputs) == 3
    assert "backwards graph multiple times" not in capsys.readouterr().out
    del waiting


def test_installed_dendrite_outputs_feed_the_candidates_per_neuron():
    neuron, x, view = p_mode_neuron("conv", candidates=1)
    dm = neuron.dendrite_module
    dm.num_dendrites = 2
    weights = torch.randn(2, 4)
    dendrite_outs = [torch.randn(2, 4, 5, 5, requires_grad=True) for _ in range(2)]
    base = torch.randn(2, 4, 5, 5)
    dm.dendrites_to_candidates[0] = torch.nn.Parameter(weights.clone())
    got = D.add_dendrite_inputs(dm, 0, base, dendrite_outs, view, x.device)
    expected = base + weights[0].view(view) * dendrite_outs[0] + weights[1].view(view) * dendrite_outs[1]
    assert torch.allclose(got, expected)
    flat = torch.randn(6, 4)
    assert torch.allclose(D.add_dendrite_inputs(dm, 0, flat, [flat, flat], [1], x.device),
                          flat + (weights[0] + weights[1]) * flat)
    dm.num_dendrites = 0
    assert D.add_dendrite_inputs(dm, 0, base, [], view, x.device) is base

    # The candidate forward cuts the caller's list of installed outputs in place.
    dm.num_dendrites = 2
    listed = list(dendrite_outs)
    outs, _, _ = D.forward_candidates(dm, view, listed, x)
    assert all(not t.requires_grad for t in listed)
    raw = dm.candidate_module[0](x)
    assert torch.allclose(outs[0], raw + weights[0].view(view) * dendrite_outs[0]
                          + weights[1].view(view) * dendrite_outs[1], atol=1e-6)


def test_live_learning_adds_the_scaled_first_candidate():
    neuron, x, view = p_mode_neuron("conv", candidates=2)
    _, nonlinear, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
    out = torch.randn(2, 4, 5, 5, requires_grad=True)
    assert D.apply_live_candidate_to_output(neuron, out, nonlinear) is out  # live learning off
    GLM.pc.set_learn_dendrites_live(True)
    assert D.apply_live_candidate_to_output(neuron, out, nonlinear) is out  # no live weight yet
    D.set_module_p_xt(neuron)
    assert D.apply_live_candidate_to_output(neuron, out, {}) is out
    with torch.no_grad():
        neuron.candidate_to_top.copy_(torch.arange(4.0).view(1, 4))
    mixed = D.apply_live_candidate_to_output(neuron, out, nonlinear)
    assert torch.allclose(mixed, out + nonlinear[0].detach() * torch.arange(4.0).view(1, 4, 1, 1))
    mixed.sum().backward()
    assert neuron.candidate_to_top.grad is not None
    assert all(p.grad is None for p in neuron.dendrite_module.candidate_module[0].parameters())


def test_nan_in_candidate_outputs_is_reported_once(capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=2)
    with torch.no_grad():
        for candidate in neuron.dendrite_module.candidate_module:
            candidate.bias.fill_(float("nan"))
    D.forward_candidates(neuron.dendrite_module, view, [], x)
    out = capsys.readouterr().out
    assert out.count("Got a NaN or inf in candidate outputs in layer linear") == 1
    assert "Try using GLM.pc.set_candidate_grad_clipping(1.0)" in out


def test_the_candidates_share_one_cut_copy_of_the_inputs_unless_one_writes_into_it():
    neuron, x, view = p_mode_neuron("linear", candidates=3)
    dm = neuron.dendrite_module
    seen = []
    for candidate in dm.candidate_module:
        candidate.register_forward_pre_hook(lambda module, inputs: seen.append(inputs[0]))
    D.forward_candidates(dm, view, [], x)
    assert len({t.data_ptr() for t in seen}) == 1 and seen[0].data_ptr() != x.data_ptr()
    # The first candidate writes into its input; the others see it as it came.
    seen.clear()
    dm.candidate_module[0].register_forward_pre_hook(lambda module, inputs: inputs[0].mul_(0))
    outs, _, _ = D.forward_candidates(dm, view, [], x)
    for i in (1, 2):
        assert torch.equal(outs[i], dm.candidate_module[i](x.detach()))
    assert seen[1].data_ptr() == seen[2].data_ptr() != seen[0].data_ptr()
    assert not torch.equal(x, torch.zeros_like(x))


def test_a_large_output_gets_torchs_sigmoid_its_copy_and_the_test_in_one_walk(capsys):
    """Block by block, the numbers of torch.sigmoid and of its gradient."""
    GLM.pc.set_global_candidates(2)
    neuron = MLM.LMRNeuronModule(torch.nn.Conv2d(2, 4, 3, padding=1), "large")
    GLM.lmr_tracker.member_vars["mode"] = "p"
    dm = neuron.dendrite_module
    dm.mode = "p"
    x = torch.randn(8, 2, 96, 96)  # outputs of 294,912 elements
    outs, nonlinear, copies = D.forward_candidates(dm, [1, -1, 1, 1], [], x)
    for i, candidate in enumerate(dm.candidate_module):
        expected = torch.sigmoid(candidate(x))
        assert torch.equal(nonlinear[i], expected) and torch.equal(copies[i], expected)
        assert copies[i].grad_fn is None and copies[i].data_ptr() != nonlinear[i].data_ptr()
        grad = torch.randn_like(expected)
        mine = torch.autograd.grad(nonlinear[i], list(candidate.parameters()), grad)
        theirs = torch.autograd.grad(expected, list(candidate.parameters()), grad)
        assert all(torch.equal(a, b) for a, b in zip(mine, theirs))
    # An infinite pre-activation gives a finite sigmoid: the test looks at the former.
    with torch.no_grad():
        dm.candidate_module[1].bias[0] = float("inf")
    capsys.readouterr()
    D.forward_candidates(dm, [1, -1, 1, 1], [], x)
    assert capsys.readouterr().out.count("Got a NaN or inf in candidate outputs in layer large") == 1


class Shift(MLM.ModuleProcessor):
    def pre_d(self, *args, **kwargs):
        return (args[0] + 1,), kwargs

    def post_d(self, out):
        return out * 2


class Broken(MLM.ModuleProcessor):
    def pre_d(self, *args, **kwargs):
        raise RuntimeError("broken processor")


class BrokenPost(MLM.ModuleProcessor):
    def post_d(self, out):
        raise RuntimeError("broken processor")


def test_processors_wrap_the_candidate():
    neuron, x, view = p_mode_neuron("linear", candidates=1, candidate_processors=[Shift()])
    outs, _, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
    assert torch.allclose(outs[0], neuron.dendrite_module.candidate_module[0](x + 1) * 2)


@pytest.mark.parametrize("processors, message", [
    ([Broken()], "Your candidate pre_d processor for linear caused this error"),
    ([BrokenPost()], "Your post_d processor for linear caused this error"),
    ([], None),
])
def test_a_failing_processor_ends_the_process_with_failure(processors, message, capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=1, candidate_processors=processors)
    if message is None:  # a processor list shorter than the candidates fails the same way
        neuron.dendrite_module.candidate_processors = [Shift()]
        GLM.pc.set_global_candidates(2)
        neuron.dendrite_module.candidate_module.append(torch.nn.Linear(3, 4))
        neuron.dendrite_module.dendrite_values.append(neuron.dendrite_module.dendrite_values[0])
        message = "Your candidate pre_d processor for linear caused this error"
    with pytest.raises(SystemExit) as ended:
        D.forward_candidates(neuron.dendrite_module, view, [], x)
    assert ended.value.code == 1
    captured = capsys.readouterr()
    assert "Error" in captured.err
    assert message in captured.out and "You must check how this is defined" in captured.out


def test_missing_output_stops_in_the_debugger_through_the_breakpoint_hook(monkeypatch, capsys):
    values = MLM.CandidateValues("layer", 1, [-1, -1], [4])
    stops = []
    monkeypatch.setattr(sys, "breakpointhook", lambda: stops.append(1))
    D.check_dendrite_outs(values, 0)
    assert stops == [1]
    assert "Dendrite does not have output Value for layer layer" in capsys.readouterr().out
    values.dendrite_outs[0].append(torch.zeros(1))
    D.check_dendrite_outs(values, 0)
    assert stops == [1]
    # The standard hook honours PYTHONBREAKPOINT=0: no stop, no hang.
    monkeypatch.setattr(sys, "breakpointhook", sys.__breakpointhook__)
    monkeypatch.setenv("PYTHONBREAKPOINT", "0")
    values.dendrite_outs[0].clear()
    assert D.check_dendrite_outs(values, 0) is None


def test_named_parameters_can_be_given_by_keyword():
    neuron, x, view = p_mode_neuron("linear", candidates=1)
    outs, _, _ = D.forward_candidates(dendrite_module=neuron.dendrite_module, view_tuple=view,
                                      dendrite_outs=[], input=x)
    assert torch.allclose(outs[0], neuron.dendrite_module.candidate_module[0](input=x))
    with pytest.raises(TypeError):
        D.forward_candidates(neuron.dendrite_module, view)


@pytest.mark.parametrize("recording_off", [torch.no_grad, torch.inference_mode, lambda: torch.set_grad_enabled(False)])
def test_evaluation_without_gradient_recording_stacks_nothing(recording_off, capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=2)
    GLM.lmr_tracker.neuron_module_vector.append(neuron)
    for _ in range(3):  # held-out batches, still in training mode
        with recording_off():
            outs, _, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
            neuron(x)
    assert len(outs) == 2 and stack_lengths(neuron) == [(0, 0)] * 2

    GLM.lmr_tracker.apply_xt_zero()
    neuron(x).square().sum().backward()  # an error that varies over the batch
    GLM.lmr_tracker.apply_xt_grads()
    assert stack_lengths(neuron) == [(0, 0)] * 2
    for candidate in neuron.dendrite_module.candidate_module:
        assert all(p.grad is not None for p in candidate.parameters())
    assert "backwards graph multiple times" not in capsys.readouterr().out


def huge_candidate_count(neuron, x, view):
    GLM.pc.set_global_candidates(2 ** 70)
    D.forward_candidates(neuron.dendrite_module, view, [], x)


def fractional_dendrite_count(neuron, x, view):
    neuron.dendrite_module.num_dendrites = 2.5
    D.add_dendrite_inputs(neuron.dendrite_module, 0, x, [], view, x.device)


def text_out_channels(neuron, x, view):
    GLM.pc.set_learn_dendrites_live(True)
    neuron.out_channels = "4"
    D.set_module_p_xt(neuron)


def missing_view_tuple(neuron, x, view):
    neuron.dendrite_module.num_dendrites = 1
    D.add_dendrite_inputs(neuron.dendrite_module, 0, x, [x], None, x.device)


@pytest.mark.parametrize("call, error, message", [
    (huge_candidate_count, RuntimeError, "instance of type <class 'int'>"),
    (fractional_dendrite_count, RuntimeError, "instance of type <class 'float'>"),
    (text_out_channels, RuntimeError, "instance of type <class 'str'>"),
    (missing_view_tuple, TypeError, "view_tuple must be a list of ints, got None"),
])
def test_a_value_of_the_wrong_type_is_named_in_the_error(call, error, message):
    neuron, x, view = p_mode_neuron("linear", candidates=1)
    with pytest.raises(error, match=message):
        call(neuron, x, view)


@pytest.mark.parametrize("processors, error, message", [
    (None, TypeError, "linear: candidate_processors must be a list of processors"),
    ((Shift(), Shift()), TypeError, "linear: candidate_processors must be a list of processors"),
    ([Shift()], ValueError, "linear: 1 candidate processors for 2 candidates"),
])
def test_candidate_processors_that_cannot_serve_every_candidate_are_refused_at_set_up(
        processors, error, message):
    GLM.pc.set_global_candidates(2)
    neuron = MLM.LMRNeuronModule(torch.nn.Linear(3, 4), "linear")
    GLM.lmr_tracker.neuron_module_vector.append(neuron)
    neuron.dendrite_module.candidate_processors = processors
    with pytest.raises(error, match=message):
        GLM.lmr_tracker.set_mode("p")
    if isinstance(processors, list):
        with pytest.raises(error, match=message):
            MLM.LMRNeuronModule(torch.nn.Linear(3, 4), "linear", candidate_processors=processors)


class HalfScale(torch.nn.Module):
    """A per-neuron scale: half precision on the CPU has no matrix product."""
    out_features = 4

    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.ones(4, dtype=torch.half))

    def forward(self, x):
        return x * self.weight


def test_half_precision_outputs_on_the_cpu_are_scanned(capsys):
    GLM.pc.set_lmr_forward_function(lambda t: t * 2)  # nor a half-precision sigmoid
    neuron = MLM.LMRNeuronModule(HalfScale(), "half")
    GLM.lmr_tracker.member_vars["mode"] = "p"
    neuron.dendrite_module.mode = "p"
    x = torch.randn(5, 4, dtype=torch.half)
    outs, _, _ = D.forward_candidates(neuron.dendrite_module, [1, -1], [], x)
    assert outs[0].dtype == torch.half and capsys.readouterr().out == ""
    x[0, 0] = float("inf")
    D.forward_candidates(neuron.dendrite_module, [1, -1], [], x)
    assert capsys.readouterr().out.count("Got a NaN or inf in candidate outputs in layer half") == 1


class Returning(MLM.ModuleProcessor):
    """A pre_d that returns what it was made with instead of (args, kwargs)."""

    def __init__(self, make_result):
        self.make_result = make_result

    def pre_d(self, *args, **kwargs):
        return self.make_result(args, kwargs)


def python_unpacking_error(value):
    try:
        args, kwargs = value
    except (TypeError, ValueError) as error:
        return f"{type(error).__name__}: {error}"


@pytest.mark.parametrize("make_result", [
    lambda args, kwargs: (args, kwargs, None),
    lambda args, kwargs: (args,),
    lambda args, kwargs: 5,
    lambda args, kwargs: iter([args, kwargs, {}]),
    lambda args, kwargs: None,
], ids=["three", "one", "int", "long iterator", "None"])
def test_a_pre_d_result_that_does_not_unpack_reports_pythons_own_error(make_result, capsys):
    neuron, x, view = p_mode_neuron("linear", candidates=1, candidate_processors=[Returning(make_result)])
    with pytest.raises(SystemExit):
        D.forward_candidates(neuron.dendrite_module, view, [], x)
    captured = capsys.readouterr()
    assert captured.err.splitlines()[-1] == python_unpacking_error(make_result((x,), {}))
    assert "Your candidate pre_d processor for linear caused this error" in captured.out


def test_a_pre_d_pair_may_be_any_two_element_iterable():
    processor = Returning(lambda args, kwargs: iter([list(args), kwargs]))
    neuron, x, view = p_mode_neuron("linear", candidates=1, candidate_processors=[processor])
    outs, _, _ = D.forward_candidates(neuron.dendrite_module, view, [], x)
    assert torch.allclose(outs[0], neuron.dendrite_module.candidate_module[0](x))


class CountingApply(torch.nn.Linear):
    """A layer that moves something of its own when its module is moved."""
    moves = 0

    def _apply(self, fn, *args, **kwargs):
        CountingApply.moves += 1
        return super()._apply(fn, *args, **kwargs)


class CountingTo(torch.nn.Linear):
    moves = 0

    def to(self, *args, **kwargs):
        CountingTo.moves += 1
        return super().to(*args, **kwargs)


@pytest.mark.parametrize("make_layer, counter", [
    (lambda: CountingApply(3, 4), CountingApply),
    (lambda: torch.nn.Sequential(CountingApply(3, 4)), CountingApply),
    (lambda: CountingTo(3, 4), CountingTo),
])
def test_a_candidate_that_moves_things_of_its_own_is_moved_at_every_pass(make_layer, counter):
    GLM.pc.set_global_candidates(2)
    neuron = MLM.LMRNeuronModule(make_layer(), "own", out_channels=4)
    GLM.lmr_tracker.member_vars["mode"] = "p"
    neuron.dendrite_module.mode = "p"
    counter.moves = 0
    D.forward_candidates(neuron.dendrite_module, [1, -1], [], torch.randn(5, 3))
    assert counter.moves == 2
