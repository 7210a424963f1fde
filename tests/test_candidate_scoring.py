"""Step-time candidate training, covariance scores and running statistics,
checked against the same formulas written in plain PyTorch."""
import collections
import itertools
import types

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora.modules_lumora import CandidateValues
from lumoraxt import dendrite_ops as DXT

# A candidate layer and how its output is laid out per neuron: the neuron
# dimension, the kept dimensions (1), the statistics' shape, and the reduced
# dimensions, broadcast view and elements per neuron that follow.
Layout = collections.namedtuple(
    "Layout", "candidate input node output_dims storage dims view full_mult")
LAYOUTS = {
    "kept_dimension": Layout(lambda: nn.Linear(5, 32), (8, 10, 5), 2, [-1, 1, -1], [10, 32],
                             [0], [1, 10, -1], 8),
    "conv": Layout(lambda: nn.Conv2d(2, 4, 3, padding=1), (8, 2, 3, 3), 1, [-1, -1, -1, -1], [4],
                   [0, 2, 3], [1, -1, 1, 1], 72),
    # One row still has nine samples per neuron, one per position.
    "conv_one_row": Layout(lambda: nn.Conv2d(2, 4, 3, padding=1), (1, 2, 3, 3), 1, [-1, -1, -1, -1],
                           [4], [0, 2, 3], [1, -1, 1, 1], 9),
    # Large enough for the two passes over the pair that replace torch's
    # reductions when the statistics are centred on their running averages.
    "conv_large": Layout(lambda: nn.Conv2d(2, 4, 3, padding=1), (8, 2, 24, 24), 1, [-1, -1, -1, -1],
                         [4], [0, 2, 3], [1, -1, 1, 1], 8 * 24 * 24),
}
STATISTICS = ["normal_pass_average_d", "parents_average_d_vector",
              "prev_dendrite_candidate_average", "prev_dendrite_candidate_correlation",
              "prev_dendrite_candidate_pearson", "best_score", "previous_best_score",
              "best_pearson_correlation"]
SINGLE_VALUES = ["initialized", "running_scalar"]


@pytest.fixture
def debugger_stops(monkeypatch):
    stops = []
    monkeypatch.setattr("sys.breakpointhook", lambda: stops.append(True))
    return stops


def make_values(layout, dtype=torch.float64, name="layer"):
    layout = LAYOUTS[layout]
    return CandidateValues(name, layout.node, layout.output_dims, layout.storage, dtype)


def randomize_statistics(values):
    for name in STATISTICS:
        getattr(values, name).normal_()


# ---------------------------------------------------------------------------
# The formulas in plain PyTorch.


def reference_covariance(out, err, dims, view, stats):
    pc = GLM.pc
    reduce = torch.mean if pc.get_correlations_by_mean() else torch.sum
    if pc.get_running_average_xt():
        err_centre, out_centre = stats["parents_average_d_vector"], stats["prev_dendrite_candidate_average"]
    else:
        err_centre, out_centre = err.mean(dims), out.mean(dims)
    centred_err = err - err_centre.view(view)
    covariance = reduce((out - out_centre.view(view)) * centred_err, dims)
    std_err = err.std(dims, unbiased=False).clamp(min=1e-8)
    std_out = out.std(dims, unbiased=False).clamp(min=1e-8)
    numerator = ((out - out.mean(dims, keepdim=True)) * (err - err.mean(dims, keepdim=True))).mean(dims)
    stats["current_batch_pearson"] = numerator / (std_err * std_out)
    # Normalised by the error's root-mean-square deviation from its centre.
    scale = centred_err.square().mean(dims).sqrt().clamp(min=1e-8)
    return covariance / scale if pc.get_normalized_covariance() else covariance


def reference_pair(stats, out, err, dims, view, full_mult, shape):
    """Backward pass of one pair's loss, then the statistics update. A neuron
    whose error is the same on every sample is left out of both, and a pair
    without any other neuron changes nothing."""
    pc = GLM.pc
    varies = err.amax(dims) != err.amin(dims) if dims else torch.zeros(err.shape, dtype=torch.bool)
    if not varies.any():
        return
    if pc.get_running_average_xt():
        cov, centre = stats["prev_dendrite_candidate_correlation"], stats["parents_average_d_vector"]
    else:
        cov, centre = reference_covariance(out.detach(), err, dims, view, stats), err.mean(dims)
    loss = (-out * torch.sign(cov.view(view))) * (err - centre.view(view))
    (loss * varies.view(view)).sum().backward()
    out = out.detach()
    cov = reference_covariance(out, err, dims, view, stats)
    stats["current_batch_pearson"] = torch.where(varies, stats["current_batch_pearson"], 0.0)
    updated = dict(stats)
    updated["normal_pass_average_d"] = (stats["normal_pass_average_d"] * 0.99
                                        + (err.sum(dims) * 0.01 / full_mult).view(shape))
    if pc.get_learn_dendrites_live():
        updated["parents_average_d_vector"] = updated["normal_pass_average_d"].clone()
    batch = {"prev_dendrite_candidate_average": out.mean(dims),
             "prev_dendrite_candidate_correlation": cov,
             "prev_dendrite_candidate_pearson": stats["current_batch_pearson"]}
    n = stats["initialized"]
    if n.item() < pc.get_initial_correlation_batches():
        for name, value in batch.items():
            updated[name] = (stats[name] * n + value.view(shape)) / (n + 1.0)
        for name in ("best_score", "previous_best_score", "best_pearson_correlation"):
            stats[name] = torch.zeros_like(stats[name])
        stats["running_scalar"] = torch.ones_like(stats["running_scalar"])
        stats["initialized"] = n + 1.0
    else:
        for name, value in batch.items():
            updated[name] = 0.99 * stats[name] + value.view(shape) * (1 - 0.99)
    for name in ["normal_pass_average_d", "parents_average_d_vector", *batch]:
        stats[name] = torch.where(varies.view(shape), updated[name], stats[name])


