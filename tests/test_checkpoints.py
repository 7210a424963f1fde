"""Checkpoints of whole networks: each of the three forms round-trips a network
that grew dendrites; the rank gate, folders, the shared-memory fallback, the
safetensors probe and the warnings filter around a pickle load."""
import errno
import os
import pickle
import subprocess
import sys
import types
import warnings

import pytest
import torch
from torch import nn

from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM
from lumoraxt import net_tools
from lumoraxt import restorer as CL

import checkpoint_child
from grown_networks import Holder, grown

# Settings at save time: (using_safe_tensors, weight_tying_experimental).
FORMS = {
    "pickle": (False, False),
    "pickle, weight tying on": (False, True),
    "safetensors": (True, False),
    "weight tying": (True, True),
}
FALLBACK_LINE = ("Detected shared-memory tensors while saving _lmr checkpoint; "
                 "falling back to weight-tying-aware save.")
IGNORE_ALL = ("ignore", None, Warning, None, 0)


def configure(pc, safe, tying):
    pc.set_using_safe_tensors(safe)
    pc.set_weight_tying_experimental(tying)


def zeroed(net):
    with torch.no_grad():
        for tensor in net.state_dict().values():
            tensor.zero_()
    return net


def outputs(net, x):
    with torch.no_grad():
        return net(x)


def tied_net():
    """One weight registered under two names, and a tracker_string as the host sets it."""
    net = nn.Sequential(nn.Embedding(10, 4), nn.Linear(4, 10))
    net[1].weight = net[0].weight
    net.tracker_string = "{}"
    return net


def plain_net():
    net = nn.Sequential(nn.Linear(3, 4))
    net.tracker_string = "{}"
    return net


# --- the three forms ---

@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("load_tying", [False, True], ids=["read with tying off", "read with tying on"])
def test_each_form_round_trips_a_network_with_dendrites(kind, form, load_tying, pc, tmp_path):
    """Read with the weight-tying setting off, a weight-tying file is found by
    its metadata; read with it on, any safetensors file goes to the host's loader."""
    torch.manual_seed(0)
    net, x = grown(kind, processors=True)
    trained = outputs(net, x)
    tracker_string = net.tracker_string
    configure(pc, *FORMS[form])
    assert net_tools.xt_save_net(net, str(tmp_path), "grown") is None
    # The caller's network is unchanged.
    assert sum(type(m) is MLM.LMRNeuronModule for m in net.modules()) == 2
    assert net.tracker_string == tracker_string and torch.equal(outputs(net, x), trained)

    pc.set_weight_tying_experimental(load_tying)
    # Every tensor zeroed, the cascade module's shape buffers included.
    target = zeroed(net_tools.clean_net(ULM.deep_copy_lmr(net)))
    assert net_tools.load_net(target, str(tmp_path), "grown_lmr") is target
    assert torch.equal(outputs(target, x), trained)


@pytest.mark.parametrize("form", FORMS)
def test_the_file_holds_the_runnable_form(form, pc, tmp_path):
    torch.manual_seed(0)
    net, x = grown("linear", processors=True)
    configure(pc, *FORMS[form])
    net_tools.xt_save_net(net, str(tmp_path), "grown")
    path = str(tmp_path / "grown_lmr.pt")
    expected_keys = set(net_tools.clean_net(ULM.deep_copy_lmr(net)).state_dict())
    if not FORMS[form][0]:
        saved = torch.load(path)
        assert not hasattr(saved, "tracker_string")
        assert sum(type(m) is CL.LMRModulePyThread for m in saved.modules()) == 2
        assert torch.equal(outputs(saved, x), outputs(net, x))  # processors and all
        return
    with net_tools.safe_open(path, framework="pt") as f:
        keys, metadata = set(f.keys()), f.metadata()
    # The cascade weights travel in the state dictionary.
    assert {"0.skip_weights", "2.skip_weights"} <= keys
    if FORMS[form][1]:
        assert "weight_tying" in metadata and keys <= expected_keys
    else:
        assert metadata is None and keys == expected_keys


def test_non_contiguous_parameters_are_saved(pc, tmp_path):
    net = plain_net()
    net[0].weight = nn.Parameter(torch.randn(3, 4).t())
    net_tools.xt_save_net(net, str(tmp_path), "plain")
    target = zeroed(nn.Sequential(nn.Linear(3, 4)))
    net_tools.load_net(target, str(tmp_path), "plain_lmr")
    assert torch.equal(target[0].weight, net[0].weight)


