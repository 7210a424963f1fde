"""Epoch-end improvement tests: the cascade-correlation test, the dispatch
through the replaceable hook, and the gradient-descent test."""
import sys
import types

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops
from lumoraxt import train_monitor as TM


@pytest.fixture
def layers(pc):
    """Two neuron modules of two neurons and two candidates each, in p mode,
    past the warm-up, at epoch 7 with the last improvement at epoch 3; a step
    of this epoch trained their candidates."""
    pc.set_global_candidates(2)
    tracker = GLM.lmr_tracker
    modules = [MLM.LMRNeuronModule(torch.nn.Linear(3, 2), f"fc{i}") for i in range(2)]
    for module in modules:
        tracker.add_neuron_module(module)
        for values in module.dendrite_module.dendrite_values:
            values.initialized.fill_(100)
        module.dendrite_module.dendrite_values[0]._xt_epoch_pairs_used = True
    tracker.member_vars.update(mode="p", num_epochs_run=7, epoch_last_improved=3)
    return modules


def values_of(layers, layer, candidate):
    return layers[layer].dendrite_module.dendrite_values[candidate]


def same_parameters(a, b):
    return all(torch.equal(x, y) for x, y in zip(a.parameters(), b.parameters()))


@pytest.fixture
def stops(monkeypatch):
    stops = []
    monkeypatch.setattr(sys, "breakpointhook", lambda: stops.append(1))
    return stops


def test_n_mode_answers_false_without_looking(layers, capsys, monkeypatch):
    called = []
    monkeypatch.setattr(TM, "MXT", types.SimpleNamespace(check_new_best_score=called.append))
    GLM.lmr_tracker.member_vars["mode"] = "n"
    assert TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker) is False
    assert called == [] and capsys.readouterr().out == ""


def test_an_improved_candidate_is_copied_aside_and_its_epoch_recorded(pc, layers, capsys):
    pc.set_verbose(True)
    values_of(layers, 0, 0).prev_dendrite_candidate_correlation.copy_(torch.tensor([0.5, -0.25]))
    dendrite_module = layers[0].dendrite_module
    untouched = dendrite_module.best_candidate_module[1]

    assert TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker, first_call=False) is True

    kept = dendrite_module.best_candidate_module[0]
    assert kept is not dendrite_module.candidate_module[0]
    assert same_parameters(kept, dendrite_module.candidate_module[0])
    assert kept.weight.data_ptr() != dendrite_module.candidate_module[0].weight.data_ptr()
    assert dendrite_module.best_candidate_module[1] is untouched
    assert GLM.lmr_tracker.member_vars["epoch_last_improved"] == 7
    assert capsys.readouterr().out == (
        "Score from 0.0000000000000000 to 0.5000000000000000 for fc0 with initialized 100\n"
        "Individual epoch improved is 7 for layer fc0 with current score: 0.5000000000000000\n"
        "Nodes that improved their correlation score this epoch: 2\n"
        "No candidates with established scores (all below threshold) to compute statistics.\n")


def test_a_flag_without_improved_neurons_counts_but_copies_nothing(layers):
    values = values_of(layers, 1, 1)
    values.out_channels = 1  # only neuron 0 is examined, and only neuron 1 rises
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.0, 0.5]))
    kept = layers[1].dendrite_module.best_candidate_module[1]

    assert TM.best_cascor_score_improved_this_epoch(tracker=GLM.lmr_tracker) is True

    assert values.best_score_improved_this_epoch[0] == 1
    assert layers[1].dendrite_module.best_candidate_module[1] is kept


@pytest.mark.parametrize("num_dendrites", [0, 1])
def test_cascade_weights_are_copied_only_with_installed_dendrites(layers, num_dendrites):
    dendrite_module = layers[0].dendrite_module
    dendrite_module.num_dendrites = num_dendrites
    dendrite_module.dendrites_to_candidates[0] = torch.nn.Parameter(torch.tensor([[0.25, -0.5]]))
    saved = torch.zeros(1, 2)
    dendrite_module.best_dendrites_to_candidates_saved[0] = saved
    values_of(layers, 0, 0).prev_dendrite_candidate_correlation.fill_(0.5)

    TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker)

    assert dendrite_module.best_dendrites_to_candidates_saved[0] is saved
    assert saved.tolist() == ([[0.25, -0.5]] if num_dendrites else [[0.0, 0.0]])


