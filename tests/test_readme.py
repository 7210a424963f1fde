"""Every code block of the README runs as written: the shell commands are
make targets, the loading recipe runs in test_life_cycle.py against a
checkpoint of its own, and every other block runs, in the order the README
gives them, as one script in a fresh interpreter, as a reader would run
them."""
import os
import re
import subprocess
import sys

from readme_blocks import code_blocks

# The fresh-process loading recipe (test_life_cycle.py), the recipe across
# processes (test_across_ranks.py).
RUN_ELSEWHERE = ["def dendrite_counts(", "mp.spawn(train"]


def is_shell(block):
    return all(line.startswith("make ") for line in block.splitlines())


def test_every_block_is_a_make_command_or_python_run_by_a_test():
    blocks = code_blocks()
    python = [block for block in blocks if not is_shell(block)]
    for block in python:
        compile(block, "README.md", "exec")
    assert all(sum(marker in block for block in python) == 1 for marker in RUN_ELSEWHERE)
    assert len(python) > 6


def test_the_guide_and_every_other_python_block_run_in_order(tmp_path, child_env):
    blocks = [block for block in code_blocks()
              if not is_shell(block) and not any(marker in block for marker in RUN_ELSEWHERE)]
    # As a reader runs it: no terminal, and the debugger stops left as they are.
    env = {name: value for name, value in child_env.items() if name != "PYTHONBREAKPOINT"}
    result = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=tmp_path, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    # The loop grows three dendrites, one p phase each, and says so, and
    # nothing else is printed: no warning, no skipped debugger stop.
    installed = [int(re.fullmatch(r"epoch (\d+): dendrite (\d) installed", line)[2]) for line in lines[:3]]
    assert installed == [1, 2, 3]
    summary = re.fullmatch(r"3 dendrites, held-out accuracy (0\.\d+)", lines[3])
    assert summary and float(summary[1]) > 0.9
    assert lines[4:] == ["True"] and result.stderr == ""
    assert (tmp_path / "checkpoints" / "run1_lmr.pt").exists() and (tmp_path / "run1_state.pt").exists()
