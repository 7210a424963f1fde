"""Phase-switch tests: patience and the cap of a p phase."""
import pytest

from lumora import globals_lumora as GLM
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