def same_error_on_every_sample(err, neurons, view):
    """`err` with the value 0.3 on every sample of the chosen neurons (a mask
    in the statistics' shape)."""
    return torch.where(neurons.view(view), torch.full_like(err, 0.3), err)


# ---------------------------------------------------------------------------


@pytest.mark.parametrize("errors", ["varying", "some without spread"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("by_mean,normalized,running,live",
                         list(itertools.product([True, False], repeat=4)))
def test_step_training_matches_plain_pytorch(pc, layout, by_mean, normalized, running, live, errors):
    """Two candidates, two pairs per step, across the switch from the
    equal-weight phase to the exponential one. Without spread, some neurons
    get the same error on every sample of a pair, and every neuron does in
    one pair."""
    pc.set_correlations_by_mean(by_mean)
    pc.set_normalized_covariance(normalized)
    pc.set_running_average_xt(running)
    pc.set_learn_dendrites_live(live)
    pc.set_initial_correlation_batches(3)
    torch.manual_seed(0)
    candidates = [LAYOUTS[layout].candidate().double() for _ in range(2)]
    twins = [LAYOUTS[layout].candidate().double() for _ in range(2)]
    for candidate, twin in zip(candidates, twins):
        twin.load_state_dict(candidate.state_dict())
    dendrite_module = types.SimpleNamespace(dendrite_values=[make_values(layout) for _ in candidates])
    for values in dendrite_module.dendrite_values:
        randomize_statistics(values)
    references = [{name: getattr(values, name).clone() for name in STATISTICS + SINGLE_VALUES}
                  for values in dendrite_module.dendrite_values]

    _, input_shape, _, _, shape, dims, view, full_mult = LAYOUTS[layout]
    for step in range(4):
        pairs = []
        for k in range(2):
            x = torch.randn(input_shape, dtype=torch.float64)
            err = torch.randn(candidates[0](x).shape, dtype=torch.float64)
            if errors != "varying":
                every = (step, k) == (1, 0)
                neurons = torch.ones(shape, dtype=torch.bool) if every else torch.rand(shape) < 0.3
                err = same_error_on_every_sample(err, neurons, view)
            pairs.append((x, err))
            for candidate, values in zip(candidates, dendrite_module.dendrite_values):
                values.dendrite_outs[0].append(torch.sigmoid(candidate(x)))
                values.current_parent_d[0].append(err.detach())
                values.device = 0
        DXT.apply_xt_grads(dendrite_module)

        for candidate, twin, values, stats in zip(candidates, twins, dendrite_module.dendrite_values,
                                                  references):
            for x, err in pairs:
                reference_pair(stats, torch.sigmoid(twin(x)), err, dims, view, full_mult, shape)
            assert values.current_parent_d[0] == [] and values.dendrite_outs[0] == []
            for mine, theirs in zip(candidate.parameters(), twin.parameters()):
                torch.testing.assert_close(mine.grad, theirs.grad, rtol=1e-12, atol=1e-12)
                mine.grad, theirs.grad = None, None
            for name, expected in stats.items():
                actual = getattr(values, name)
                torch.testing.assert_close(actual, expected, rtol=1e-12, atol=1e-12, msg=name)
                assert actual.grad_fn is None and not actual.requires_grad, name


@pytest.mark.parametrize("errors", ["varying", "some without spread"])
def test_a_large_single_precision_pair_is_scored_as_in_double_precision(pc, errors):
    """The step's two passes over a large pair sum in double precision."""
    pc.set_initial_correlation_batches(1)
    torch.manual_seed(0)
    layout = LAYOUTS["conv_large"]
    candidate = layout.candidate()
    twin = layout.candidate().double()
    twin.load_state_dict(candidate.state_dict())
    values = make_values("conv_large", torch.float32)
    randomize_statistics(values)
    stats = {name: getattr(values, name).double() for name in STATISTICS + SINGLE_VALUES}
    for _ in range(2):
        x = torch.randn(layout.input)
        err = torch.randn(candidate(x).shape) * 1e-3
        if errors != "varying":
            err = same_error_on_every_sample(err, torch.tensor([True, False, False, True]), layout.view)
        values.dendrite_outs[0].append(torch.sigmoid(candidate(x)))
        values.current_parent_d[0].append(err)
        values.device = 0
        DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))
        reference_pair(stats, torch.sigmoid(twin(x.double())), err.double(), layout.dims, layout.view,
                       layout.full_mult, layout.storage)
    for mine, theirs in zip(candidate.parameters(), twin.parameters()):  # summed by torch in single precision
        torch.testing.assert_close(mine.grad, theirs.grad.float(), rtol=1e-3, atol=1e-5)
    for name, expected in stats.items():
        torch.testing.assert_close(getattr(values, name), expected.float(), rtol=1e-4, atol=1e-6, msg=name)


