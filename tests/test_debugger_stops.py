"""Diagnostic stops in a run without a terminal (nohup, cron, a batch
scheduler, a pipe): the run goes on after one line saying the stop was
skipped, instead of dying or waiting for input. A terminal, a set
PYTHONBREAKPOINT and a replaced sys.breakpointhook keep their behaviour."""
import os
import pty
import subprocess
import sys

import pytest

SKIPPED = "Debugger stop skipped: standard input is not a terminal (PYTHONBREAKPOINT=pdb.set_trace stops anyway)"
# The line just before a stop.
STOPPED = ("A consistency check stopped in the debugger at the next line of your code (its explanation is "
           "above): c continues, and PYTHONBREAKPOINT=0 turns these stops off")
# Runs one diagnostic stop: a candidate output missing at step time.
SCRIPT = """
import sys
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops as D

def stop():
    print("own hook")

{setup}
D.check_dendrite_outs(MLM.CandidateValues("fc", 1, [-1, -1], [4]), 0)
print("went on")
"""
# Longer than any run that goes on; a run that waits for input takes it all.
TIMEOUT = 300


def run_stop(child_env, stdin, setup="", breakpoint=None):
    env = {name: value for name, value in child_env.items() if name != "PYTHONBREAKPOINT"}
    if breakpoint is not None:
        env["PYTHONBREAKPOINT"] = breakpoint
    return subprocess.run([sys.executable, "-c", SCRIPT.format(setup=setup)], stdin=stdin, env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)


@pytest.fixture(params=["/dev/null", "open pipe"])
def no_terminal(request):
    """Standard input that is not a terminal: /dev/null, or a pipe whose
    writer stays open and never writes."""
    if request.param == "/dev/null":
        yield subprocess.DEVNULL
        return
    read_end, write_end = os.pipe()
    yield read_end
    os.close(read_end)
    os.close(write_end)


# setup of the script, PYTHONBREAKPOINT -> the output before "went on"
CASES = {
    "default hook": ("", None, SKIPPED + "\n"),
    "PYTHONBREAKPOINT=0": ("", "0", ""),
    "PYTHONBREAKPOINT names a hook": ("", "__main__.stop", "own hook\n"),
    "hook replaced": ("sys.breakpointhook = stop", None, "own hook\n"),
}


@pytest.mark.parametrize("setup, breakpoint, stopped", CASES.values(), ids=CASES.keys())
def test_without_a_terminal_only_a_chosen_hook_runs(child_env, no_terminal, setup, breakpoint, stopped):
    result = run_stop(child_env, no_terminal, setup, breakpoint)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Dendrite does not have output Value for layer fc\n" + (
        "This can be caused by your model being in eval mode when you call loss.backwards()\n"
        + stopped + "went on\n")


def test_on_a_terminal_the_debugger_stops(child_env):
    main, terminal = pty.openpty()
    os.write(main, b"continue\n")
    try:
        result = run_stop(child_env, terminal)
    finally:
        os.close(terminal)
        os.close(main)
    assert result.returncode == 0, result.stderr
    assert "(Pdb) " in result.stdout and SKIPPED not in result.stdout
    assert result.stdout.endswith("went on\n")


# Two p phases of three epochs each in which a layer is still warming up: the
# epoch-end test warns at every epoch, and goes on calling host getters after
# its stop.
WARM_UP_SCRIPT = """
import torch
from lumora import globals_lumora as GLM, modules_lumora as MLM
from lumoraxt import train_monitor as TM

GLM.pc.set_silent(True)
tracker = GLM.lmr_tracker
layer = MLM.LMRNeuronModule(torch.nn.Linear(3, 2), "fc")
tracker.add_neuron_module(layer)
layer.dendrite_module.dendrite_values[0].initialized.fill_(5)
tracker.member_vars["mode"] = "p"
for phase in range(2):
    tracker.member_vars["switch_epochs"].append(phase)  # as the host records a switch
    for epoch in range(3):
        TM.best_cascor_score_improved_this_epoch(tracker)
        print("epoch over")
"""


def run_on_a_terminal(child_env, script, answers):
    """Runs `script` with standard input on a terminal that has `answers` typed."""
    main, terminal = pty.openpty()
    os.write(main, answers)
    env = {name: value for name, value in child_env.items() if name != "PYTHONBREAKPOINT"}
    try:
        return subprocess.run([sys.executable, "-c", script], stdin=terminal, env=env,
                              capture_output=True, text=True, timeout=TIMEOUT)
    finally:
        os.close(terminal)
        os.close(main)


def test_a_stop_lands_in_the_calling_script_once_per_cause_and_phase(child_env):
    result = run_on_a_terminal(child_env, WARM_UP_SCRIPT, b"continue\n" * 8)
    assert result.returncode == 0, result.stderr
    stop_line = WARM_UP_SCRIPT.splitlines().index('        print("epoch over")') + 1
    lines = result.stdout.splitlines()
    places = [(number, line) for number, line in enumerate(lines) if line.startswith(("> ", "--Call--"))]
    assert [line for _, line in places] == [f"> <string>({stop_line})<module>()"] * 2, result.stdout
    # Just before each stop, one line says what stopped and how to go on.
    assert [lines[number - 1] for number, _ in places] == [STOPPED] * 2
    assert result.stdout.count(STOPPED) == 2
    assert result.stdout.count("epoch over") == 6


def test_a_stop_reached_through_the_host_lands_in_the_users_script(child_env):
    """The default initial_correlation_batches (100) on a small data set: the
    first p epoch's end stops once, in the user's script after its end_epoch
    call, not in the host's end_epoch that called the add-on."""
    script = """
import torch
from torch import nn
from lumora import globals_lumora as GLM, utils_lumora as ULM

torch.manual_seed(0)
GLM.pc.set_silent(True)
model = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 2), nn.Tanh(), nn.Linear(2, 3)), ["0"])
tracker = GLM.lmr_tracker
tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
x, y = torch.rand(8, 2), torch.randint(3, (8,))
tracker.set_mode("p")
for epoch in range(3):
    tracker.start_epoch()
    tracker.optimizer.zero_grad()
    nn.functional.cross_entropy(model(x), y).backward()
    tracker.optimizer.step()
    tracker.end_epoch()
    print("epoch", epoch)
"""
    result = run_on_a_terminal(child_env, script, b"continue\n" * 4)
    assert result.returncode == 0, result.stderr
    stop_line = script.splitlines().index('    print("epoch", epoch)') + 1
    lines = result.stdout.splitlines()
    at = lines.index(f"> <string>({stop_line})<module>()")
    assert lines[at - 1] == STOPPED and result.stdout.count("> ") == 1
    assert result.stdout.count("(Pdb) ") == 1
    assert [line for line in lines if line.startswith(("epoch", "(Pdb) epoch"))] == [
        "(Pdb) epoch 0", "epoch 1", "epoch 2"]


def test_without_a_debugger_no_line_says_it_stopped(child_env):
    """PYTHONBREAKPOINT=0 on a terminal: the explanation only."""
    main, terminal = pty.openpty()
    try:
        result = run_stop(child_env, terminal, breakpoint="0")
    finally:
        os.close(terminal)
        os.close(main)
    assert result.returncode == 0, result.stderr
    assert STOPPED not in result.stdout and result.stdout.endswith("went on\n")