@pytest.mark.parametrize("form", FORMS)
def test_the_reader_does_not_add_the_suffix(form, pc, tmp_path):
    """The error says which file exists and how to read it."""
    configure(pc, *FORMS[form])
    net_tools.xt_save_net(plain_net(), str(tmp_path), "plain")
    with pytest.raises(FileNotFoundError) as raised:
        net_tools.load_net(plain_net(), str(tmp_path), "plain")
    assert str(raised.value) == (
        f"[Errno 2] No such file or directory: '{tmp_path}/plain.pt'; '{tmp_path}/plain_lmr.pt' exists, the file "
        f"xt_save_net(net, '{tmp_path}', 'plain') writes: load it with load_net(net, '{tmp_path}', 'plain_lmr')")
    assert isinstance(raised.value.__cause__, FileNotFoundError)
    (tmp_path / "plain_lmr.pt").unlink()
    with pytest.raises(FileNotFoundError) as raised:
        net_tools.load_net(plain_net(), str(tmp_path), "plain")
    assert str(raised.value).endswith(f"'{tmp_path}/plain.pt'; the folder '{tmp_path}' holds no checkpoint "
                                      "(no file whose name ends in '.pt')")


# What the folder saved into holds besides the checkpoints "first_lmr" and
# "second_lmr", and the folder given, relative to it -> the end of the
# error's message for a name that is not there.
HOLDS = "the folder '{folder}' holds "
MISSES = {
    "two checkpoints": ([], ".", HOLDS + "2 checkpoints, by the names load_net takes: 'first_lmr', 'second_lmr'"),
    "other files are not checkpoints": (["notes.txt", "old.pt/"], ".", HOLDS + "2 checkpoints, by the names "
                                        "load_net takes: 'first_lmr', 'second_lmr'"),
    "twelve checkpoints": ([f"run{k:02}.pt" for k in range(10)], ".",
                           HOLDS + "12 checkpoints, by the names load_net takes: 'first_lmr', 'run00', 'run01', "
                           "'run02', 'run03', 'run04', 'run05', 'run06', 'run07', 'run08' and 2 more"),
    "no folder": ([], "missing", "the folder '{folder}' does not exist"),
    "no folder above it": ([], "missing/deeper", "the folder '{folder}' does not exist"),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("others, given, told", MISSES.values(), ids=MISSES)
def test_a_name_not_there_is_told_what_the_folder_holds(form, others, given, told, pc, tmp_path):
    configure(pc, *FORMS[form])
    for name in ("second", "first"):
        net_tools.xt_save_net(plain_net(), str(tmp_path), name)
    for other in others:
        (tmp_path / other.rstrip("/")).mkdir() if other.endswith("/") else (tmp_path / other).write_text("")
    folder = os.path.normpath(tmp_path / given)
    with pytest.raises(FileNotFoundError) as raised:
        net_tools.load_net(plain_net(), folder, "third_lmr")
    assert str(raised.value) == (f"[Errno 2] No such file or directory: '{folder}/third_lmr.pt'; "
                                 + told.format(folder=folder))
    assert isinstance(raised.value.__cause__, FileNotFoundError)


def test_a_relative_folder_not_there_is_told_where_it_was_looked_for(pc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as raised:
        net_tools.load_net(plain_net(), "checkpoints", "run1_lmr")
    assert str(raised.value) == ("[Errno 2] No such file or directory: 'checkpoints/run1_lmr.pt'; the folder "
                                 f"'checkpoints' does not exist (looked for from the working folder '{tmp_path}')")


# (folder, name) given, relative to the folder saved into -> the error, the
# path looked for, what is wrong, and the call the error gives.
MISGIVEN = {
    "name with .pt": ("", "plain_lmr.pt", FileNotFoundError, "plain_lmr.pt.pt", "its name ends in '.pt'",
                      ("", "plain_lmr")),
    "name with .pt, without _lmr": ("", "plain.pt", FileNotFoundError, "plain.pt.pt", "its name ends in '.pt'",
                                    ("", "plain_lmr")),
    "the file as the folder": ("plain_lmr.pt", "", NotADirectoryError, "plain_lmr.pt/.pt",
                               "its folder is a file", ("", "plain_lmr")),
    "the file as the folder, and a name": ("plain_lmr.pt", "plain_lmr", NotADirectoryError,
                                           "plain_lmr.pt/plain_lmr.pt", "its folder is a file", ("", "plain_lmr")),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("folder, name, error, looked_for, fault, call", MISGIVEN.values(), ids=MISGIVEN)
def test_a_name_with_pt_or_a_file_as_the_folder_is_told_the_call_that_loads(form, folder, name, error, looked_for,
                                                                          fault, call, pc, tmp_path):
    configure(pc, *FORMS[form])
    saved = plain_net()
    net_tools.xt_save_net(saved, str(tmp_path), "plain")
    given, meant = (str(tmp_path / folder), name), (str(tmp_path / call[0]), call[1])
    with pytest.raises(error) as raised:
        net_tools.load_net(plain_net(), *given)
    assert str(raised.value) == (
        f"[Errno {raised.value.errno}] {os.strerror(raised.value.errno)}: '{tmp_path}/{looked_for}', which "
        f"load_net(net, {given[0]!r}, {given[1]!r}) looked for: {fault}, and load_net takes a folder and a name "
        f"without '.pt' and reads folder + '/' + name + '.pt'. Load '{tmp_path}/plain_lmr.pt' with "
        f"load_net(net, {meant[0]!r}, {meant[1]!r})")
    assert isinstance(raised.value.__cause__, error)
    target = zeroed(plain_net())
    net_tools.load_net(target, *meant)  # the call the error gives loads the checkpoint
    assert torch.equal(target[0].weight, saved[0].weight)


def test_a_name_with_pt_whose_checkpoint_is_missing_too_is_told_so(pc, tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        net_tools.load_net(plain_net(), str(tmp_path), "plain.pt")
    assert str(raised.value).endswith(
        f"load_net(net, '{tmp_path}', 'plain') would read '{tmp_path}/plain.pt', which does not exist either")


def wrapped_net(dendrites, width=3):
    """Two wrapped layers, the first with `dendrites` dendrites installed."""
    net = ULM.lumorize_model(nn.Sequential(nn.Linear(2, width), nn.Tanh(), nn.Linear(width, 1)), ["0", "2"])
    for _ in range(dendrites):
        net[0].install_best_dendrite()
    return net


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target, counts", [
    (lambda: net_tools.clean_net(wrapped_net(1)), ['"0": 2 in the checkpoint, 1 in the network',
                                                   '"2": 0 in the checkpoint, 0 in the network']),
    (lambda: nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 1)),
     ['"0": 2 in the checkpoint, no cascade module in the network',
      '"2": 0 in the checkpoint, no cascade module in the network']),
    (lambda: net_tools.clean_net(wrapped_net(2, width=4)), None),
], ids=["fewer dendrites", "never wrapped", "same dendrites, other widths"])
def test_a_network_of_other_dendrites_is_told_the_counts(form, target, counts, pc, tmp_path):
    configure(pc, *FORMS[form])
    net_tools.xt_save_net(wrapped_net(2), str(tmp_path), "run1")
    with pytest.raises(RuntimeError) as raised:
        net_tools.load_net(target(), str(tmp_path), "run1_lmr")
    if counts is None:  # the host's error, as it is
        assert raised.value.__cause__ is None and "Dendrites" not in str(raised.value)
        return
    host_error = raised.value.__cause__
    assert isinstance(host_error, RuntimeError)
    assert str(raised.value) == "\n".join([
        str(host_error),
        f"The network's dendrites differ from those of '{tmp_path}/run1_lmr.pt'. Dendrites per wrapped layer:",
        *(f"  layer {line}" for line in counts),
        "load_net fills a network of the saved structure: wrap the same layers, install as many dendrites in each "
        "and clean it (clean_net). The README's user's guide shows how, from the checkpoint alone, in step 5, "
        '"Load in a fresh process".'])