@pytest.mark.parametrize("activations", [["sigmoid"] * 3, ["sigmoid", "tanh", "sigmoid"]])
def test_candidates_sharing_the_neurons_error_train_as_each_would_alone(pc, activations):
    """The step takes the oldest pairs of a layer's candidates together when
    they share the neuron's error: each candidate's gradients and statistics
    are bit for bit those it gets in a layer of its own."""
    pc.set_initial_correlation_batches(1)
    torch.manual_seed(0)
    layout = LAYOUTS["conv_large"]
    candidates = [layout.candidate() for _ in activations]
    alone = [layout.candidate() for _ in activations]
    together = types.SimpleNamespace(dendrite_values=[make_values("conv_large", torch.float32)
                                                      for _ in activations])
    separate = [types.SimpleNamespace(dendrite_values=[make_values("conv_large", torch.float32)])
                for _ in activations]
    for candidate, twin, values, own in zip(candidates, alone, together.dendrite_values, separate):
        twin.load_state_dict(candidate.state_dict())
        randomize_statistics(values)
        for name in STATISTICS:
            getattr(own.dendrite_values[0], name).copy_(getattr(values, name))
    for _ in range(3):
        x = torch.randn(layout.input)
        err = torch.randn(candidates[0](x).shape) * 1e-3
        for k, activation in enumerate(map(getattr, [torch] * 3, activations)):
            for module, values in ((candidates[k], together.dendrite_values[k]),
                                   (alone[k], separate[k].dendrite_values[0])):
                values.dendrite_outs[0].append(activation(module(x)))
                values.current_parent_d[0].append(err.detach())
                values.device = 0
        DXT.apply_xt_grads(together)
        for own in separate:
            DXT.apply_xt_grads(own)
        for candidate, twin, values, own in zip(candidates, alone, together.dendrite_values, separate):
            assert all(torch.equal(a.grad, b.grad) for a, b in zip(candidate.parameters(), twin.parameters()))
            for name in STATISTICS + SINGLE_VALUES:
                assert torch.equal(getattr(values, name), getattr(own.dendrite_values[0], name)), name


def test_float32_statistics_stay_float32_and_views_follow_in_place_updates(pc):
    pc.set_initial_correlation_batches(0)
    values = make_values("conv", torch.float32)
    out, err = torch.rand(8, 4, 3, 3), torch.randn(8, 4, 3, 3)
    correlation_view = values.prev_dendrite_candidate_correlation.view(-1)
    average_view = values.prev_dendrite_candidate_average.view(-1)
    conv = LAYOUTS["conv"]
    covariance = DXT.get_current_covariance(out, err, conv.dims, conv.view, values)
    DXT.update_running_averages(err, out, None, values, conv.dims, conv.full_mult, covariance)

    for name in STATISTICS + ["current_batch_pearson"]:
        assert getattr(values, name).dtype == torch.float32, name
    assert values.initialized.item() == 0  # the regular phase from the first batch
    # The covariance average got new data, the output average was written in place.
    assert correlation_view.eq(0).all()
    assert not values.prev_dendrite_candidate_correlation.eq(0).all()
    assert torch.equal(average_view, values.prev_dendrite_candidate_average.view(-1))
    assert not average_view.eq(0).all()


# Output 1, 2, 3, 4 and error 2, 4, 6, 8 of one neuron; stored centres 0.
# (running_average_xt, correlations_by_mean, normalized_covariance) -> covariance
WORKED_COVARIANCES = [
    (False, True, False, 2.5),
    (False, False, False, 10.0),
    (False, True, True, 1.118034),
    (False, False, True, 4.472136),
    (True, True, False, 15.0),
    (True, False, False, 60.0),
    (True, True, True, 2.738613),  # 15 / sqrt(30): the error's spread about the stored centre
    (True, False, True, 10.954451),  # 60 / sqrt(30)
]


@pytest.mark.parametrize("running,by_mean,normalized,expected", WORKED_COVARIANCES)
def test_covariance_of_a_worked_example(pc, running, by_mean, normalized, expected):
    pc.set_running_average_xt(running)
    pc.set_correlations_by_mean(by_mean)
    pc.set_normalized_covariance(normalized)
    values = CandidateValues("layer", 1, [-1, -1], [1], torch.float64)
    out = torch.tensor([[1.0], [2.0], [3.0], [4.0]], dtype=torch.float64, requires_grad=True)
    err = 2 * out.detach()

    covariance = DXT.get_current_covariance(out * 1, err, [0], [1, -1], values)

    assert covariance.item() == pytest.approx(expected, rel=1e-6)
    assert values.current_batch_pearson.item() == pytest.approx(1.0)
    assert covariance.grad_fn is None and not covariance.requires_grad


@pytest.mark.parametrize("by_mean", [True, False])
def test_an_error_that_hardly_varies_away_from_its_average_keeps_the_score_in_scale(pc, by_mean):
    """A small last batch: the error of its two rows differs by 1e-7, one
    away from the stored centre. The score stays within the spread of the
    centred output (per sample), as for any batch."""
    pc.set_correlations_by_mean(by_mean)
    values = CandidateValues("layer", 1, [-1, -1], [1], torch.float64)
    out = torch.tensor([[1.0], [0.0]], dtype=torch.float64)
    err = torch.tensor([[1.0], [1.0 + 1e-7]], dtype=torch.float64)

    covariance = DXT.get_current_covariance(out, err, [0], [1, -1], values)

    torch.testing.assert_close(covariance, reference_covariance(out, err, [0], [1, -1], {
        "parents_average_d_vector": torch.zeros(1, dtype=torch.float64),
        "prev_dendrite_candidate_average": torch.zeros(1, dtype=torch.float64)}))
    bound = out.square().mean().sqrt() * (1 if by_mean else len(out))
    assert covariance.abs().item() <= bound.item()


