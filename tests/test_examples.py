import os
import subprocess
import sys

from lumoraxt import settings

ROOT = os.path.join(os.path.dirname(__file__), "..")


def test_show_settings_prints_the_addon_settings_then_the_hosts(child_env):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "show_settings.py")],
                            env=child_env, capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    host = lines.index("host settings:")
    assert lines[0] == "add-on settings:" and host == 1 + len(settings._TYPES)
    assert [line.split()[0] for line in lines[1:host]] == list(settings._TYPES)
    assert lines[1].split() == ["debugging_memory_leak", "bool", "True"]
    host_settings = {line.split()[0]: line.split()[1] for line in lines[host + 1:]}
    assert host_settings["global_candidates"] == "1"
    assert host_settings["lmr_forward_function"] == "torch.sigmoid"