@pytest.mark.parametrize("form", ["pickle", "safetensors", "weight tying"])
def test_two_saves_of_one_network_are_byte_identical(form, pc, tmp_path):
    torch.manual_seed(0)
    net, _ = grown("conv", processors=True)
    configure(pc, *FORMS[form])
    net_tools.xt_save_net(net, str(tmp_path / "first"), "grown")
    net_tools.xt_save_net(net, str(tmp_path / "second"), "grown")
    assert (tmp_path / "first" / "grown_lmr.pt").read_bytes() == (tmp_path / "second" / "grown_lmr.pt").read_bytes()


# --- rank gate and folders ---

@pytest.mark.parametrize("rank, writes", [
    (None, True), ("0", True), ("00", True), (" -0 ", True), ("1", False), ("-1", False), ("12", False),
])
def test_only_rank_zero_writes(rank, writes, monkeypatch, tmp_path):
    if rank is None:
        monkeypatch.delenv("RANK", raising=False)
    else:
        monkeypatch.setenv("RANK", rank)
    folder = tmp_path / "a" / "b" / "c"
    assert net_tools.xt_save_net(plain_net(), str(folder), "plain") is None
    assert (folder / "plain_lmr.pt").is_file() == writes
    assert folder.exists() == writes


@pytest.mark.parametrize("rank", ["x", "", "1.0"])
def test_a_rank_that_is_no_integer_raises_before_anything_is_written(rank, monkeypatch, tmp_path):
    monkeypatch.setenv("RANK", rank)
    with pytest.raises(ValueError):
        net_tools.xt_save_net(plain_net(), str(tmp_path / "out"), "plain")
    assert not (tmp_path / "out").exists()