def test_reductions_over_one_element_or_none_give_zero_not_nan(pc):
    pc.set_running_average_xt(False)
    values = CandidateValues("layer", 0, [-1], [3], torch.float64)
    out, err = torch.rand(3, dtype=torch.float64), torch.randn(3, dtype=torch.float64)

    one = DXT.get_current_covariance(out.view(1, 3), err.view(1, 3), [0], [1, -1], values)
    assert one.tolist() == [0.0] * 3 and values.current_batch_pearson.tolist() == [0.0] * 3
    none = DXT.get_current_covariance(out, err, [], [-1], values)
    assert none.tolist() == [0.0] * 3 and values.current_batch_pearson.tolist() == [0.0] * 3


def test_an_empty_reduced_dimension_list_reduces_nothing(pc, capsys):
    """Every non-neuron dimension kept: statistics are per element, each
    element one sample of its own, whose error measures nothing."""
    pc.set_normalized_covariance(False)
    values = CandidateValues("layer", 1, [1, -1], [2, 3], torch.float64)
    randomize_statistics(values)
    before = {name: getattr(values, name).clone() for name in STATISTICS + SINGLE_VALUES}
    out, err = torch.rand(2, 3, dtype=torch.float64), torch.randn(2, 3, dtype=torch.float64)
    assert DXT.get_tuples_and_mult(err, values) == ([], [2, -1], 1)

    covariance = DXT.get_current_covariance(out, err, [], [2, -1], values)
    expected = (out - before["prev_dendrite_candidate_average"]) * (err - before["parents_average_d_vector"])
    torch.testing.assert_close(covariance, expected)
    DXT.update_running_averages(err, out, None, values, [], 1, covariance)
    for name, value in before.items():
        assert torch.equal(getattr(values, name), value), name
    assert capsys.readouterr().out == ""


def test_non_finite_covariance_is_reported_and_returned(pc, capsys, debugger_stops):
    pc.set_running_average_xt(False)
    values = CandidateValues("conv1", 1, [-1, -1], [2], torch.float64)
    out = torch.tensor([[1.0, 0.0], [float("inf"), 1.0]], dtype=torch.float64)

    covariance = DXT.get_current_covariance(out, torch.ones_like(out), [0], [1, -1], values)

    assert capsys.readouterr().out.splitlines() == [
        "Covariance contains NaN values.",
        "For layer: conv1",
        "Try not adding dendrites here with GLM.pc.append_module_ids_to_track(['conv1'])",
    ]
    assert debugger_stops == [True]
    assert not torch.isfinite(covariance).all()


@pytest.mark.parametrize("nan_in,stops", [(None, []), ("covariance", [True])])
def test_correlation_dump(pc, capsys, debugger_stops, nan_in, stops):
    values = dense_values()
    tensors = {name: torch.ones(2) for name in ("dendrite_outs", "covariance", "loss", "new_neuron_error")}
    tensors["loss"][0] = float("inf")  # infinities are not looked for
    if nan_in:
        tensors[nan_in][1] = float("nan")

    assert DXT.print_correlation_values(values, **tensors) is None

    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" tensor")[0] for line in lines[:6]] == [
        "Correlation Values:", "Last Dendrite Outs:", "New Neuron Error:", "Current Correlations:",
        "Loss:", "Initialized:"]
    assert lines[6:] == (["got a nan in correlation function"] if nan_in else [])
    assert debugger_stops == stops


def test_initial_phase_zeroes_best_scores_even_when_not_finite(pc):
    values = make_values("conv")
    values.best_score.copy_(torch.tensor([float("nan"), float("inf"), -float("inf"), 1.0]))
    values.previous_best_score.fill_(float("nan"))
    out, err = torch.rand(8, 4, 3, 3, dtype=torch.float64), torch.randn(8, 4, 3, 3, dtype=torch.float64)
    conv = LAYOUTS["conv"]
    covariance = DXT.get_current_covariance(out, err, conv.dims, conv.view, values)

    DXT.update_running_averages(err, out, None, values, conv.dims, conv.full_mult, covariance)

    for name in ("best_score", "previous_best_score", "best_pearson_correlation"):
        assert getattr(values, name).tolist() == [0.0] * 4, name
    assert values.initialized.item() == 1 and values.running_scalar.item() == 1


def test_a_neuron_error_that_does_not_fit_ends_the_process(pc, capsys, debugger_stops):
    values = make_values("conv", name="conv1")
    before = {name: getattr(values, name).clone() for name in STATISTICS + SINGLE_VALUES}
    err = torch.randn(8, 5, 3, 3, dtype=torch.float64)  # five neurons against four

    with pytest.raises(SystemExit) as exit_info:
        DXT.update_running_averages(err, err, None, values, [0, 2, 3], 72, torch.zeros(4))

    assert exit_info.value.code == 1
    assert debugger_stops == [True]
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:] == ["Error with type shape in conv1", "torch.Size([8, 5, 3, 3])", "1",
                         "[0, 2, 3]", "72"]
    assert "invalid for input of size 5" in lines[0]
    for name, value in before.items():
        assert torch.equal(getattr(values, name), value), name


# ---------------------------------------------------------------------------
# The step-time loop and its hook.


