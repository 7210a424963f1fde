"""Every code block of the README and of the pages under docs/ runs as its
text says: the shell commands are make targets or run a script with the
package on the path; the recipe across processes runs in test_across_ranks.py;
every other block runs, in the order its file gives
them, in one script with the blocks before it, or in a fresh process where
its text says so, as a reader would run them."""
import fnmatch
import os
import re
import shlex
import subprocess
import sys

import pytest

from readme_blocks import DOCUMENTS, ROOT, blocks_with_leads, is_shell, processes, says_fresh_process

# The recipe across processes, a script of its own (test_across_ranks.py).
RUN_ELSEWHERE = ["mp.spawn(train"]
PAGES = [name for name in DOCUMENTS if name != "README.md"]


def not_ignored(folder):
    """The files and folders in `folder` that the checkout's .gitignore would
    not keep out of a commit, were they written in the checkout's folder."""
    with open(os.path.join(ROOT, ".gitignore")) as ignore:
        patterns = [line.strip().strip("/") for line in ignore if line.strip() and not line.startswith("#")]
    return [entry for entry in sorted(os.listdir(folder))
            if not any(fnmatch.fnmatch(entry, pattern) for pattern in patterns)]


def run_in_order(name, tmp_path, env):
    """Runs the file's blocks as `processes` groups them, in one folder; the
    standard output of each process. What they write there, run from the
    checkout's folder, stays out of its commits."""
    outputs = []
    for script in processes(name, RUN_ELSEWHERE):
        result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        assert result.returncode == 0 and result.stderr == "", f"{name}:\n{script}\n{result.stdout}{result.stderr}"
        outputs.append(result.stdout.splitlines())
    assert not_ignored(tmp_path) == [], name
    return outputs


@pytest.fixture
def reader_env(child_env):
    # As a reader runs a block: no terminal, and the debugger stops left as they are.
    return {name: value for name, value in child_env.items() if name != "PYTHONBREAKPOINT"}


@pytest.mark.parametrize("name", DOCUMENTS)
def test_every_block_is_a_command_or_python_run_by_a_test(name):
    blocks = [block for _, block in blocks_with_leads(name)]
    for block in blocks:
        if not is_shell(block):
            compile(block, name, "exec")
    targets = re.findall(r"^([\w-]+):", open(os.path.join(ROOT, "Makefile")).read(), re.M)
    for block in filter(is_shell, blocks):
        for line in block.splitlines():
            if line.startswith("make "):
                assert line.split()[1] in targets, line


def test_each_recipe_run_elsewhere_is_in_the_documents_once():
    python = [block for name in DOCUMENTS for _, block in blocks_with_leads(name) if not is_shell(block)]
    assert all(sum(marker in block for block in python) == 1 for marker in RUN_ELSEWHERE)


@pytest.mark.parametrize("name", PAGES)
def test_every_page_says_its_blocks_start_in_a_fresh_process(name):
    python = [lead for lead, block in blocks_with_leads(name)
              if not is_shell(block) and not any(marker in block for marker in RUN_ELSEWHERE)]
    assert not python or says_fresh_process(python[0])


def test_a_script_of_ones_own_runs_as_the_readme_says(child_env):
    """The command runs from the checkout's folder; the package is the one
    this run tests (the sanitizer run builds its own)."""
    commands = [line for block in filter(is_shell, [b for _, b in blocks_with_leads("README.md")])
                for line in block.splitlines() if line.startswith("PYTHONPATH=")]
    assert commands
    for command in commands:
        words = shlex.split(command.split("#")[0])
        assert words[0] == "PYTHONPATH=python" and words[1] == "/usr/bin/python3"
        result = subprocess.run([sys.executable, *words[2:]], cwd=ROOT, env=child_env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0 and result.stderr == "", result.stderr


def test_the_guide_grows_saves_and_resumes_as_the_readme_says(tmp_path, reader_env):
    guide, loaded, resumed = run_in_order("README.md", tmp_path, reader_env)
    # The loop grows three dendrites, one p phase each, and says so; step 4
    # prints the parameter count; nothing else is printed: no warning, no
    # skipped debugger stop.
    installed = [int(re.fullmatch(r"epoch (\d+): dendrite (\d) installed", line)[2]) for line in guide[:3]]
    assert installed == [1, 2, 3]
    summary = re.fullmatch(r"3 dendrites, held-out accuracy (0\.\d+)", guide[3])
    assert summary and float(summary[1]) > 0.9
    assert len(guide) == 5 and int(guide[4]) > 0
    assert (tmp_path / "checkpoints" / "run1_lmr.pt").exists()
    # Loaded in a fresh process, the network has the parameters of the one
    # saved; the run resumes with its dendrites.
    assert loaded == [guide[4]]
    assert resumed == ["3 dendrites restored"]


@pytest.mark.parametrize("name", [name for name in PAGES if processes(name)])
def test_every_page_runs_as_its_text_says(name, tmp_path, reader_env):
    run_in_order(name, tmp_path, reader_env)