def test_the_warm_up_warning_comes_once_per_call_and_stops_once_per_phase(pc, layers, capsys, stops):
    pc.set_silent(True)
    for layer in range(2):
        values_of(layers, layer, 0).initialized.fill_(5)
    GLM.lmr_tracker.save_name = "run7"

    TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker)

    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 6 and stops == [1]
    assert lines[0] == (
        "You set GLM.pc.set_initial_correlation_batches() to be greater than an entire epoch 5 < 100"
        ".This can result in weights not being updated.  You should set that "
        "GLM.pc.set_initial_correlation_batches(x) to be lower than the batches in one epoch. Start "
        "over or Load from 'latest' for run7. It was caught on layerfc0")
    assert lines[4].startswith("If you are here for debugging with a tiny dataset")
    # What was counted, the setting's value and the fix, in this system's own terms.
    assert lines[5] == (
        "Layer fc0: 5 training batches have reached it and been averaged into its candidates' scores in "
        "this p phase, fewer than initial_correlation_batches (100); until then its candidates' best "
        "scores are held at zero. Set GLM.pc.set_initial_correlation_batches(k) with k below the number "
        "of batches that reach this layer in one epoch (per rank when training across processes).")
    TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker)
    assert stops == [1] and len(capsys.readouterr().out.splitlines()) == 6
    GLM.lmr_tracker.member_vars["switch_epochs"] += [7, 7]  # the host records a switch to n and back
    TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker)
    assert stops == [1, 1]
    pc.set_dendrite_learn_mode(False)
    TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker)
    assert stops == [1, 1] and capsys.readouterr().out.count("\n") == 6


def test_a_layer_without_batches_is_named_once_and_holds_nothing_open(pc, layers, capsys, stops):
    """With no batch averaged the bookkeeping would accept an improvement at every epoch."""
    pc.set_silent(True)
    idle = layers[1].dendrite_module.dendrite_values
    for values in idle:
        values.initialized.zero_()
    tracker = GLM.lmr_tracker

    for epoch in (7, 8):
        tracker.member_vars["num_epochs_run"] = epoch
        assert TM.best_cascor_score_improved_this_epoch(tracker) is False

    assert tracker.member_vars["epoch_last_improved"] == 3 and stops == []
    assert all(values.best_score_improved_this_epoch[0] == 0 for values in idle)
    assert capsys.readouterr().out == (
        "Warning: no training batch has reached the candidates of layer fc1 in this p phase; is the "
        "layer in the training forward and backward pass? It does not hold the p phase open.\n")


# mean-best flag, live learning -> result, epoch_last_improved afterwards
MEAN_BEST = [(1, False, True, 7), (1, True, True, 3), (0, False, False, 3)]


@pytest.mark.parametrize("flag,live,result,last", MEAN_BEST)
def test_with_mean_best_the_series_flag_answers(pc, layers, capsys, flag, live, result, last):
    pc.set_doing_mean_best(1)
    pc.set_learn_dendrites_live(live)
    pc.set_verbose(True)
    pc.set_silent(True)
    GLM.lmr_tracker.member_vars["best_mean_score_improved_this_epoch"] = flag
    values_of(layers, 0, 0).prev_dendrite_candidate_correlation.fill_(0.5)

    assert TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker) is result

    assert GLM.lmr_tracker.member_vars["epoch_last_improved"] == last
    assert same_parameters(layers[0].dendrite_module.best_candidate_module[0],
                           layers[0].dendrite_module.candidate_module[0])
    out = capsys.readouterr().out
    assert "Individual epoch improved" not in out
    assert ("average epoch improved is 7\n" in out) == (last == 7)


def test_live_learning_keeps_candidates_but_leaves_the_epoch_to_the_recording_entry(pc, layers):
    pc.set_learn_dendrites_live(True)
    values_of(layers, 1, 0).prev_dendrite_candidate_correlation.fill_(0.5)

    assert TM.best_lmr_score_improved_this_epoch(GLM.lmr_tracker) is True
    assert GLM.lmr_tracker.member_vars["epoch_last_improved"] == 3
    assert same_parameters(layers[1].dendrite_module.best_candidate_module[0],
                           layers[1].dendrite_module.candidate_module[0])

    TM.check_best_lmr_score_improvement()
    assert GLM.lmr_tracker.member_vars["epoch_last_improved"] == 7


def test_the_summary_reports_the_moves_of_established_scores(pc, layers, capsys):
    scores = {  # (layer, candidate): (best score, best score at the epoch's start)
        (0, 0): ([0.3, 0.5], [0.2, 0.00005]),
        (0, 1): ([0.125, 0.1], [0.1, 0.1]),
        (1, 1): ([0.2, 0.0], [0.0, 0.0]),  # nothing established: skipped
    }
    for (layer, candidate), (best, start) in scores.items():
        values = values_of(layers, layer, candidate)
        values.best_score.copy_(torch.tensor(best))
        values.previous_best_score.copy_(values.best_score)
        values.epoch_start_best_score.copy_(torch.tensor(start))

    assert TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker) is False

    raw, pct, start_means = [], [], []
    for best, start in scores.values():
        best, start = torch.tensor(best), torch.tensor(start)
        valid = start.abs() >= 0.0001
        if valid.any():
            delta = best - start
            raw.append(delta[valid].mean().item())
            pct.append((delta.abs() / start.abs().clamp(min=1e-08) * 100.0)[valid].mean().item())
            start_means.append(start.abs()[valid].mean().item())
    assert len(raw) == 2
    assert capsys.readouterr().out == (
        "Nodes that improved their correlation score this epoch: 0\n"
        f"With average raw start score:     {sum(start_means) / 2:.6f}\n"
        f"With average raw score change:     {sum(raw) / 2:.6f}\n"
        f"and average percent score change: {sum(pct) / 2:.2f}%\n")

    pc.set_silent(True)
    TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker)
    assert capsys.readouterr().out == ""


