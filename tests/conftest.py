import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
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


@pytest.fixture
def pc(fresh_host):
    """The test's own host configuration."""
    return fresh_host