def test_folder_paths_are_concatenated_as_given(pc, tmp_path):
    net_tools.xt_save_net(plain_net(), str(tmp_path) + "/", "plain")  # doubled slash
    assert (tmp_path / "plain_lmr.pt").is_file()
    (tmp_path / "taken").write_text("a file")
    with pytest.raises(FileExistsError):
        net_tools.xt_save_net(plain_net(), str(tmp_path / "taken"), "plain")


@pytest.mark.parametrize("form", FORMS)
def test_an_empty_folder_is_the_working_folder(form, pc, monkeypatch, tmp_path):
    """As os.path.join("", name) is the name: the folder "" means the
    working folder to xt_save_net and load_net alike, never the root."""
    configure(pc, *FORMS[form])
    monkeypatch.chdir(tmp_path)
    saved = plain_net()
    net_tools.xt_save_net(saved, "", "plain")
    net_tools.xt_save_net(saved, "ckpt", "reg")
    assert sorted(os.listdir(tmp_path)) == ["ckpt", "plain_lmr.pt"]
    for name in ("plain_lmr", "ckpt/reg_lmr"):
        target = zeroed(plain_net())
        net_tools.load_net(target, "", name)
        assert torch.equal(target[0].weight, saved[0].weight)


def os_whose_folder_appears_first():
    """The os module, but a folder to be made appears just before it is made,
    as when another process's first save makes it in between."""
    racing = types.ModuleType("os")
    racing.__dict__.update(os.__dict__)

    def makedirs(path, *args, **kwargs):
        os.makedirs(path, exist_ok=True)
        return os.makedirs(path, *args, **kwargs)

    racing.makedirs = makedirs
    return racing


@pytest.mark.parametrize("taken, error", [
    (None, None),
    ("a/b", FileExistsError),
    ("a", NotADirectoryError),
], ids=["folder made by another save", "a file at the folder", "a file on the way"])
def test_two_first_saves_into_a_new_folder_both_save(taken, error, monkeypatch, tmp_path):
    folder = tmp_path / "a" / "b"
    if taken is None:
        monkeypatch.setattr(net_tools, "os", os_whose_folder_appears_first())
        net_tools.xt_save_net(plain_net(), str(folder), "plain")
        assert os.listdir(folder) == ["plain_lmr.pt"]
        return
    (tmp_path / taken).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / taken).write_text("a file")
    with pytest.raises(error):
        net_tools.xt_save_net(plain_net(), str(folder), "plain")
    assert (tmp_path / taken).read_text() == "a file"


def test_a_network_without_tracker_string_is_refused_before_anything_is_made(tmp_path):
    net = nn.Sequential(nn.Linear(3, 4))
    with pytest.raises(AttributeError, match="this Sequential has no attribute 'tracker_string'.*wrap it"):
        net_tools.xt_save_net(net, str(tmp_path / "out"), "plain")
    assert not (tmp_path / "out").exists()


# --- a save replaces the checkpoint whole or not at all ---

UNPICKLABLE = lambda: None  # noqa: E731 - pickle finds no lambda by name


def interrupted_save(net, file):
    file.write(b"half a checkpoint")
    raise KeyboardInterrupt


@pytest.mark.parametrize("failure", ["unpicklable attribute", "interrupted"])
def test_a_failed_save_keeps_the_previous_checkpoint(failure, pc, monkeypatch, tmp_path):
    pc.set_using_safe_tensors(False)
    net = plain_net()
    net_tools.xt_save_net(net, str(tmp_path), "plain")
    before = (tmp_path / "plain_lmr.pt").read_bytes()
    changed = zeroed(plain_net())
    if failure == "unpicklable attribute":
        changed[0].hook = UNPICKLABLE
        expected = pickle.PicklingError
    else:
        monkeypatch.setattr(torch, "save", interrupted_save)
        expected = KeyboardInterrupt
    with pytest.raises(expected):
        net_tools.xt_save_net(changed, str(tmp_path), "plain")
    assert os.listdir(tmp_path) == ["plain_lmr.pt"] and (tmp_path / "plain_lmr.pt").read_bytes() == before
    monkeypatch.undo()
    target = zeroed(nn.Sequential(nn.Linear(3, 4)))
    net_tools.load_net(target, str(tmp_path), "plain_lmr")
    assert torch.equal(target[0].weight, net[0].weight)


