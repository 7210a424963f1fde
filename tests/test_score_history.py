"""Per-epoch score histories, the mean-best series, the accuracy filler and
the weight watch."""
import math
import sys

import numpy as np
import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import train_monitor as TM

NAN = float("nan")


def layer(scores, name="fc", attribute="best_pearson_correlation"):
    """A neuron module whose candidate c holds `scores[c]` under `attribute`."""
    GLM.pc.set_global_candidates(len(scores))
    module = MLM.LMRNeuronModule(torch.nn.Linear(3, len(scores[0])), name)
    for values, candidate_scores in zip(module.dendrite_module.dendrite_values, scores):
        getattr(values, attribute).copy_(torch.tensor(candidate_scores))
    GLM.lmr_tracker.add_neuron_module(module)
    return module


@pytest.fixture
def stops(monkeypatch):
    stops = []
    monkeypatch.setattr(sys, "breakpointhook", lambda: stops.append(1))
    return stops


def test_the_largest_magnitude_over_neurons_and_candidates_is_recorded(pc):
    layer([[0.2, -0.6], [0.4, 0.6]], "a")
    layer([[-0.75, 0.25]], "b")

    total = TM.add_scores(GLM.lmr_tracker, "best_pearson_correlation", "best_scores")

    assert GLM.lmr_tracker.member_vars["best_scores"] == [[pytest.approx(0.6)], [0.75]]
    # candidate 0's mean magnitude per neuron: (0.2 + 0.6) / 2 / 2 and (0.75 + 0.25) / 2 / 2
    assert total == pytest.approx(0.2 + 0.25)


# candidate scores -> recorded value, whether the no-scores stop comes
SELECTIONS = [
    ([[NAN, 0.5], [-0.75, NAN]], 0.75, False),
    ([[0.0, 0.0], [0.0, 0.0]], 0.0, False),
    ([[NAN, NAN], [NAN, NAN]], 0.0, True),
    ([[0.0, NAN], [0.0, NAN]], 0.0, True),  # the all-NaN neuron falls back to nothing taken
    ([[NAN, 0.0], [NAN, 0.0]], 0.0, False),
    ([[float("-inf"), 0.5], [1.0, 2.0]], math.inf, False),
]


@pytest.mark.parametrize("scores,recorded,stopped", SELECTIONS)
def test_nan_never_wins_and_nothing_taken_stops(pc, capsys, stops, scores, recorded, stopped):
    layer(scores)

    TM.add_scores(GLM.lmr_tracker, "best_pearson_correlation", "best_scores")

    assert GLM.lmr_tracker.member_vars["best_scores"] == [[recorded]]
    assert stops == ([1] if stopped else [])
    assert capsys.readouterr().out == (
        "Didn't get any non zero scores or a score is nan or inf.\n" if stopped else "")


@pytest.mark.parametrize("member_list", ["best_scores", "no_such_history"])
def test_no_neuron_module_gives_the_integer_zero_without_reading_the_history(member_list):
    total = TM.add_scores(GLM.lmr_tracker, "best_pearson_correlation", member_list)
    assert total == 0 and type(total) is int


def test_a_score_tensor_shorter_than_the_layer_is_refused(pc):
    module = layer([[0.1, 0.2]], "short")
    module.dendrite_module.dendrite_values[0].best_pearson_correlation = torch.tensor([0.1])
    with pytest.raises(IndexError, match="short"):
        TM.add_scores(GLM.lmr_tracker, "best_pearson_correlation", "best_scores")


def mean_best_after(pc, score, series, switch_epochs=(3,), epochs_run=9):
    """Runs add_best_scores on one neuron of one candidate with best score
    `score`, so that the mean best score is `score` itself."""
    pc.set_doing_mean_best(1)
    layer([[score]])
    tracker = GLM.lmr_tracker
    tracker.member_vars.update(best_mean_scores=list(series), switch_epochs=list(switch_epochs),
                               num_epochs_run=epochs_run, best_mean_score_improved_this_epoch=7)
    assert TM.add_best_scores(tracker) is None
    return tracker.member_vars["best_mean_scores"], tracker.member_vars["best_mean_score_improved_this_epoch"]


# last entry, new mean -> appended, flag
MARGINS = [
    (0.5, 0.625, 0.625, 1),
    (0.5, 0.546875, 0.5, 0),   # 0.546875 * 0.9 is below 0.5
    (0.0, 0.00005, 0.0, 0),    # passes the relative margin only
    (0.25, NAN, 0.25, 0),
]