def stacked(values, errors, outputs, make_output=lambda: torch.rand(8, 4, requires_grad=True) * 1):
    values.current_parent_d[0].extend(torch.randn(8, 4) for _ in range(errors))
    values.dendrite_outs[0].extend(make_output() for _ in range(outputs))
    values.device = 0
    return list(values.current_parent_d[0]), list(values.dendrite_outs[0])


def dense_values(name="dense"):
    return CandidateValues(name, 1, [-1, -1], [4])


def test_pairs_are_consumed_oldest_first_and_the_surplus_stays(pc, capsys):
    pc.set_extra_verbose(True)
    values = dense_values()
    errors, outputs = stacked(values, errors=3, outputs=2)

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert values.current_parent_d[0] == [errors[2]] and values.dendrite_outs[0] == []
    assert values.initialized.item() == 2
    assert capsys.readouterr().out.splitlines() == [
        "calling apply xt grads for dense", "with 3/2 tensors",
        "dense applied grads and clearing first tensor", "with 3 tensors",
        "dense applied grads and clearing first tensor", "with 2 tensors",
    ]


def test_without_errors_nothing_is_consumed(pc, capsys):
    values = dense_values()
    _, outputs = stacked(values, errors=0, outputs=2)

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert values.dendrite_outs[0] == outputs and values.initialized.item() == 0
    assert capsys.readouterr().out == ""


def test_without_a_captured_error_the_step_is_skipped(pc, capsys):
    values = dense_values()
    values.dendrite_outs[0].append(torch.rand(8, 4))

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert capsys.readouterr().out == "skipping xt batch for dense\n"
    assert len(values.dendrite_outs[0]) == 1


def test_a_loss_hook_replaces_the_work_on_each_pair(pc, monkeypatch):
    seen = []

    def hook(values):
        seen.append((values, values.current_parent_d[0][0], values.dendrite_outs[0][0]))
        return "ignored"

    monkeypatch.setattr(DXT, "dendrite_loss_fn", hook)
    values = dense_values()
    errors, outputs = stacked(values, errors=2, outputs=2)

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert seen == [(values, errors[0], outputs[0]), (values, errors[1], outputs[1])]
    assert values.current_parent_d[0] == [] and values.dendrite_outs[0] == []
    assert values.initialized.item() == 0  # the default work did not run


def test_cc_loss_gives_history_free_copies_and_the_summed_loss(pc):
    pc.set_running_average_xt(False)
    values = dense_values()
    errors, outputs = stacked(values, errors=1, outputs=1)

    loss, update_data = DXT.get_cc_loss(values)

    error, output, elementwise, same_values, math_tuple, full_mult, view_tuple = update_data
    assert same_values is values and (math_tuple, full_mult, view_tuple) == ([0], 8, [1, -1])
    assert loss.requires_grad and loss.dim() == 0
    torch.testing.assert_close(loss, elementwise.sum())
    for copy, stacked_tensor in ((error, errors[0]), (output, outputs[0])):
        assert torch.equal(copy, stacked_tensor)
        assert copy.data_ptr() != stacked_tensor.data_ptr() and copy.grad_fn is None
    assert elementwise.grad_fn is None and values.current_batch_pearson.shape == (4,)


def test_a_zero_running_covariance_silences_its_neuron(pc):
    values = dense_values()
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor([1.0, 0.0, -2.0, 0.0]))
    leaf = torch.rand(8, 4, requires_grad=True)
    stacked(values, errors=1, outputs=1, make_output=lambda: leaf * 1)

    DXT.calculate_and_backwards_dendrite_loss(values)

    assert leaf.grad[:, [1, 3]].eq(0).all() and leaf.grad[:, [0, 2]].ne(0).all()


# ---------------------------------------------------------------------------
# Zero-grad trimming.

# (errors, outputs) -> (errors left, outputs left, verbose lines)
TRIMMINGS = [
    (2, 2, 0, 0, ["dense cleared:: 1122", "dendrite_outs and current_parent_d lenghts are now: 0/0"]),
    (1, 3, 0, 1, ["dense retaining::dendrite_outs", "dense cleared:: 122",
                  "dendrite_outs and current_parent_d lenghts are now: 1/0"]),
    (0, 5, 0, 5, ["dense cleared:: ", "dendrite_outs and current_parent_d lenghts are now: 5/0"]),
    (3, 1, 3, 1, ["dense cleared:: ", "dendrite_outs and current_parent_d lenghts are now: 1/3"]),
]


@pytest.mark.parametrize("errors,outputs,errors_left,outputs_left,lines", TRIMMINGS)
def test_zero_grad_trims_the_stacks_of_every_candidate(pc, capsys, errors, outputs, errors_left,
                                                       outputs_left, lines):
    pc.set_verbose(True)
    candidates = [dense_values(), dense_values()]
    stacks = [stacked(values, errors, outputs) for values in candidates]
    inner = [(values.current_parent_d[0], values.dendrite_outs[0]) for values in candidates]

    DXT.apply_xt_zero(types.SimpleNamespace(dendrite_values=candidates))

    assert capsys.readouterr().out.splitlines() == lines * 2
    for (error_stack, output_stack), (old_errors, old_outputs) in zip(inner, stacks):
        assert error_stack == old_errors[len(old_errors) - errors_left:]
        assert output_stack == old_outputs[len(old_outputs) - outputs_left:]
        if outputs_left:
            assert output_stack[-1] is old_outputs[-1]  # the newest output, not a copy
    for values, (error_stack, output_stack) in zip(candidates, inner):
        assert values.current_parent_d[0] is error_stack and values.dendrite_outs[0] is output_stack


