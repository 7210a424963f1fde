import os
import sys

import pytest

# The source tree's packages, unless the path already holds them: the
# sanitizer run puts its own build of the add-on ahead of them.
PYTHON_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "python"))
if PYTHON_DIR not in map(os.path.realpath, sys.path):
    sys.path.insert(0, PYTHON_DIR)
# Tests never stop in the debugger.
os.environ.setdefault("PYTHONBREAKPOINT", "0")

from lumora import globals_lumora as GLM  # noqa: E402


@pytest.fixture(autouse=True)
def fresh_host():
    """Every test starts from a default host configuration and tracker."""
    saved = GLM.pc, GLM.lmr_tracker
    GLM.pc, GLM.lmr_tracker = GLM.LumoraConfig(), GLM.LmrTracker()
    yield GLM.pc
    GLM.pc, GLM.lmr_tracker = saved


def child_environment():
    """The environment for a child interpreter that imports the packages this
    run imports (the add-on may come from a build directory of its own)."""
    import lumoraxt

    dirs = [os.path.dirname(os.path.dirname(package.__file__)) for package in (lumoraxt, GLM)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(dirs))}


@pytest.fixture
def child_env():
    return child_environment()


@pytest.fixture(scope="session")
def session_child_env():
    """child_env for fixtures that outlive one test."""
    return child_environment()


@pytest.fixture
def pc(fresh_host):
    """The test's own host configuration."""
    return fresh_host
