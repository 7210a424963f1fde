"""docs/settings.md lists every setting the host's configuration answers,
the add-on's first, with its default as Python writes it, who reads it and a
setter call that works: a setting added, renamed or given another default
without its row fails here."""
import ast
import glob
import os
import re

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumoraxt import settings

ROOT = os.path.join(os.path.dirname(__file__), "..")
ADDON = list(settings._TYPES)
HOST = [name for name in GLM.LumoraConfig.__dict__ if name.startswith("get_")]
HOST = [name[len("get_"):] for name in HOST if name[len("get_"):] not in settings._TYPES]


def table():
    """The rows of the page's table: name -> (default, what, read by, set with)."""
    with open(os.path.join(ROOT, "docs", "settings.md")) as page:
        lines = [line for line in page.read().splitlines() if line.startswith("| `")]
    rows = [[cell.strip() for cell in line.strip("|").split(" | ")] for line in lines]
    assert all(len(row) == 5 for row in rows), [row for row in rows if len(row) != 5]
    return [(row[0].strip("`"), row[1:]) for row in rows]


def read_in(folder, pattern):
    """The names that `pattern` (a regular expression with one group) finds
    in the files of `folder` of the checkout."""
    found = set()
    for path in glob.glob(os.path.join(ROOT, folder, "**", "*.*"), recursive=True):
        if path.endswith((".cpp", ".h", ".py")):
            with open(path) as source:
                found.update(re.findall(pattern, source.read()))
    return found


READ_BY_ADDON = read_in("src", r'setting(?:_flag)?\("(\w+)"\)')
READ_BY_HOST = read_in(os.path.join("python", "lumora"), r"get_(\w+)\(\)")


def shown(value):
    """A default as Python writes it; a function by its module's name."""
    if callable(value) and hasattr(value, "__name__"):
        return f"{value.__module__}.{value.__name__}"
    return repr(value)


def test_every_setting_has_one_row_the_addons_first():
    names = [name for name, _ in table()]
    assert sorted(names) == sorted(ADDON + HOST)
    assert len(set(names)) == len(names)
    # The page says that the host's settings follow the add-on's, from `verbose` on.
    assert names[len(ADDON)] == "verbose" and set(names[:len(ADDON)]) == set(ADDON)


@pytest.mark.parametrize("name, cells", table(), ids=[name for name, _ in table()])
def test_each_row_gives_the_default_who_reads_it_and_a_setter_that_works(name, cells):
    default, what, read_by, set_with = cells
    assert default == f"`{shown(getattr(GLM.LumoraConfig(), f'get_{name}')())}`"
    assert what
    addon_reads = name in READ_BY_ADDON
    host_reads = name in READ_BY_HOST or not addon_reads  # nothing here reads the host's own three
    assert read_by == {(True, False): "add-on", (False, True): "host", (True, True): "add-on and host"}[
        addon_reads, host_reads]
    call = ast.parse(set_with.strip("`"), mode="eval").body
    assert ast.unparse(call.func) == f"GLM.pc.set_{name}" and len(call.args) == 1 and not call.keywords
    value = eval(ast.unparse(call.args[0]), {"torch": torch, "nn": nn})
    pc = GLM.LumoraConfig()
    getattr(pc, f"set_{name}")(value)
    assert getattr(pc, f"get_{name}")() == value != getattr(GLM.LumoraConfig(), f"get_{name}")()


def test_the_readme_links_the_table_and_names_only_settings_it_lists():
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    assert "(docs/settings.md)" in text
    listed = {name for name, _ in table()}
    assert set(re.findall(r"GLM\.pc\.set_(\w+)", text)) <= listed
