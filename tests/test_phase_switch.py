"""Phase-switch tests: patience and the cap of a p phase, and p phases that
end in training loops with layers the training pass does not use."""
import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import train_monitor as TM


# mode, epochs run, last improvement, patience -> switch
PATIENCE = [
    ("p", 7, 5, 2, True),
    ("p", 6, 5, 2, False),
    ("p", 9, 5, 2, True),
    ("p", 5, 5, 0, True),
    ("n", 99, 0, 2, False),
]


@pytest.mark.parametrize("mode,epochs_run,last_improved,patience,switch", PATIENCE)
def test_patience_runs_out_after_p_epochs_to_switch(pc, mode, epochs_run, last_improved, patience, switch):
    pc.set_p_epochs_to_switch(patience)
    tracker = GLM.lmr_tracker
    tracker.member_vars.update(mode=mode, num_epochs_run=epochs_run, epoch_last_improved=last_improved)
    assert TM.history_switch(tracker=tracker) is switch


def test_n_mode_reads_no_counter(pc):
    pc.set_cap_at_n(True)
    GLM.lmr_tracker.member_vars = {"mode": "n", "switch_mode": pc.DOING_HISTORY}
    assert TM.history_switch(GLM.lmr_tracker) is False
    assert TM.check_cap_switch(GLM.lmr_tracker, 10 ** 6) is False


@pytest.mark.parametrize("count,capped", [(11, False), (12, True), (13, True)])
def test_the_cap_ends_a_p_phase_as_long_as_the_first_n_phase(pc, capsys, count, capped):
    pc.set_cap_at_n(True)
    tracker = GLM.lmr_tracker
    tracker.member_vars.update(mode="p", switch_mode=pc.DOING_HISTORY, switch_epochs=[12, 30])

    assert TM.check_cap_switch(tracker, this_count=count) is capped

    assert capsys.readouterr().out == ("cap_at_n is True\n" if capped else "")
    pc.set_silent(True)
    assert TM.check_cap_switch(tracker, count) is capped
    assert capsys.readouterr().out == ""


def test_the_cap_reads_nothing_more_once_a_condition_fails(pc, monkeypatch):
    tracker = GLM.lmr_tracker
    tracker.member_vars.update(mode="p", switch_mode=pc.DOING_HISTORY + 1, switch_epochs=[])

    def unexpected():
        raise AssertionError("getter called")

    monkeypatch.setattr(pc, "get_cap_at_n", unexpected)
    assert TM.check_cap_switch(tracker, 5) is False  # another switching policy
    monkeypatch.undo()
    tracker.member_vars["switch_mode"] = pc.DOING_HISTORY
    assert TM.check_cap_switch(tracker, 5) is False  # cap_at_n off: switch_epochs not read


class TwoHeads(nn.Module):
    """A head used only in evaluation: the training pass never reaches it."""

    def __init__(self):
        super().__init__()
        self.body, self.head, self.eval_head = nn.Linear(2, 3), nn.Linear(3, 1), nn.Linear(3, 1)

    def forward(self, x):
        return self.head(torch.tanh(self.body(x)))


def p_phase_epochs(model, limit=20):
    """Runs p epochs of an ordinary loop until the phase ends; their number."""
    tracker = GLM.lmr_tracker
    x = torch.randn(32, 2)
    y = x[:, :1] * x[:, 1:]
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    tracker.set_mode("p")
    for epoch in range(1, limit + 1):
        tracker.start_epoch()
        for start in range(0, len(x), 8):
            optimizer = tracker.optimizer
            optimizer.zero_grad()
            nn.functional.mse_loss(model(x[start:start + 8]), y[start:start + 8]).backward()
            optimizer.step()
        if tracker.end_epoch():
            return epoch
    raise AssertionError(f"the p phase did not end in {limit} epochs")


@pytest.fixture
def quick(pc):
    torch.manual_seed(0)
    pc.set_initial_correlation_batches(2)
    pc.set_p_epochs_to_switch(2)
    pc.set_silent(True)
    return pc


def test_a_layer_the_training_pass_never_reaches_lets_the_phase_end(quick, capsys):
    model = ULM.lumorize_model(TwoHeads(), ["body", "eval_head"])
    p_phase_epochs(model)
    assert capsys.readouterr().out.count("no training batch has reached the candidates of layer eval_head") == 1


def test_wrapping_a_new_model_starts_a_new_run(quick, capsys):
    first_tracker = GLM.lmr_tracker
    first = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 1)), ["0"])
    assert GLM.lmr_tracker is first_tracker

    second = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 1)), ["0"])
    ULM.lumorize_model(second, ["2"])  # more layers of the same model: the same run

    assert GLM.lmr_tracker is not first_tracker
    assert GLM.lmr_tracker.neuron_module_vector == [second[0], second[2]]
    assert first_tracker.neuron_module_vector == [first[0]]
    p_phase_epochs(second)
    assert "no training batch" not in capsys.readouterr().out


def test_the_tracker_refuses_an_epoch_end_without_its_start_and_an_unknown_mode(quick):
    tracker = GLM.lmr_tracker
    ULM.lumorize_model(nn.Sequential(nn.Linear(2, 1)), ["0"])
    tracker.start_epoch()
    tracker.end_epoch()
    with pytest.raises(RuntimeError, match=r"end_epoch\(\) was called without start_epoch\(\)"):
        tracker.end_epoch()
    assert tracker.member_vars["num_epochs_run"] == 1

    before = dict(tracker.member_vars, switch_epochs=list(tracker.member_vars["switch_epochs"]))
    for mode in ["P", "", None]:
        with pytest.raises(ValueError, match="the mode must be 'n' or 'p', got " + repr(mode)):
            tracker.set_mode(mode)
    assert tracker.member_vars == before
