"""The package installed without its host library."""
import os
import shutil
import subprocess
import sys

import lumora
import lumoraxt

# The packages as this run imports them (the add-on may come from a build
# directory of its own).
PACKAGE_DIRS = {package.__name__: os.path.dirname(package.__file__) for package in (lumora, lumoraxt)}
HOST_USERS = ["dendrite_ops", "train_monitor", "segment_net", "restorer", "net_tools"]
SCRIPT = """
import importlib
for name in ["settings"] + {modules!r}:
    try:
        importlib.import_module("lumoraxt." + name)
        print(name, "imported")
    except ImportError as error:
        print(type(error).__name__ + ":", error)
"""


def copy_packages(tmp_path, *packages):
    for package in packages:
        shutil.copytree(PACKAGE_DIRS[package], tmp_path / package,
                        ignore=shutil.ignore_patterns("__pycache__"))


def import_each(tmp_path, modules=HOST_USERS):
    """Imports each module in a fresh interpreter that sees only what is in ``tmp_path``."""
    result = subprocess.run([sys.executable, "-c", SCRIPT.format(modules=modules)], cwd=tmp_path,
                            env={**os.environ, "PYTHONPATH": str(tmp_path)}, capture_output=True,
                            text=True, check=True)
    return result.stdout.splitlines()


def test_without_the_host_every_module_that_needs_it_names_it(tmp_path):
    copy_packages(tmp_path, "lumoraxt")
    assert import_each(tmp_path) == ["settings imported"] + [
        f"ImportError: lumoraxt.{name} needs the host library module 'lumora.globals_lumora', "
        "which could not be imported: No module named 'lumora'" for name in HOST_USERS]


def test_a_missing_host_module_is_named(tmp_path):
    copy_packages(tmp_path, "lumoraxt", "lumora")
    os.remove(tmp_path / "lumora" / "modules_lumora.py")
    assert import_each(tmp_path, modules=["dendrite_ops"])[1] == (
        "ImportError: lumoraxt.dendrite_ops needs the host library module 'lumora.modules_lumora', "
        "which could not be imported: No module named 'lumora.modules_lumora'")