def test_zero_grad_without_a_captured_error_does_nothing(pc, capsys):
    pc.set_verbose(True)
    pc.set_extra_verbose(True)
    values = dense_values()
    values.dendrite_outs[0].append(torch.rand(8, 4))

    DXT.apply_xt_zero(types.SimpleNamespace(dendrite_values=[values]))

    assert capsys.readouterr().out == "" and len(values.dendrite_outs[0]) == 1


# ---------------------------------------------------------------------------
# Empty batches.

# layer, its wrapper's arguments, one batch of input
EMPTY_BATCH_LAYERS = {
    "linear": (lambda: nn.Linear(3, 4), {}, (5, 3)),
    "conv": (lambda: nn.Conv2d(2, 4, 3, padding=1), {}, (2, 2, 5, 5)),
    "kept_dimension": (lambda: nn.Linear(5, 32),
                       {"this_node_index": 2, "output_dimensions": [-1, 1, -1], "storage_shape": [10, 32]},
                       (8, 10, 5)),
}


def p_phase_neuron(layer):
    from lumora.modules_lumora import LMRNeuronModule

    make_layer, kwargs, input_shape = EMPTY_BATCH_LAYERS[layer]
    torch.manual_seed(0)
    neuron = LMRNeuronModule(make_layer(), layer, **kwargs)
    GLM.lmr_tracker.neuron_module_vector.append(neuron)
    GLM.lmr_tracker.set_mode("p")
    return neuron, input_shape


def train_batch(neuron, x):
    GLM.lmr_tracker.apply_xt_zero()
    neuron(x).square().sum().backward()  # an error that varies over the batch
    GLM.lmr_tracker.apply_xt_grads()


@pytest.mark.parametrize("layer", EMPTY_BATCH_LAYERS)
def test_an_empty_batch_leaves_the_statistics_and_gradients_alone(pc, capsys, layer):
    neuron, input_shape = p_phase_neuron(layer)
    values = neuron.dendrite_module.dendrite_values[0]
    candidate = neuron.dendrite_module.candidate_module[0]
    train_batch(neuron, torch.randn(input_shape))
    before = {name: getattr(values, name).clone() for name in STATISTICS + SINGLE_VALUES}
    grads = [p.grad.clone() for p in candidate.parameters()]

    train_batch(neuron, torch.randn((0,) + input_shape[1:]))

    assert values.current_parent_d[0] == [] and values.dendrite_outs[0] == []
    for name, value in before.items():
        assert torch.equal(getattr(values, name), value), name
    assert all(torch.equal(p.grad, g) for p, g in zip(candidate.parameters(), grads))
    assert "NaN" not in capsys.readouterr().out
    train_batch(neuron, torch.randn(input_shape))
    assert values.initialized.item() == 2
    assert all(torch.isfinite(getattr(values, name)).all() for name in STATISTICS)


def test_an_empty_pair_is_removed_without_any_work(pc, monkeypatch):
    seen = []
    values = dense_values()
    values.current_parent_d[0].extend([torch.randn(0, 4), torch.randn(8, 4)])
    values.dendrite_outs[0].extend([torch.rand(0, 4, requires_grad=True) * 1,
                                    torch.rand(8, 4, requires_grad=True) * 1])
    values.device = 0
    monkeypatch.setattr(DXT, "dendrite_loss_fn", lambda v: seen.append(v.current_parent_d[0][0].shape))

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert seen == [(8, 4)] and values.current_parent_d[0] == [] and values.dendrite_outs[0] == []
    # The default work and the running averages, called directly, change nothing either.
    stacked(values, errors=1, outputs=1, make_output=lambda: torch.rand(0, 4, requires_grad=True) * 1)
    values.current_parent_d[0][0] = torch.randn(0, 4)
    before = {name: getattr(values, name).clone() for name in STATISTICS + SINGLE_VALUES}
    DXT.calculate_and_backwards_dendrite_loss(values)
    empty = torch.randn(0, 4)
    DXT.update_running_averages(empty, empty, None, values, [0], 0, torch.full((4,), float("nan")))
    for name, value in before.items():
        assert torch.equal(getattr(values, name), value), name


def test_covariance_without_a_values_object(pc, capsys, debugger_stops):
    out, err = torch.rand(8, 4), torch.randn(8, 4)
    with pytest.raises(TypeError, match="needs values.*running_average_xt"):
        DXT.get_current_covariance(out, err, [0], [1, -1])

    pc.set_running_average_xt(False)
    expected = reference_covariance(out, err, [0], [1, -1], {})
    torch.testing.assert_close(DXT.get_current_covariance(out, err, [0], [1, -1]), expected)
    out[0, 0] = float("inf")
    DXT.get_current_covariance(out, err, [0], [1, -1])
    assert capsys.readouterr().out == "Covariance contains NaN values.\n" and debugger_stops == [True]


AVERAGES = ["normal_pass_average_d", "prev_dendrite_candidate_average", "prev_dendrite_candidate_correlation",
            "prev_dendrite_candidate_pearson"]