@pytest.mark.parametrize("last,mean,appended,flag", MARGINS)
def test_the_mean_best_series_grows_by_improvements_or_repeats(pc, capsys, last, mean, appended, flag):
    pc.set_verbose(True)
    series, new_flag = mean_best_after(pc, mean, [0.125, last])
    assert series[:2] == [0.125, last] and len(series) == 3 and new_flag == flag
    assert series[2] == pytest.approx(appended, abs=0)
    word = "Better" if flag else "Not Better"
    no_scores = "Didn't get any non zero scores or a score is nan or inf.\n" if math.isnan(mean) else ""
    assert capsys.readouterr().out == (
        f"{no_scores}{word} current best mean LMR {mean:f} compared to old {last:f}\n")


@pytest.mark.parametrize("switch_epochs,epochs_run", [([10], 11), ([], 0), ([4, 10], 11)])
def test_the_first_epoch_of_a_phase_starts_the_series_afresh(pc, capsys, switch_epochs, epochs_run):
    pc.set_verbose(True)
    series, flag = mean_best_after(pc, 0.25, [0.5], switch_epochs, epochs_run)
    assert series == [0.5, 0.25] and flag == 1
    assert capsys.readouterr().out == "got current best mean LMR 0.250000 compared to old 0.0\n"


def test_an_empty_series_is_started_by_the_mean(pc):
    assert mean_best_after(pc, 0.25, []) == ([0.25], 1)


def test_without_mean_best_only_the_scores_are_recorded(pc, monkeypatch):
    layer([[0.5]])
    tracker = GLM.lmr_tracker
    tracker.member_vars["best_mean_score_improved_this_epoch"] = 7
    asked = []
    real = TM.add_scores
    monkeypatch.setattr(TM, "add_scores", lambda *args: asked.append(args[1:]) or real(*args))

    TM.add_best_scores(tracker)

    assert asked == [("best_pearson_correlation", "best_scores")]
    assert tracker.member_vars["best_scores"] == [[0.5]]
    assert tracker.member_vars["best_mean_scores"] == []
    assert tracker.member_vars["best_mean_score_improved_this_epoch"] == 7


def test_epoch_recording_in_p_mode_with_current_scores(pc):
    pc.set_graphing_current_scores(True)
    module = layer([[0.5, -0.25]])
    module.dendrite_module.dendrite_values[0].prev_dendrite_candidate_pearson.copy_(torch.tensor([0.0, -0.75]))
    tracker = GLM.lmr_tracker
    tracker.member_vars["mode"] = "p"
    tracker.member_var_types["n_accuracies"] = [0.9, 0.8]

    TM.update_xt_scores(tracker)

    assert tracker.member_vars["best_scores"] == [[0.5]]
    assert tracker.member_vars["current_scores"] == [[0.75]]
    assert tracker.member_vars["p_accuracies"] == [0, 1]


def test_n_mode_records_no_scores_but_rewrites_the_synthetic_filler(pc):
    layer([[0.5]])
    tracker = GLM.lmr_tracker
    other = type(tracker)()  # only its accuracy list is used
    other.member_var_types["n_accuracies"] = range(300)
    old = tracker.member_vars["p_accuracies"]

    TM.update_xt_scores(other)

    filler = tracker.member_vars["p_accuracies"]
    assert filler is not old and len(filler) == 300 and filler[:129] == list(range(129))
    assert filler[129] == filler[0] and filler[258:] == list(range(42))
    assert tracker.member_vars["best_scores"] == [[]]
    assert other.member_vars["p_accuracies"] == []


def test_weight_watch_stacks_snapshots_of_candidate_zero_in_p_mode(pc):
    module = layer([[0.0] * 4])
    module.dendrite_module.candidate_module[0].double()
    tracker = GLM.lmr_tracker
    TM.add_current_weights(tracker)
    assert tracker.member_vars["watch_weights"] == []  # not watched
    module.debug_lmr_weights = True
    TM.add_current_weights(tracker)
    assert tracker.member_vars["watch_weights"] == []  # n mode

    tracker.member_vars["mode"] = "p"
    candidate = module.dendrite_module.candidate_module[0]
    snapshots = []
    for _ in range(3):
        TM.add_current_weights(tracker=tracker)
        snapshots.append(torch.cat([candidate.weight, candidate.bias[:, None]], 1).detach().clone())
        with torch.no_grad():
            candidate.weight.add_(1.0)

    watched = tracker.member_vars["watch_weights"]
    assert isinstance(watched, np.ndarray) and watched.shape == (4, 4, 3) and watched.dtype == np.float64
    assert np.array_equal(watched, torch.stack(snapshots, 2).numpy())


def test_weight_watch_refuses_a_candidate_without_matrix_weights(pc):
    module = layer([[0.0, 0.0]], "conv")
    module.debug_lmr_weights = True
    module.dendrite_module.candidate_module[0].weight = torch.nn.Parameter(torch.zeros(2, 3, 1))
    GLM.lmr_tracker.member_vars["mode"] = "p"
    with pytest.raises(ValueError, match="conv"):
        TM.add_current_weights(GLM.lmr_tracker)