@pytest.mark.parametrize("failed", [False, True], ids=["saved", "failed"])
def test_the_pickle_forms_file_object_writes_nowhere_once_its_save_has_ended(failed, pc, monkeypatch, tmp_path):
    """A failed save's traceback keeps the file object torch.save wrote to,
    and the number of the descriptor it wrote through may by then be
    another file's: a write after the save reaches no file. It raises
    nothing either: torch's archive writer, let go unfinished, ends its
    archive through the object, and an error there would end the process."""
    pc.set_using_safe_tensors(False)
    real_save, files = torch.save, []

    def save(net, file):
        files.append(file)
        real_save(net, file)

    monkeypatch.setattr(torch, "save", save)
    net = plain_net()
    if failed:
        net[0].hook = UNPICKLABLE
        with pytest.raises(pickle.PicklingError):
            net_tools.xt_save_net(net, str(tmp_path), "plain")
    else:
        net_tools.xt_save_net(net, str(tmp_path), "plain")
    unrelated = tmp_path / "unrelated"
    with open(unrelated, "wb"):  # takes the lowest free descriptor number
        files[0].write(b"CHECKPOINT BYTES")
    assert unrelated.read_bytes() == b""


ENDED_LATE = """
import gc, os, sys, torch
from torch import nn, serialization
from lumora import globals_lumora as GLM
from lumoraxt import net_tools

def interrupted(self, *args):
    raise KeyboardInterrupt

def wrapped():
    net = nn.Linear(2, 2)
    net.tracker_string = "{}"
    return net

GLM.pc.set_using_safe_tensors(False)
net_tools.xt_save_net(wrapped(), sys.argv[1], "plain")
serialization._open_zipfile_writer_buffer.__exit__ = interrupted
try:
    net_tools.xt_save_net(wrapped(), sys.argv[1], "plain")
except KeyboardInterrupt:
    pass  # the traceback goes, and with it torch's archive writer
gc.collect()
print("alive", os.listdir(sys.argv[1]))
"""


def test_ctrl_c_before_the_pickles_archive_is_ended_ends_no_process(pc, tmp_path, child_env):
    """Ctrl-C as the archive writer's __exit__ starts, before it ends the
    archive: the save raises KeyboardInterrupt and keeps the previous file;
    once the exception is dropped, the unfinished writer ends its archive
    through the file object, after the save, and the process goes on."""
    done = subprocess.run([sys.executable, "-c", ENDED_LATE, str(tmp_path)], env=child_env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "alive ['plain_lmr.pt']\n"), done.stderr
    pc.set_using_safe_tensors(False)
    target = zeroed(nn.Linear(2, 2))
    net_tools.load_net(target, str(tmp_path), "plain_lmr")
    assert target.weight.any()


def test_a_replaced_file_keeps_its_mode_and_a_new_one_gets_the_umasks(tmp_path):
    umask = os.umask(0o027)
    try:
        net_tools.save_file({"x": torch.zeros(2)}, str(tmp_path / "new.safetensors"))
        (tmp_path / "old.safetensors").write_bytes(b"old")
        os.chmod(tmp_path / "old.safetensors", 0o604)
        net_tools.save_file({"x": torch.zeros(2)}, str(tmp_path / "old.safetensors"))
    finally:
        os.umask(umask)
    assert (tmp_path / "new.safetensors").stat().st_mode & 0o777 == 0o640
    assert (tmp_path / "old.safetensors").stat().st_mode & 0o777 == 0o604


def folders_of_each_form(tmp_path, count, forms=tuple(checkpoint_child.FORMS)):
    return [tmp_path / f"{i}-{forms[i % len(forms)]}" for i in range(count)]


def load_in_form(target, folder, pc):
    configure(pc, *checkpoint_child.FORMS[folder.name.rsplit("-", 1)[1]])
    return net_tools.load_net(target, str(folder), checkpoint_child.NAME + "_lmr")


FILE_SIZE_LIMIT = 64 * 1024  # the old files are far smaller, the new ones far larger
EVERY_FORM = (*checkpoint_child.FORMS, "codec")  # the codec: save_file of the state dictionary


def saved_before_the_limit(folders, pc):
    """A small network saved in each folder, in its form; the files' bytes."""
    old = plain_net()
    for folder in folders:
        checkpoint_child.save(old, str(folder))
    before = [(folder / "net_lmr.pt").read_bytes() for folder in folders]
    assert max(map(len, before)) < FILE_SIZE_LIMIT
    return old, before


def test_a_save_beyond_the_file_size_limit_raises_and_the_process_goes_on(pc, tmp_path, child_env):
    """Every form: an OSError naming the checkpoint, with the errno of the
    failed write; the previous checkpoint whole, no temporary file left; the
    process then saves elsewhere and ends normally (torch 1.13's own writer
    ends the process when it is let go after a failed write)."""
    folders = folders_of_each_form(tmp_path, len(EVERY_FORM), forms=EVERY_FORM)
    old, before = saved_before_the_limit(folders, pc)
    assert checkpoint_child.run(child_env, "fsize", FILE_SIZE_LIMIT, *folders) == \
        [line for folder in folders for line in (f"OSError {folder / 'net_lmr.pt'} {errno.EFBIG}", "saved later")]
    for folder, old_bytes in zip(folders, before):
        assert os.listdir(folder) == ["net_lmr.pt"] and (folder / "net_lmr.pt").read_bytes() == old_bytes
        form = folder.name.rsplit("-", 1)[1]
        assert os.listdir(f"{folder}-later-{form}") == ["net_lmr.pt"]
        if form != "codec":
            target = load_in_form(zeroed(nn.Sequential(nn.Linear(3, 4))), folder, pc)
            assert torch.equal(target[0].weight, old[0].weight)


