"""Per-neuron best scores of a candidate and the acceptance of improvements."""
import pytest
import torch

from lumoraxt import dendrite_ops as DXT
from lumora.modules_lumora import CandidateValues


def scored(correlation, best, previous=None, initialized=5):
    """A values object whose running covariance is `correlation`."""
    values = CandidateValues("conv1", 1, [-1, -1], [len(correlation)], torch.float64)
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor(correlation, dtype=torch.float64))
    values.best_score.copy_(torch.tensor(best, dtype=torch.float64))
    values.previous_best_score.copy_(torch.tensor(best if previous is None else previous,
                                                  dtype=torch.float64))
    values.initialized.fill_(initialized)
    return values


# new score, old score -> beaten (both margins, 0.1 relative and 0.0001 absolute, on one neuron)
BEATS = [
    ([0.34], [0.30], True),
    ([0.32], [0.30], False),        # 0.288 is not above 0.30
    ([0.30005], [0.3], False),
    ([0.5], [0.5], False),          # a tie
    ([0.00005, 0.52], [0.0, 0.5], False),  # each neuron passes only one margin
    ([0.0002, 0.5], [0.0, 0.5], True),
]


@pytest.mark.parametrize("new,old,expected", BEATS)
def test_a_score_beats_the_old_one_by_both_margins_on_one_neuron(pc, new, old, expected):
    beaten = DXT.dendrite_score_beats_current_best(torch.tensor(new), torch.tensor(old))
    assert isinstance(beaten, torch.Tensor) and beaten.dim() == 0 and bool(beaten) is expected


def test_new_best_counts_magnitudes_and_not_ties(pc):
    values = scored([-0.5, 0.3, 0.1], best=[0.3, 0.3, 0.2])

    best, indices = DXT.new_best(values)

    assert best.tolist() == [0.5, 0.3, 0.2] and indices.tolist() == [1, 0, 0]
    assert indices.dtype == torch.int64
    assert values.prev_dendrite_candidate_correlation.tolist() == [-0.5, 0.3, 0.1]


def test_small_rises_add_up_until_both_margins_pass(pc):
    values = scored([0.32], best=[0.30])

    assert DXT.check_new_best_score(values) is None
    assert values.best_score.tolist() == [0.32] and values.previous_best_score.tolist() == [0.30]
    assert values.nodes_improved_any.tolist() == [1]
    assert values.best_score_improved_this_epoch.item() == 0
    assert values.nodes_best_improved_this_epoch.tolist() == [0]

    values.prev_dendrite_candidate_correlation.fill_(-0.34)
    values.prev_dendrite_candidate_pearson.fill_(-0.7)
    DXT.check_new_best_score(values)
    assert values.previous_best_score.tolist() == [0.34] == values.best_score.tolist()
    assert values.best_score_improved_this_epoch.item() == 1
    assert values.indexes_of_best.tolist() == [1] and values.nodes_best_improved_this_epoch.tolist() == [1]
    assert values.nodes_improved_any.tolist() == [2] and values.best_pearson_correlation.tolist() == [0.7]


def test_a_tie_changes_no_counter(pc):
    values = scored([0.3, -0.2], best=[0.3, 0.2], previous=[0.1, 0.1])

    DXT.check_new_best_score(values)  # accepted: 0.3 beats 0.1

    assert values.nodes_improved_any.tolist() == [0, 0] and values.indexes_of_best.tolist() == [0, 0]
    assert values.best_score_improved_this_epoch.item() == 1


def test_before_any_averaged_batch_every_call_accepts(pc):
    values = scored([0.1], best=[0.3], initialized=0)

    DXT.check_new_best_score(values)

    assert values.best_score_improved_this_epoch.item() == 1
    assert values.indexes_of_best.tolist() == [0] and values.nodes_best_improved_this_epoch.tolist() == [0]
    assert values.nodes_improved_any.tolist() == [0]


def test_only_the_first_acceptance_after_the_flag_was_cleared_is_reported(pc, capsys):
    pc.set_verbose(True)
    values = scored([0.1, -0.34], best=[0.1, 0.30])  # reported: the neuron that moved most

    DXT.check_new_best_score(values)
    values.prev_dendrite_candidate_correlation.fill_(0.5)
    DXT.check_new_best_score(values)

    assert capsys.readouterr().out == (
        "Score from 0.3000000000000000 to 0.3400000000000000 for conv1 with initialized 5\n")
    assert values.previous_best_score.tolist() == [0.5, 0.5]


def test_a_gpu_timeout_is_retried_on_the_cpu(pc, capsys, monkeypatch):
    calls = []

    def threshold():
        calls.append(True)
        if len(calls) == 1:
            raise RuntimeError("CUDA error: the Launch Timed Out and was terminated")
        return 0.1

    monkeypatch.setattr(pc, "get_lmr_improvement_threshold", threshold)

    beaten = DXT.dendrite_score_beats_current_best(torch.tensor([0.34]), torch.tensor([0.30]))

    assert beaten is True and len(calls) == 2
    assert capsys.readouterr().out == (
        "Warning: GPU timeout detected in dendrite_score_beats_current_best, "
        "falling back to CPU-synchronized check\n")


def test_other_runtime_errors_are_raised_again(pc, monkeypatch):
    error = RuntimeError("device-side assert triggered")

    def threshold():
        raise error

    monkeypatch.setattr(pc, "get_lmr_improvement_threshold", threshold)

    with pytest.raises(RuntimeError) as raised:
        DXT.dendrite_score_beats_current_best(torch.tensor([0.34]), torch.tensor([0.30]))
    assert raised.value is error