@pytest.mark.parametrize("old", ["finite", float("inf"), -float("inf")])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_exponential_averages_follow_their_formula_bit_for_bit(pc, old, dtype):
    pc.set_initial_correlation_batches(0)
    pc.set_running_average_xt(False)  # the scores do not depend on the averages
    torch.manual_seed(0)
    values = make_values("conv", dtype)
    for name in AVERAGES:
        average = getattr(values, name)
        average.normal_()
        if old != "finite":
            average[1] = old
    before = {name: getattr(values, name).clone() for name in AVERAGES}
    out, err = torch.rand(8, 4, 3, 3, dtype=dtype), torch.randn(8, 4, 3, 3, dtype=dtype)
    _, _, _, _, shape, dims, view, full_mult = LAYOUTS["conv"]
    covariance = DXT.get_current_covariance(out, err, dims, view, values)
    batch = {"prev_dendrite_candidate_average": out.mean(dims), "prev_dendrite_candidate_correlation": covariance,
             "prev_dendrite_candidate_pearson": values.current_batch_pearson}
    expected = {name: 0.99 * before[name] + value.view(shape) * (1 - 0.99) for name, value in batch.items()}
    expected["normal_pass_average_d"] = (before["normal_pass_average_d"] * 0.99
                                         + (err.sum(dims) * 0.01 / full_mult).view(shape))

    DXT.update_running_averages(err, out, None, values, dims, full_mult, covariance)

    for name in AVERAGES:
        assert torch.equal(getattr(values, name), expected[name]), name
        assert getattr(values, name)[1].isinf().item() == (old != "finite"), name


@pytest.mark.parametrize("running", [True, False])
def test_half_precision_on_the_cpu_is_scored_like_single_precision(pc, running):
    """The CPU lacks several half-precision kernels; the step works anyway and
    agrees with the formulas in single precision on the same inputs."""
    pc.set_running_average_xt(running)
    pc.set_initial_correlation_batches(2)  # both phases
    torch.manual_seed(0)
    weight = nn.Parameter(torch.randn(4, dtype=torch.half))
    twin = nn.Parameter(weight.detach().float())
    values = CandidateValues("half", 1, [-1, -1], [4], torch.half)
    randomize_statistics(values)
    stats = {name: getattr(values, name).float() for name in STATISTICS + SINGLE_VALUES}
    for _ in range(3):
        x, err = torch.randn(8, 4, dtype=torch.half), torch.randn(8, 4, dtype=torch.half)
        values.dendrite_outs[0].append(x * weight)
        values.current_parent_d[0].append(err)
        values.device = 0
        DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))
        reference_pair(stats, x.float() * twin, err.float(), [0], [1, -1], 8, [4])

    torch.testing.assert_close(weight.grad.float(), twin.grad, rtol=1e-2, atol=2e-2)
    for name, expected in stats.items():
        actual = getattr(values, name)
        assert actual.dtype == torch.half, name
        torch.testing.assert_close(actual.float(), expected, rtol=1e-2, atol=1e-2, msg=name)
    assert values.current_batch_pearson.dtype == torch.half


# ---------------------------------------------------------------------------
# Non-finite pairs.


# A dense layer's pairs, and pairs large enough for the step's two passes.
PAIR_SIZES = {"dense": ((4, 8, 4), (4,), (1, 3, 2)),
              "conv_large": ((4, 8, 4, 24, 24), (4, 1, 1), (1, 3, 2, 5, 7))}


@pytest.mark.parametrize("where", ["error", "output"])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
@pytest.mark.parametrize("running", [True, False])
@pytest.mark.parametrize("size", PAIR_SIZES)
def test_a_pair_with_a_non_finite_value_trains_nothing(pc, capsys, where, bad, running, size):
    pc.set_running_average_xt(running)
    torch.manual_seed(0)
    shape, weight_shape, bad_at = PAIR_SIZES[size]
    xs, errors = torch.rand(shape), torch.randn(shape)
    (xs if where == "output" else errors)[bad_at] = bad
    runs = []
    for pairs in ([0, 2, 1], [0, 2]):  # the last pair scored leaves its batch Pearson correlation
        torch.manual_seed(1)
        weight = torch.rand(weight_shape, requires_grad=True)
        values = dense_values() if size == "dense" else make_values(size, torch.float32, "dense")
        randomize_statistics(values)
        for k in pairs:
            values.dendrite_outs[0].append(xs[k] * weight)
            values.current_parent_d[0].append(errors[k])
        values.device = 0
        DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))
        names = MLM.get_DENDRITE_TENSOR_VALUES() + MLM.get_DENDRITE_SINGLE_VALUES() + ["current_batch_pearson"]
        runs.append((weight.grad, {name: getattr(values, name) for name in names}, capsys.readouterr().out))

    (grad, statistics, out), (expected_grad, expected_statistics, _) = runs
    assert torch.equal(grad, expected_grad)
    for name, value in expected_statistics.items():
        assert torch.equal(statistics[name], value), name
    assert out == ("Skipping 1 candidate training batch(es) of layer dense: "
                   "NaN or inf in the neuron error or a candidate output\n")


def test_non_finite_pairs_reach_no_loss_hook_and_later_pairs_train(pc, capsys, monkeypatch):
    seen = []
    monkeypatch.setattr(DXT, "dendrite_loss_fn", lambda v: seen.append(v.current_parent_d[0][0]))
    values = dense_values()
    errors, _ = stacked(values, errors=3, outputs=3)
    errors[0][0, 0] = float("nan")
    values.dendrite_outs[0][1][1, 1] = float("inf")

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert seen == [errors[2]]
    assert capsys.readouterr().out.splitlines() == [
        "Skipping 2 candidate training batch(es) of layer dense: "
        "NaN or inf in the neuron error or a candidate output"]
    monkeypatch.setattr(DXT, "dendrite_loss_fn", None)
    stacked(values, errors=1, outputs=1)
    values.current_parent_d[0][0][0, 0] = float("nan")
    DXT.calculate_and_backwards_dendrite_loss(values)
    assert values.initialized.item() == 0 and capsys.readouterr().out.startswith("Skipping 1 ")
    values.current_parent_d[0][0] = torch.randn(8, 4)
    DXT.calculate_and_backwards_dendrite_loss(values)
    assert values.initialized.item() == 1