def test_a_killed_save_leaves_a_whole_checkpoint_and_the_next_save_removes_its_temporary_file(
        pc, tmp_path, child_env):
    folders = folders_of_each_form(tmp_path, 9)
    checkpoint_child.run(child_env, "kill", *folders)
    for folder in folders:
        target = load_in_form(checkpoint_child.network(64, 0.0), folder, pc)
        values = torch.cat([parameter.detach().ravel() for parameter in target.parameters()]).unique()
        # One save's values throughout: the first one's (1) or a later one's.
        assert len(values) == 1 and values.item() >= 1 and values.item() == int(values.item())
        checkpoint_child.save(plain_net(), str(folder))
        assert os.listdir(folder) == ["net_lmr.pt"]


def test_saves_racing_each_other_are_read_whole(tmp_path, child_env):
    """Twelve processes save networks of their own to one checkpoint while two
    read it: every read finds one writer's whole file, in every form."""
    folders = folders_of_each_form(tmp_path, len(EVERY_FORM), forms=EVERY_FORM)
    for folder, line in zip(folders, checkpoint_child.run(child_env, "race", 12, 8, *folders)):
        reads, wrong = map(int, line.split())
        assert wrong == 0 and reads >= 100, (folder.name, reads, wrong)
        assert os.listdir(folder) == ["net_lmr.pt"]


def test_the_file_holds_the_bytes_a_direct_write_gives(pc, tmp_path):
    """Written through a temporary file, a checkpoint holds the bytes that
    writing the same network straight to its file gives: save_file to its
    path, torch.save to the open file (torch names the archive inside any
    file object "archive", so a pickle's bytes never depend on its path)."""
    torch.manual_seed(0)
    net, _ = grown("linear", processors=True)
    for safe in (False, True):
        configure(pc, safe, False)
        net_tools.xt_save_net(net, str(tmp_path / "saved"), "grown")
        runnable = net_tools.clean_net(ULM.deep_copy_lmr(net))
        del runnable.tracker_string
        direct = tmp_path / "direct" / str(safe) / "grown_lmr.pt"
        direct.parent.mkdir(parents=True)
        if safe:
            net_tools.save_file(runnable.state_dict(), str(direct))
        else:
            with open(direct, "wb") as file:
                torch.save(runnable, file)
        assert (tmp_path / "saved" / "grown_lmr.pt").read_bytes() == direct.read_bytes()


# --- a network holding a scripted module ---

def scripted_net():
    """A wrapped layer, and a scripted layer inside a container's member."""
    torch.manual_seed(0)
    return ULM.lumorize_model(nn.Sequential(nn.Linear(3, 4), Holder(inner=torch.jit.script(nn.Linear(4, 2)))),
                              ["0"])


@pytest.mark.parametrize("call", ["clean_net", "xt_count_params", "xt_save_net"])
def test_a_scripted_module_is_named_before_anything_changes(call, tmp_path):
    net = scripted_net()
    arguments = (str(tmp_path / "out"), "scripted") if call == "xt_save_net" else ()
    with pytest.raises(TypeError, match=rf"^{call}: the network holds the scripted module \[1\]\.inner "
                                         r"\(RecursiveScriptModule\)"):
        getattr(net_tools, call)(net, *arguments)
    assert type(net[0]) is MLM.LMRNeuronModule and not (tmp_path / "out").exists()


def test_a_scripted_module_without_parameters_is_cleaned():
    net = scripted_net()
    net[1].inner = torch.jit.script(nn.ReLU())
    cleaned = net_tools.clean_net(net)
    assert type(cleaned[0]) is CL.LMRModulePyThread and isinstance(cleaned[1].inner, torch.jit.ScriptModule)


# --- shared memory and the safetensors probe ---