def test_no_candidates_no_answer(pc, capsys):
    GLM.lmr_tracker.member_vars["mode"] = "p"
    assert TM.best_cascor_score_improved_this_epoch(GLM.lmr_tracker) is False
    assert capsys.readouterr().out == (
        "Nodes that improved their correlation score this epoch: 0\n"
        "No candidates with established scores (all below threshold) to compute statistics.\n")


def test_the_dispatch_runs_the_installed_test_by_keyword(pc, capsys, monkeypatch):
    asked = []

    def installed(*, tracker, first_call):
        asked.append((tracker, first_call))
        return answer

    monkeypatch.setattr(TM, "best_lmr_score_improved_this_epoch_fn", installed)
    tracker = GLM.lmr_tracker
    tracker.member_vars.update(num_epochs_run=12, epoch_last_improved=4)
    answer = 1
    assert TM.best_lmr_score_improved_this_epoch(tracker) == 1 and asked == [(tracker, True)]

    TM.check_best_lmr_score_improvement()  # verbose off: silent, but recorded
    assert asked[-1] == (tracker, False) and tracker.member_vars["epoch_last_improved"] == 12
    assert capsys.readouterr().out == ""

    pc.set_verbose(True)
    tracker.member_vars["num_epochs_run"] = 13
    TM.check_best_lmr_score_improvement()
    answer = 0
    TM.check_best_lmr_score_improvement()
    assert tracker.member_vars["epoch_last_improved"] == 13
    assert capsys.readouterr().out == (
        "best LMR score improved\n3 epoch improved is 13\nbest LMR score not improved\n")

    monkeypatch.setattr(TM, "best_lmr_score_improved_this_epoch_fn", lambda tracker: True)
    with pytest.raises(TypeError):
        TM.best_lmr_score_improved_this_epoch(tracker)


@pytest.fixture
def gd(monkeypatch):
    """Sets the gradient-descent accumulators (sum, count, best), restored afterwards."""
    def set_accumulators(total, count, best):
        monkeypatch.setattr(dendrite_ops, "_gd_epoch_loss_sum", total)
        monkeypatch.setattr(dendrite_ops, "_gd_epoch_loss_count", count)
        monkeypatch.setattr(dendrite_ops, "_gd_best_epoch_loss", best)
    return set_accumulators


def accumulators():
    return (dendrite_ops._gd_epoch_loss_sum, dendrite_ops._gd_epoch_loss_count,
            dendrite_ops._gd_best_epoch_loss)


# mode, (sum, count, best) -> result, accumulators afterwards, printed line
GD = [
    ("n", (3.0, 2, 0.0), False, (3.0, 2, 0.0), ""),
    ("p", (3.0, 0, 0.7), False, (3.0, 0, 0.7), ""),
    ("p", (3.0, 2, 0.0), True, (0.0, 0, 1.5), "GD dendrite loss improved: 0.000000 -> 1.500000\n"),
    ("p", (3.0, 2, 1.5), False, (0.0, 0, 1.5), "GD dendrite loss did not improve: 1.500000 (best 1.500000)\n"),
    ("p", (2.0, 2, 1.5), True, (0.0, 0, 1.0), "GD dendrite loss improved: 1.500000 -> 1.000000\n"),
    ("p", (0.0, 3, 1.5), True, (0.0, 0, 0.0), "GD dendrite loss improved: 1.500000 -> 0.000000\n"),
]


@pytest.mark.parametrize("mode,before,result,after,line", GD)
def test_gradient_descent_test_judges_the_mean_epoch_loss(pc, gd, capsys, mode, before, result, after, line):
    tracker = GLM.lmr_tracker
    tracker.member_vars.update(mode=mode, num_epochs_run=9, epoch_last_improved=2)
    gd(*before)

    assert TM.best_gd_score_improved_this_epoch(tracker) is result

    assert accumulators() == after
    assert tracker.member_vars["epoch_last_improved"] == (9 if result else 2)
    assert capsys.readouterr().out == line


def test_the_gradient_descent_test_can_be_installed_and_silenced(pc, gd, capsys, monkeypatch):
    pc.set_silent(True)
    GLM.lmr_tracker.member_vars.update(mode="p", num_epochs_run=4)
    monkeypatch.setattr(TM, "best_lmr_score_improved_this_epoch_fn", TM.best_gd_score_improved_this_epoch)
    gd(1.0, 1, 0.0)  # a mean of exactly 0.0 earlier reads as no best yet
    TM.check_best_lmr_score_improvement()
    assert accumulators() == (0.0, 0, 1.0) and capsys.readouterr().out == ""
    assert GLM.lmr_tracker.member_vars["epoch_last_improved"] == 4