# ---------------------------------------------------------------------------
# Neuron errors without spread.

NO_SPREAD_LINE = ("Layer dense: a neuron whose error has the same value on every sample of a batch "
                  "(a batch of one row, or no gradient at all) trains no candidate and changes no "
                  "statistic with that batch; said once per phase")


@pytest.mark.parametrize("dtype", [torch.float64, torch.half])
@pytest.mark.parametrize("running", [True, False])
def test_a_batch_of_one_row_changes_nothing_and_is_noted_once_per_phase(pc, capsys, debugger_stops,
                                                                        dtype, running):
    """Centred on the running averages, a one-row error would be divided by
    the deviation's floor; in half precision that is infinite."""
    pc.set_running_average_xt(running)
    values = CandidateValues("dense", 1, [-1, -1], [4], dtype)
    randomize_statistics(values)
    before = {name: getattr(values, name).clone() for name in STATISTICS + SINGLE_VALUES}
    weight = torch.rand(4, dtype=dtype, requires_grad=True)
    dendrite_module = types.SimpleNamespace(dendrite_values=[values])

    for phase in range(2):
        for _ in range(3):
            values.dendrite_outs[0].append(torch.rand(1, 4, dtype=dtype) * weight)
            values.current_parent_d[0].append(torch.randn(1, 4, dtype=dtype))
            values.device = 0
            DXT.apply_xt_grads(dendrite_module)
        assert capsys.readouterr().out == NO_SPREAD_LINE + "\n"
        DXT.reinitialize_for_xt(values)  # a new p phase
        before["parents_average_d_vector"] = values.parents_average_d_vector.clone()

    assert weight.grad is None and debugger_stops == []
    assert values.current_parent_d[0] == [] and values.dendrite_outs[0] == []
    assert torch.equal(values.prev_dendrite_candidate_correlation, torch.zeros(4, dtype=dtype))


def test_a_batch_of_one_row_between_others_changes_nothing(pc, capsys):
    """Every neuron of a one-row pair is left out, the pair is removed, and
    the pairs around it train as if it had never been stacked."""
    torch.manual_seed(0)
    xs, errors = torch.rand(3, 8, 4), torch.randn(3, 8, 4)
    runs = []
    for one_row in (True, False):
        torch.manual_seed(1)
        weight = torch.ones(4, requires_grad=True)
        values = dense_values()
        randomize_statistics(values)
        for k in range(3):
            values.dendrite_outs[0].append(xs[k] * weight)
            values.current_parent_d[0].append(errors[k])
            if one_row and k == 0:
                values.dendrite_outs[0].append(xs[k][:1] * weight)
                values.current_parent_d[0].append(errors[k][:1])
        values.device = 0
        DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))
        names = MLM.get_DENDRITE_TENSOR_VALUES() + MLM.get_DENDRITE_SINGLE_VALUES() + ["current_batch_pearson"]
        runs.append((weight.grad, {name: getattr(values, name) for name in names}))

    (grad, statistics), (expected_grad, expected_statistics) = runs
    assert torch.equal(grad, expected_grad)
    for name, value in expected_statistics.items():
        assert torch.equal(statistics[name], value), name
    assert values.initialized.item() == 3
    assert capsys.readouterr().out.count("the same value on every sample") == 1


def test_loss_hooks_get_no_pair_without_spread_and_the_loss_leaves_such_neurons_out(pc, capsys,
                                                                                  monkeypatch):
    seen = []
    monkeypatch.setattr(DXT, "dendrite_loss_fn", lambda v: seen.append(v.current_parent_d[0][0]))
    values = dense_values()
    errors, _ = stacked(values, errors=2, outputs=2)
    values.current_parent_d[0][0] = torch.full((8, 4), 0.5)

    DXT.apply_xt_grads(types.SimpleNamespace(dendrite_values=[values]))

    assert seen == [errors[1]] and capsys.readouterr().out == NO_SPREAD_LINE + "\n"
    # What a hook builds on: the loss and the statistics update leave out the
    # neurons whose error does not vary.
    monkeypatch.setattr(DXT, "dendrite_loss_fn", None)
    pc.set_learn_dendrites_live(True)
    randomize_statistics(values)
    averages = AVERAGES + ["parents_average_d_vector"]
    before = {name: getattr(values, name).clone() for name in averages}
    leaf = torch.rand(8, 4, requires_grad=True)
    stacked(values, errors=1, outputs=1, make_output=lambda: leaf * 1)
    values.current_parent_d[0][0][:, 2] = -1.0
    loss, (error, output, elementwise, _, math_tuple, full_mult, _) = DXT.get_cc_loss(values)
    loss.backward()
    assert elementwise[:, 2].eq(0).all() and leaf.grad[:, 2].eq(0).all() and leaf.grad[:, 0].ne(0).all()
    covariance = DXT.get_current_covariance(output, error, math_tuple, [1, -1], values)
    DXT.update_running_averages(error, output, elementwise, values, math_tuple, full_mult, covariance)
    for name, value in before.items():
        changed = getattr(values, name) != value
        assert changed.tolist() == [True, True, False, True], name
    assert capsys.readouterr().out == ""  # only the step-time training says it