@pytest.mark.parametrize("tying, printed", [(False, 1), (True, 0)], ids=["fallback", "weight tying on"])
def test_shared_tensors_are_saved_in_the_weight_tying_form(tying, printed, pc, tmp_path, capsys):
    torch.manual_seed(0)
    net = tied_net()
    pc.set_weight_tying_experimental(tying)
    net_tools.xt_save_net(net, str(tmp_path), "tied")
    assert capsys.readouterr().out == (FALLBACK_LINE + "\n") * printed
    with net_tools.safe_open(str(tmp_path / "tied_lmr.pt"), framework="pt") as f:
        assert "weight_tying" in f.metadata()
    pc.set_weight_tying_experimental(False)  # the probe finds the weight-tying file
    target = zeroed(tied_net())
    net_tools.load_net(target, str(tmp_path), "tied_lmr")
    assert torch.equal(target[0].weight, net[0].weight) and target[1].weight is target[0].weight


class SharedMemoryError(RuntimeError):
    pass


@pytest.mark.parametrize("error, falls_back", [
    (RuntimeError("Some tensors share memory, this will lead to duplicate memory"), True),
    (SharedMemoryError("Some tensors share memory"), True),
    (RuntimeError("disk full"), False),
    (ValueError("Some tensors share memory"), False),
], ids=["shared memory", "subclass", "other error", "other type"])
def test_only_a_shared_memory_error_falls_back(error, falls_back, monkeypatch, tmp_path, capsys):
    def beside_the_checkpoint(path):
        written = os.path.realpath(path)  # a link to the open temporary file
        return os.path.samefile(os.path.dirname(written), tmp_path) and \
            os.path.basename(written).startswith("plain_lmr.tmp-")

    def failing_save(tensors, path):
        tried.append((path, beside_the_checkpoint(path)))
        raise error

    tried, saved = [], []
    monkeypatch.setattr(net_tools, "save_file", failing_save)
    monkeypatch.setattr(ULM, "save_model_with_weight_tying",
                        lambda net, path: saved.append((path, beside_the_checkpoint(path))))
    if falls_back:
        net_tools.xt_save_net(plain_net(), str(tmp_path), "plain")
        # Both write the temporary file that then replaces the checkpoint.
        assert saved == tried and saved[0][1]
        assert os.listdir(tmp_path) == ["plain_lmr.pt"]
        assert capsys.readouterr().out == FALLBACK_LINE + "\n"
    else:
        with pytest.raises(type(error)) as raised:
            net_tools.xt_save_net(plain_net(), str(tmp_path), "plain")
        assert raised.value is error and not saved and capsys.readouterr().out == ""
        assert os.listdir(tmp_path) == []


def test_a_failing_weight_tying_loader_is_not_passed_over(tmp_path):
    """A weight-tying file whose ties cannot be restored must not load as a
    plain state dictionary with the tied entries missing."""
    source = tied_net()
    path = str(tmp_path / "tied.pt")
    net_tools.save_file({"0.weight": source[0].weight.detach(), "1.bias": source[1].bias.detach()}, path,
                        metadata={"weight_tying": "not json"})
    target = zeroed(tied_net())
    with pytest.raises(ValueError, match="weight_tying"):
        net_tools.load_net(target, str(tmp_path), "tied")
    assert all(not tensor.any() for tensor in target.state_dict().values())


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"not a safetensors file", ValueError),
], ids=["missing", "not safetensors"])
def test_the_probe_passes_bad_files_to_the_plain_read(content, error, tmp_path, capsys):
    if content is not None:
        (tmp_path / "bad.pt").write_bytes(content)
    with pytest.raises(error):
        net_tools.load_net(plain_net(), str(tmp_path), "bad")
    assert capsys.readouterr().out == ""


def test_an_interrupt_during_the_probe_propagates(monkeypatch, tmp_path):
    def interrupted(path, framework):
        raise KeyboardInterrupt

    monkeypatch.setattr(net_tools, "safe_open", interrupted)
    monkeypatch.setattr(net_tools, "load_file", lambda path: pytest.fail("read after an interrupt"))
    with pytest.raises(KeyboardInterrupt):
        net_tools.load_net(plain_net(), str(tmp_path), "any")


# --- the warnings filter around a pickle load ---

OWN_FILTER = ("error", None, DeprecationWarning, None, 0)


class LoudOnLoad(nn.Linear):
    """Warns when unpickled, and may put a filter of its own in front or fail."""
    add_filter = False
    fail = False

    def __setstate__(self, state):
        super().__setstate__(state)
        warnings.warn("unpickling LoudOnLoad", UserWarning)
        if LoudOnLoad.add_filter:
            warnings.filters.insert(0, OWN_FILTER)
        if LoudOnLoad.fail:
            raise RuntimeError("cannot unpickle")


@pytest.mark.parametrize("add_filter, fail", [(False, False), (True, False), (False, True)],
                         ids=["plain", "load adds a filter", "load fails"])
def test_warnings_are_silenced_while_a_pickle_is_read(add_filter, fail, pc, monkeypatch, tmp_path):
    pc.set_using_safe_tensors(False)
    monkeypatch.setattr(LoudOnLoad, "add_filter", add_filter)
    monkeypatch.setattr(LoudOnLoad, "fail", fail)
    torch.save(LoudOnLoad(2, 3), str(tmp_path / "loud.pt"))
    target = zeroed(nn.Linear(2, 3))
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        if fail:
            with pytest.raises(RuntimeError, match="cannot unpickle"):
                net_tools.load_net(target, str(tmp_path), "loud")
        else:
            net_tools.load_net(target, str(tmp_path), "loud")
        after = list(warnings.filters)
    assert shown == []
    assert after == ([OWN_FILTER] if add_filter else []) + before


@pytest.mark.parametrize("damage", ["truncated", "garbage"])
def test_a_damaged_pickle_is_named(damage, pc, tmp_path):
    pc.set_using_safe_tensors(False)
    net_tools.xt_save_net(plain_net(), str(tmp_path), "plain")
    path = tmp_path / "plain_lmr.pt"
    content = path.read_bytes()
    path.write_bytes(content[:len(content) // 2] if damage == "truncated" else b"\x80\x02garbage" * 10)
    with pytest.raises(RuntimeError, match=f"^cannot load the saved network '{path}': ") as raised:
        net_tools.load_net(plain_net(), str(tmp_path), "plain_lmr")
    assert raised.value.__cause__ is not None


def test_a_pickle_that_holds_no_network_is_named(pc, tmp_path):
    pc.set_using_safe_tensors(False)
    torch.save(nn.Linear(2, 3).state_dict(), str(tmp_path / "state.pt"))
    with pytest.raises(TypeError, match="state.pt' holds a OrderedDict, not a saved network"):
        net_tools.load_net(nn.Linear(2, 3), str(tmp_path), "state")


def torch_whose_load(raises_first):
    """A stand-in for the module's `torch` whose load raises `raises_first`
    on its first call, then loads."""
    calls = []

    def load(path, **options):
        calls.append(options)
        if len(calls) == 1:
            raise raises_first
        return torch.load(path, **options)

    return types.SimpleNamespace(load=load, device=torch.device), calls


@pytest.mark.parametrize("error, retried", [
    (TypeError("load() got an unexpected keyword argument 'weights_only'"), True),
    (TypeError("something else"), False),
    (RuntimeError("weights_only pickle damaged"), False),
    (KeyboardInterrupt(), False),
    (SystemExit(1), False),
], ids=["weights_only unknown", "other TypeError", "RuntimeError", "KeyboardInterrupt", "SystemExit"])
def test_the_pickle_is_read_again_only_without_weights_only(error, retried, pc, monkeypatch, tmp_path):
    pc.set_using_safe_tensors(False)
    source = nn.Linear(2, 3)
    torch.save(source, str(tmp_path / "linear.pt"))
    stand_in, calls = torch_whose_load(error)
    monkeypatch.setattr(net_tools, "torch", stand_in)
    before = list(warnings.filters)
    target = zeroed(nn.Linear(2, 3))
    if retried:
        net_tools.load_net(target, str(tmp_path), "linear")
        assert torch.equal(target.weight, source.weight)
        assert [sorted(options) for options in calls] == [["map_location", "weights_only"], ["map_location"]]
    else:
        with pytest.raises(BaseException) as raised:
            net_tools.load_net(target, str(tmp_path), "linear")
        # An error of the read names the file; interrupts and exits pass unchanged.
        if isinstance(error, Exception):
            assert type(raised.value) is RuntimeError and raised.value.__cause__ is error
            assert str(raised.value).endswith(f"linear.pt': {type(error).__name__}: {error}")
        else:
            assert raised.value is error
        assert len(calls) == 1
    assert list(warnings.filters) == before


@pytest.mark.parametrize("filters, remaining", [
    ([IGNORE_ALL], []),
    ([OWN_FILTER, IGNORE_ALL], [OWN_FILTER]),
    ([IGNORE_ALL, OWN_FILTER, IGNORE_ALL], [OWN_FILTER, IGNORE_ALL]),
    ([], IndexError),
    ([OWN_FILTER], IndexError),
], ids=["alone", "behind another", "first of two", "empty", "absent"])
def test_remove_future_warning_removes_only_its_own_entry(filters, remaining, monkeypatch):
    monkeypatch.setattr(warnings, "filters", list(filters))
    if remaining is IndexError:
        with pytest.raises(IndexError):
            net_tools.remove_future_warning()
        assert warnings.filters == filters
    else:
        net_tools.remove_future_warning()
        assert warnings.filters == remaining


def test_add_future_warning_puts_an_ignore_all_entry_first(monkeypatch):
    monkeypatch.setattr(warnings, "filters", [OWN_FILTER])
    net_tools.add_future_warning()
    assert warnings.filters == [IGNORE_ALL, OWN_FILTER]
