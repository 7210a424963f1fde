"""What a save replaces, for the codec's save_file and every checkpoint form:
devices, FIFOs and pipes are written in place, never replaced by a file, and
so is a deleted file reached through /proc, cut where the save ends; a
symlink is followed to the file it names, and other hard links keep the old
file; the file replaced is the file checked, whatever a link swapped or a
name changed meanwhile, and a save's descriptors end with it; another user's
link in a sticky folder is not followed, wherever in the path it stands; a
file put at the temporary name is neither moved nor given away; the
temporary files that killed saves of the target left are removed by the next
save, whatever process id they carry, and nothing else is; another save's
cleaning never takes a live save's temporary file, and another save never
makes a save fail; a failed flush before the rename fails the save, one
after it warns; Ctrl-C at any moment keeps a whole file and the process;
without /proc a writer given a path is refused; a file the caller may not
write or replace is refused before anything is written; a replaced file
keeps its owner, group and mode; a name as long as the folder allows is
saved; one save makes one temporary file."""
import collections
import contextlib
import errno
import fcntl
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import net_tools

import checkpoint_child

# "codec": save_file of a network's state dictionary; the others are the
# checkpoint forms of xt_save_net.
WRITERS = ["codec", *checkpoint_child.FORMS]
SUFFIX = "_lmr.pt"
ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT, reason="needs root: device nodes and files of other users")


def save(writer, target, value=3.0):
    """Saves a small network of all `value` to `target` as `writer` does."""
    net = checkpoint_child.network(4, value)
    if writer == "codec":
        net_tools.save_file(net.state_dict(), str(target))
        return
    safe, tying = checkpoint_child.FORMS[writer]
    GLM.pc.set_using_safe_tensors(safe)
    GLM.pc.set_weight_tying_experimental(tying)
    net_tools.xt_save_net(net, str(target.parent), target.name[:-len(SUFFIX)])


def saved_bytes(writer, folder):
    """The bytes a save gives in a regular file of the same name."""
    target = folder / ("net" + SUFFIX)
    folder.mkdir()
    save(writer, target)
    return target.read_bytes()


def read_available(fd):
    """Everything readable from the non-blocking `fd` now."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


# --- a target that is not a regular file ---

@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", ["fifo", "pipe", "character device", "socket"])
def test_a_target_that_is_no_regular_file_is_written_in_place(kind, writer, tmp_path):
    folder = tmp_path / "target"
    folder.mkdir()
    target = folder / ("net" + SUFFIX)
    reader = listener = None
    if kind == "fifo":
        os.mkfifo(target)
        reader = os.open(target, os.O_RDONLY | os.O_NONBLOCK)  # the writer's open then finds a reader
    elif kind == "pipe":
        # As /dev/fd/63 of a shell's process substitution is.
        reader, writer_end = os.pipe()
        os.set_blocking(reader, False)
        os.symlink(f"/proc/self/fd/{writer_end}", target)
    elif kind == "character device":
        if not ROOT:
            pytest.skip("needs root: making a device node")
        os.mknod(target, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the numbers of /dev/null
        try:
            os.close(os.open(target, os.O_WRONLY))
        except PermissionError:
            pytest.skip("device nodes cannot be opened in this file system (mounted nodev)")
    else:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(target))
    before = os.lstat(target)
    try:
        if kind == "socket":
            # A socket cannot be opened: the error torch.save meets too.
            with pytest.raises(OSError) as raised:
                save(writer, target)
            assert raised.value.errno == 6 and raised.value.filename == str(target)  # ENXIO
        else:
            save(writer, target)
        if reader is not None:
            assert read_available(reader) == saved_bytes(writer, tmp_path / "regular")
    finally:
        if kind == "pipe":
            os.close(writer_end)
        if reader is not None:
            os.close(reader)
        if listener is not None:
            listener.close()
    after = os.lstat(target)
    assert (after.st_ino, stat.S_IFMT(after.st_mode), after.st_rdev) == \
        (before.st_ino, stat.S_IFMT(before.st_mode), before.st_rdev)
    assert os.listdir(folder) == [target.name]


def test_a_pipe_is_written_by_its_proc_path():
    reader, writer_end = os.pipe()
    try:
        net_tools.save_file({"x": torch.arange(4.0)}, f"/proc/self/fd/{writer_end}")
        os.close(writer_end)
        data = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert data.endswith(torch.arange(4.0).numpy().tobytes())


@pytest.mark.parametrize("writer", WRITERS)
def test_a_deleted_file_open_in_proc_fd_is_written_in_place(writer, tmp_path):
    """No name leads to it any more: it is written through its descriptor,
    and ends where the save ends, as a file opened "wb" would, though the
    previous file was longer; nothing is made beside its old name. (A
    checkpoint's name ends in _lmr.pt: a link of that name leads there.)"""
    expected = saved_bytes(writer, tmp_path / "regular")
    folder = tmp_path / "saved"
    folder.mkdir()
    deleted = folder / "deleted"
    deleted.write_bytes(b"previous" * 10_000)
    opened = os.open(deleted, os.O_RDWR)
    try:
        deleted.unlink()
        target = Path(f"/proc/self/fd/{opened}")
        if writer != "codec":
            target = folder / ("net" + SUFFIX)
            os.symlink(f"/proc/self/fd/{opened}", target)
        save(writer, target)
        data = os.pread(opened, 1 << 20, 0)
    finally:
        os.close(opened)
    assert data == expected
    assert os.listdir(folder) == ([] if writer == "codec" else [target.name])


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("link", ["symlink", "dangling symlink", "chain of symlinks", "proc fd"])
def test_a_link_is_followed_and_the_file_it_names_is_replaced(link, writer, tmp_path):
    """As torch.save's open follows a link: the link stays, the file it names
    gets the save, whole, through a temporary file beside that file."""
    expected = saved_bytes(writer, tmp_path / "regular")
    files, links = tmp_path / "files", tmp_path / "links"
    files.mkdir(), links.mkdir()
    named = files / ("net" + SUFFIX)
    target = links / ("net" + SUFFIX)
    if link != "dangling symlink":
        named.write_bytes(b"previous")
    if link == "chain of symlinks":
        os.symlink(named, links / "middle")
        os.symlink("middle", target)  # relative to the link's folder
    elif link == "proc fd":
        opened = os.open(named, os.O_RDONLY)
        target = Path(f"/proc/self/fd/{opened}")
        if writer != "codec":
            pytest.skip("xt_save_net names its file <name>_lmr.pt, which /proc/self/fd/<n> is not")
    else:
        os.symlink(named, target)
    link_before = os.readlink(target)
    try:
        save(writer, target)
    finally:
        if link == "proc fd":
            os.close(opened)
    assert named.read_bytes() == expected
    if link != "proc fd":
        assert os.readlink(target) == link_before
    assert sorted(os.listdir(files)) == [named.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_save_replaces_the_name_it_was_given_and_other_links_keep_the_old_file(writer, tmp_path):
    target, other = tmp_path / ("net" + SUFFIX), tmp_path / "other link"
    save(writer, target, 1.0)
    old = target.read_bytes()
    os.link(target, other)
    save(writer, target, 2.0)
    assert target.read_bytes() != old and other.read_bytes() == old


# --- links swapped and names changed while a save runs ---

SWAPPER = """
import ctypes, os, sys
folder, first, second, stop = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)

def exchange():
    if libc.renameat2(fd, first.encode(), fd, second.encode(), 2) != 0:  # RENAME_EXCHANGE
        print("renameat2:", os.strerror(ctypes.get_errno()), flush=True)
        sys.exit(1)

exchange(), exchange()
print("started", flush=True)
swaps = 0
while not os.path.lexists(stop):
    exchange()
    swaps += 1
print(swaps, flush=True)
"""


@contextlib.contextmanager
def swapping(folder, first, second, stop, become=None):
    """A process (of the user `become` makes, if given) that exchanges the
    names `first` and `second` of `folder` again and again while the block
    runs; it stops when the file `stop` appears."""
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(folder), first, second, str(stop)],
                               env={"PATH": os.environ.get("PATH", "")}, stdout=subprocess.PIPE, text=True,
                               preexec_fn=become)
    try:
        started = swapper.stdout.readline().strip()
        if started != "started":
            swapper.wait()
            pytest.skip(f"names cannot be exchanged here: {started}")
        yield
    finally:
        Path(stop).touch()
        swaps = swapper.communicate(timeout=30)[0]
    assert swapper.returncode == 0 and int(swaps) > 0


@needs_root
@pytest.mark.parametrize("sticky", [True, False], ids=["sticky folder", "the link owner's folder"])
def test_a_link_swapped_during_saves_never_gives_a_root_only_file_away(sticky, user, tmp_path):
    """Root saves through the link at the checkpoint's name while its owner,
    another user, keeps exchanging it with a second link: one leads to a file
    of that user's (0666), the other to a root-only file (0600, in a folder
    only root may write). In a sticky folder others may write, such a link is
    refused, whatever fs.protected_symlinks says; in the user's own folder it
    is followed. Either way the file replaced is the file checked: the
    root-only file stays root's and 0600, the user's file stays theirs and
    0666, for every writer."""
    uid, gid, _, become = user
    shared = Path(tempfile.mkdtemp(prefix="lumoraxt-"))
    try:
        os.chmod(shared, 0o755)
        if not reachable_by_others(shared):
            pytest.skip(f"another user cannot reach {shared.parent}")
        links, own = shared / "links", shared / "own"
        links.mkdir(), own.mkdir()
        os.chown(own, uid, gid)
        if sticky:
            os.chmod(links, 0o1777)
        else:
            os.chown(links, uid, gid)
        theirs = own / "file"
        theirs.write_bytes(b"the user's")
        os.chown(theirs, uid, gid)
        os.chmod(theirs, 0o666)
        private = tmp_path / "private"
        private.mkdir(mode=0o755)
        roots = private / "file"
        roots.write_bytes(b"root's")
        os.chmod(roots, 0o600)
        target = links / ("net" + SUFFIX)
        for link, file in ((target, theirs), (links / "swapped", roots)):
            os.symlink(file, link)
            os.lchown(link, uid, gid)
        outcomes = collections.Counter()
        with swapping(links, target.name, "swapped", shared / "stop", become):
            for writer in WRITERS:
                for _ in range(40):
                    try:
                        save(writer, target)
                        outcomes["saved"] += 1
                    except PermissionError as error:
                        assert error.errno == errno.EPERM and error.filename == str(target)
                        assert f"through a symlink of uid {uid} in a folder with the sticky bit" in str(error)
                        outcomes["refused"] += 1
                    for file, owner, mode in ((roots, 0, 0o600), (theirs, uid, 0o666)):
                        status = os.stat(file)
                        assert (status.st_uid, stat.S_IMODE(status.st_mode)) == (owner, mode), (writer, file)
        assert outcomes == {"refused" if sticky else "saved": 40 * len(WRITERS)}
    finally:
        shutil.rmtree(shared)


# Who owns the link, who owns its folder, the folder's mode, whether a save
# follows the link, and whether the link is the second of a chain whose first
# is root's, in root's folder.
LINK_CASES = {
    "another user's link in a sticky folder others may write": ("other", "root", 0o1777, False, False),
    "the same, second in a chain": ("other", "root", 0o1777, False, True),
    "the caller's link there": ("root", "root", 0o1777, True, False),
    "the folder owner's link there": ("other", "other", 0o1777, True, False),
    "another user's link in a sticky folder others may not write": ("other", "root", 0o1775, True, False),
    "another user's link in a folder without the sticky bit": ("other", "root", 0o777, True, False),
}


@needs_root
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("position", ["name", "folder"], ids=["the link is the name", "the link is a folder"])
@pytest.mark.parametrize("case", LINK_CASES)
def test_a_link_in_a_sticky_folder_is_followed_only_when_its_owner_may_be_trusted(case, position, writer,
                                                                                 tmp_path):
    """As the system's fs.protected_symlinks rule, whatever its setting: in a
    sticky folder others may write, a link is followed only when it belongs
    to the saving user or to the folder's owner, wherever in the path it
    stands (the checkpoint's name, or a folder on the way to it: links/ckpts
    leading to a root-only folder); otherwise the save is refused (EPERM,
    naming the link's owner) and nothing is written."""
    link_owner, folder_owner, folder_mode, followed, chained = LINK_CASES[case]
    owner = {"root": 0, "other": OTHER_USER}
    expected = saved_bytes(writer, tmp_path / "regular")
    files, links, chain = tmp_path / "files", tmp_path / "links", tmp_path / "chain"
    files.mkdir(mode=0o700), links.mkdir(), chain.mkdir()
    os.chown(links, owner[folder_owner], 0)
    os.chmod(links, folder_mode)
    named = files / ("net" + SUFFIX)
    named.write_bytes(b"previous")
    if position == "name":
        link = links / named.name
        os.symlink(named, link)
        target = chain / ("first" + SUFFIX) if chained else link
    else:
        link = links / "ckpts"
        os.symlink(files, link)
        target = (chain / "first" if chained else link) / named.name
    os.lchown(link, owner[link_owner], 0)
    if chained:
        os.symlink(link, target if position == "name" else target.parent)
    if followed:
        save(writer, target)
        assert named.read_bytes() == expected
    else:
        with pytest.raises(PermissionError) as raised:
            save(writer, target)
        assert raised.value.errno == errno.EPERM and raised.value.filename == str(target)
        assert f"symlink of uid {OTHER_USER} in a folder with the sticky bit that other users may write" in \
            str(raised.value)
        assert named.read_bytes() == b"previous"
    assert os.listdir(files) == [named.name]
    assert os.listdir(links) == [link.name] and os.path.islink(link)


@needs_root
@pytest.mark.parametrize("writer", checkpoint_child.FORMS)
def test_no_folder_is_made_behind_a_link_a_save_refuses(writer, tmp_path):
    """xt_save_net makes the folders missing on the way to its checkpoint,
    but none behind another user's link in a sticky folder others may write
    (links/ckpts, leading to a root-only folder): the save is refused first."""
    files, links = tmp_path / "files", tmp_path / "links"
    files.mkdir(mode=0o700), links.mkdir()
    os.chmod(links, 0o1777)
    link = links / "ckpts"
    os.symlink(files, link)
    os.lchown(link, OTHER_USER, 0)
    target = link / "run1" / ("net" + SUFFIX)
    with pytest.raises(PermissionError) as raised:
        save(writer, target)
    assert raised.value.errno == errno.EPERM and raised.value.filename == str(target)
    assert os.listdir(files) == []


# What another process puts at the target's name while a save writes: a
# symlink and a FIFO are left there and the save fails; another save's file
# is simply replaced; a name left empty gets the new file. The new file has
# the mode of the file the save checked.
NAME_CHANGES = {
    "a symlink": (lambda target, elsewhere: os.symlink(elsewhere, target), False),
    "a FIFO": (lambda target, elsewhere: os.mkfifo(target), False),
    "another save's file": (lambda target, elsewhere: (elsewhere.write_bytes(b"another save's"),
                                                        os.chmod(elsewhere, 0o640), os.rename(elsewhere, target)),
                            True),
    "nothing": (lambda target, elsewhere: None, True),
}
# The function each checkpoint form calls to write, and the module it is called on.
FORM_WRITERS = {"pickle": (torch, "save"), "safetensors": (net_tools, "save_file"),
                "weight tying": (ULM, "save_model_with_weight_tying")}


@pytest.mark.parametrize("writer", checkpoint_child.FORMS)
@pytest.mark.parametrize("change", NAME_CHANGES)
def test_a_name_changed_while_the_save_is_written(change, writer, monkeypatch, tmp_path):
    """The name must hold the file checked, or another regular file (which
    the save may replace), when the new file is renamed over it; anything
    else stays, and the save fails with an OSError naming the target,
    leaving nothing beside it."""
    make, replaced = NAME_CHANGES[change]
    expected = saved_bytes(writer, tmp_path / "expected")
    folder = tmp_path / "saved"
    folder.mkdir()
    target, elsewhere = folder / ("net" + SUFFIX), tmp_path / "elsewhere"
    save(writer, target, 1.0)
    os.chmod(target, 0o644)
    module, name = FORM_WRITERS[writer]
    real = getattr(module, name)

    def changing(*arguments, **keywords):
        os.remove(target)
        make(target, elsewhere)
        return real(*arguments, **keywords)

    monkeypatch.setattr(module, name, changing)
    if replaced:
        save(writer, target)
        assert target.read_bytes() == expected
        assert stat.S_IMODE(target.stat().st_mode) == 0o644
    else:
        with pytest.raises(OSError) as raised:
            save(writer, target)
        assert raised.value.errno == errno.EBUSY and raised.value.filename == str(target)
        assert "changed while the save was written, and the save replaced nothing" in str(raised.value)
        assert stat.S_IFMT(os.lstat(target).st_mode) == (stat.S_IFLNK if change == "a symlink" else stat.S_IFIFO)
    assert os.listdir(folder) == [target.name]


def test_a_link_swapped_to_a_chain_too_long_to_follow_leaks_no_descriptor(tmp_path):
    """The link at the target's name is exchanged again and again with one
    that starts a chain of 45 links: a save fails with ELOOP, or saves, as
    the link stands when it is read, and every descriptor it opened is
    closed either way."""
    (tmp_path / "file").write_bytes(b"previous")
    chain = [f"link{i}" for i in range(45)]
    for link, next_one in zip(chain, chain[1:] + ["file"]):
        os.symlink(next_one, tmp_path / link)
    target = tmp_path / ("net" + SUFFIX)
    os.symlink("file", target)
    os.symlink(chain[0], tmp_path / "swapped")
    outcomes = collections.Counter()
    open_before = len(os.listdir("/proc/self/fd"))
    with swapping(tmp_path, target.name, "swapped", tmp_path / "stop"):
        for _ in range(300):
            try:
                save("codec", target)
                outcomes["saved"] += 1
            except OSError as error:
                assert error.errno == errno.ELOOP and error.filename == str(target)
                outcomes["ELOOP"] += 1
    assert len(os.listdir("/proc/self/fd")) == open_before
    assert outcomes["saved"] and outcomes["ELOOP"], outcomes


# --- temporary files that killed saves left ---

DEAD = 9_999_999  # above the largest process id Linux gives (4194304): no process has it


def temporary_name(name, pid, folder):
    """A name of the form of a temporary file's for a save of `name` in
    `folder` by process `pid`, with 16 hex digits at random, which is not
    one a save makes."""
    suffix = f".tmp-{pid}-{os.urandom(8).hex()}"
    room = os.pathconf(folder, "PC_NAME_MAX") - len(suffix)
    return name.rsplit(".", 1)[0].encode()[:room].decode(errors="ignore") + suffix


def test_a_save_removes_only_the_temporary_files_that_killed_saves_of_its_target_left(tmp_path, child_env):
    """In every writer, for a short name and for the longest the folder
    allows. Removed: the files that saves of the target left when they were
    killed (here by the file-size limit in the middle of a write), whose
    processes no longer exist and which no writer holds locked. Kept: such a
    file held locked (a writer whose process id is of another pid
    namespace); the leftover of a killed save of another target of the same
    stem, net_lmr.bak; files of a leftover's look that no save of the target
    made, the live process's id in one of them; other files."""
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    names = {"short": ("net" + SUFFIX, "net_lmr.bak"),
             "longest": ("n" * (limit - len(SUFFIX)) + SUFFIX, "n" * (limit - len("_lmr.bak")) + "_lmr.bak")}
    folders, kills = {}, []
    for writer in WRITERS:
        for length, (name, other) in names.items():
            folder = tmp_path / f"{writer}-{length}"
            folder.mkdir()
            folders[folder] = writer, name
            # Each killed save in a folder of its own, so that none cleans up after another.
            for k, (killed, form) in enumerate([(name, writer)] * 3 + [(other, "codec")]):
                scratch = tmp_path / "killed" / f"{writer}-{length}-{k}"
                scratch.mkdir(parents=True)
                kills += [scratch / killed, form]
    left = [Path(kills[2 * i]).parent / line for i, line in enumerate(checkpoint_child.run(child_env, "die", *kills))]
    for f, (folder, (writer, name)) in enumerate(folders.items()):
        ours, others = left[4 * f:4 * f + 3], left[4 * f + 3]
        for file in (*ours, others):
            os.rename(file, folder / file.name)
        alike = {temporary_name(name, DEAD, folder), temporary_name(name, os.getpid(), folder),
                 temporary_name(name, DEAD, folder)[:-16] + "no random digits"}
        for file in alike:
            (folder / file).write_bytes(b"a file of the user's")
        holder = os.open(folder / ours[0].name, os.O_RDONLY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            save(writer, folder / name)
        finally:
            os.close(holder)
        assert sorted(os.listdir(folder)) == sorted({name, ours[0].name, others.name, *alike}), folder.name


# --- faults of the file system ---

@pytest.fixture(scope="session")
def file_faults(tmp_path_factory):
    """The library of file_faults.c, built to be preloaded into a child."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the library of file-system faults")
    library = tmp_path_factory.mktemp("faults") / "file_faults.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library),
                    str(Path(__file__).parent / "file_faults.c"), "-ldl"], check=True, capture_output=True)
    return library


def with_fault(env, library, fault):
    """`env` with the fault `fault` of the preloaded `library` (after the
    sanitizers' libraries, which come first)."""
    preload = " ".join(filter(None, [env.get("LD_PRELOAD"), str(library)]))
    return dict(env, LD_PRELOAD=preload, FILE_FAULT=fault)


def folders_of_each_writer(tmp_path):
    return [tmp_path / f"{i}-{writer}" for i, writer in enumerate(WRITERS)]


@pytest.mark.parametrize("cleaning", ["remove-temporary", "hold-temporary"], ids=["removed", "still locked"])
def test_a_live_saves_temporary_file_taken_for_a_leftover_is_made_again(cleaning, tmp_path, child_env, file_faults):
    """On a file system that cannot make files without a name, a save makes
    its temporary file at its name, then locks it. A save whose pid
    namespace does not show the saving process takes it for a leftover, and
    locks it, or locks and removes it, between its making and its locking:
    the save finds its lock taken or its file gone, and makes another, in
    every writer; a save never fails because of another save."""
    folders = folders_of_each_writer(tmp_path)
    faults = f"{cleaning},no-unnamed-files"
    assert checkpoint_child.run(with_fault(child_env, file_faults, faults), "once", *folders) == \
        ["saved"] * len(folders)
    for folder, writer in zip(folders, WRITERS):
        assert os.listdir(folder) == ["net" + SUFFIX]
        assert (folder / ("net" + SUFFIX)).read_bytes() == saved_bytes(writer, tmp_path / f"expected-{writer}")


def test_a_save_killed_before_it_locks_its_temporary_file_leaves_a_leftover_the_next_save_removes(
        tmp_path, child_env, file_faults):
    """On a file system that cannot make files without a name, a temporary
    file is made at its name with the sticky bit, which it keeps until its
    writer has locked it, so that no save's cleaning takes a file still
    being made. A save killed in between leaves such a file; once no
    process of its id exists, the next save removes it, in every writer."""
    for folder, writer in zip(folders_of_each_writer(tmp_path), WRITERS):
        checkpoint_child.run(with_fault(child_env, file_faults, "no-unnamed-files,kill-at-lock"), "once", folder,
                             check=False)
        [left] = [name for name in os.listdir(folder) if name != "net" + SUFFIX]
        assert os.stat(folder / left).st_mode & stat.S_ISVTX, writer
        save(writer, folder / ("net" + SUFFIX))
        assert os.listdir(folder) == ["net" + SUFFIX], writer


def in_a_pid_namespace(command):
    """`command` run in a pid namespace of its own, whose processes the
    host cannot see, nor they the host's."""
    if shutil.which("unshare") is None or \
            subprocess.run(["unshare", "-p", "-f", "--mount-proc", "true"], capture_output=True).returncode != 0:
        pytest.skip("no pid namespace can be made here (unshare -p -f --mount-proc)")
    return ["unshare", "-p", "-f", "--mount-proc", *command]


# The faults of the writer in the pid namespace and of the host's writer,
# and how many saves each must make at least.
SPEEDS = {"alike": (None, None, 50),
          # Both in memory, where the fast one replaces the target many times during each open of the slow one.
          "a slow writer and a fast one": ("slow-open,instant-fsync", "instant-fsync", 10)}


@pytest.mark.parametrize("speeds", SPEEDS)
def test_writers_in_two_pid_namespaces_save_one_target_without_a_failure(speeds, tmp_path, child_env, file_faults):
    """One writer runs in a pid namespace of its own, whose processes the
    host's writer cannot see, and the other way round. For three seconds
    both save one target again and again; no save fails: not when the
    other's cleaning takes a temporary file just made, nor when the other
    replaced the target meanwhile, however often (a writer whose every open
    comes 1 ms late, as on a busy machine, and one whose flushes are instant,
    as in memory, which replaces the target dozens of times while the slow
    one writes)."""
    *faults, least = SPEEDS[speeds]
    target = tmp_path / ("net" + SUFFIX)
    child = [sys.executable, str(Path(__file__).parent / "checkpoint_child.py"), "loop", "3", str(target)]
    env = dict(child_env, PYTHONBREAKPOINT="0")
    writers = [subprocess.Popen(command, env=env if fault is None else with_fault(env, file_faults, fault),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for command, fault in zip((in_a_pid_namespace(child), child), faults)]
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        assert writer.returncode == 0, err
        saves, failures, first = out.split(" ", 2)
        assert int(failures) == 0 and int(saves) > least, (saves, failures, first)
    assert os.listdir(tmp_path) == [target.name]


def test_a_leftover_is_known_by_its_lock_whatever_process_id_it_is_named_with(tmp_path, child_env):
    """A save killed in a pid namespace of its own leaves a temporary file
    named with its process id there (2, 3, ...), which a process of the host
    may well have too: no writer holds it locked, so the next save of the
    target on the host removes it, in every writer."""
    targets = [folder / ("net" + SUFFIX) for folder in folders_of_each_writer(tmp_path)]
    for target in targets:
        target.parent.mkdir()
    killer = [sys.executable, str(Path(__file__).parent / "checkpoint_child.py"), "die",
              *(part for target, writer in zip(targets, WRITERS) for part in (target, writer))]
    done = subprocess.run(in_a_pid_namespace(killer), env=dict(child_env, PYTHONBREAKPOINT="0"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for target, writer, left in zip(targets, WRITERS, done.stdout.split()):
        assert os.listdir(target.parent) == [left] and left.startswith("net_lmr.tmp-"), left
        save(writer, target)
        assert os.listdir(target.parent) == [target.name], writer


@pytest.mark.parametrize("fault", ["fsync-file", "fsync-folder"])
def test_a_failed_flush_fails_the_save_only_before_the_rename(fault, tmp_path, child_env, file_faults):
    """In every writer. The new file's flush fails (EIO) before it is renamed
    over the previous one: an OSError naming the target, the previous file
    whole, nothing left beside it. The folder's flush fails after the rename:
    the new file is in place and the previous one gone, so the save does not
    fail; a warning says that a crash of the system may still undo it."""
    folders = folders_of_each_writer(tmp_path)
    before = {}
    for folder in folders:
        checkpoint_child.save(checkpoint_child.network(4, 1.0), str(folder))
        before[folder] = (folder / ("net" + SUFFIX)).read_bytes()
    lines = iter(checkpoint_child.run(with_fault(child_env, file_faults, fault), "once", *folders))
    for folder, writer in zip(folders, WRITERS):
        target = folder / ("net" + SUFFIX)
        if fault == "fsync-file":
            assert next(lines).startswith(f"OSError {target} [Errno {errno.EIO}] Input/output error")
            assert target.read_bytes() == before[folder]
        else:
            assert next(lines) == (f"Warning: the new file {str(target)!r} is in place, but its folder could not be "
                                   "flushed to disk (Input/output error), so a crash of the system may still undo "
                                   "the save.")
            assert next(lines) == "saved"
            assert target.read_bytes() == saved_bytes(writer, tmp_path / f"expected-{writer}")
        assert os.listdir(folder) == [target.name]
    assert next(lines, None) is None


@needs_root
@pytest.mark.parametrize("folder_mode", [0o755, 0o1777], ids=["their folder", "their sticky folder"])
@pytest.mark.parametrize("previous", [True, False], ids=["their file replaced", "a first save"])
def test_a_file_swapped_in_at_the_temporary_name_is_neither_moved_nor_given_away(folder_mode, previous, user,
                                                                                tmp_path, child_env, file_faults):
    """Root saves into a folder another user owns, over that user's file
    (0666) or as a first save; while the save writes, the user renames a
    root-only file (0600) of the folder onto the save's temporary name. The
    save raises an OSError naming the target and moves nothing: root's file
    keeps its owner, mode and content, and the target stays as it was, in
    every writer."""
    uid, gid, _, _ = user
    folders = folders_of_each_writer(tmp_path)
    for folder in folders:
        folder.mkdir()
        os.chown(folder, uid, gid)
        os.chmod(folder, folder_mode)
        if previous:
            theirs = folder / ("net" + SUFFIX)
            theirs.write_bytes(b"their file")
            os.chown(theirs, uid, gid)
            os.chmod(theirs, 0o666)
        (folder / "roots").write_bytes(b"root's file")
        os.chmod(folder / "roots", 0o600)
    env = dict(with_fault(child_env, file_faults, "swap-temporary"), FILE_FAULT_FILE="roots")
    for folder, line in zip(folders, checkpoint_child.run(env, "once", *folders), strict=True):
        target = folder / ("net" + SUFFIX)
        assert line.startswith(f"OSError {target} [Errno {errno.EBUSY}] Device or resource busy: "), line
        if previous:
            status = target.stat()
            assert (target.read_bytes(), status.st_uid, stat.S_IMODE(status.st_mode)) == (b"their file", uid, 0o666)
        [swapped] = [name for name in os.listdir(folder) if name != target.name]
        assert swapped.startswith("net_lmr.tmp-") and sorted(os.listdir(folder)) == sorted(
            [swapped] + [target.name] * previous)
        status = (folder / swapped).stat()
        assert ((folder / swapped).read_bytes(), status.st_uid, stat.S_IMODE(status.st_mode)) == \
            (b"root's file", 0, 0o600)


INTERRUPTED_LINE = ("Ctrl-C came once the new file {!r} was in place: the save completed; another Ctrl-C stops the "
                    "program.")


def test_ctrl_c_at_any_moment_of_a_save_keeps_a_whole_file_and_the_process(tmp_path, child_env, file_faults):
    """In every writer, SIGINT comes at the first call the save makes to
    write, flush, lock or rename, then at the second, and so on, one save
    after another: a save that raises KeyboardInterrupt leaves the previous
    file whole; one whose new file was in place by then completes, returns
    and prints one line saying so; no interrupt surfaces after a save
    returned, nothing is left beside the file, and the process goes on to
    its end (torch 1.13's archive writer, let go unfinished, writes through
    the pickle form's file object after its save)."""
    folders = folders_of_each_writer(tmp_path)
    lines = checkpoint_child.run(with_fault(child_env, file_faults, "interrupt"), "interrupts", *folders)
    assert [line for line in lines if line.startswith("bad")] == []
    said = [line for line in lines if line.startswith("said ")]
    counts = [tuple(map(int, line.split())) for line in lines if not line.startswith("said ")]
    assert len(counts) == len(folders) and all(interrupted > 1 and completed > 1 for interrupted, completed in counts)
    assert said == ["said " + INTERRUPTED_LINE.format(str(folder / ("net" + SUFFIX))) for folder in folders]


def test_without_proc_a_writer_given_a_path_is_refused(tmp_path, child_env):
    """/proc hidden (a mount namespace where an empty file system covers it):
    a writer given a path could be given only a path by names, which may
    lead elsewhere by the time it writes, so the safetensors forms raise an
    OSError saying that /proc is needed, and the previous file stays; the
    codec and the pickle form, which write through the open file, save."""
    if not ROOT:
        pytest.skip("needs root: a mount namespace of one's own")
    folders = folders_of_each_writer(tmp_path)
    for folder in folders:
        checkpoint_child.save(checkpoint_child.network(4, 1.0), str(folder))
    before = {folder: (folder / ("net" + SUFFIX)).read_bytes() for folder in folders}
    lines = checkpoint_child.run(child_env, "noproc", *folders)
    if lines and lines[0].startswith("cannot hide /proc"):
        pytest.skip(lines[0])
    for folder, writer, line in zip(folders, WRITERS, lines, strict=True):
        target = folder / ("net" + SUFFIX)
        if writer in ("codec", "pickle"):
            assert line == "saved"
            assert target.read_bytes() == saved_bytes(writer, tmp_path / f"expected-{writer}")
        else:
            assert line.startswith(f"OSError {target} [Errno {errno.EOPNOTSUPP}] Operation not supported: ") and \
                "/proc" in line, line
            assert target.read_bytes() == before[folder]
        assert os.listdir(folder) == [target.name]


# --- files the caller may not write, owners and groups ---

OTHER_GROUP = 4242  # a supplementary group of the user in the group case


@pytest.fixture
def user():
    """The user a child runs as (nobody when the tests run as root, else the
    tests' own user): its ids, a supplementary group it may give files, and
    the function that makes a child that user."""
    if not ROOT:
        groups = [group for group in os.getgroups() if group != os.getegid()]
        return os.geteuid(), os.getegid(), groups[0] if groups else None, None
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody' to run as")

    def become_nobody():
        os.setgroups([OTHER_GROUP])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)

    return nobody.pw_uid, nobody.pw_gid, OTHER_GROUP, become_nobody


@pytest.fixture
def shared_folder(user):
    """A folder under the system's temporary folder that the user owns."""
    folder = Path(tempfile.mkdtemp(prefix="lumoraxt-"))
    os.chown(folder, user[0], user[1])
    yield folder
    for inner in folder.iterdir():
        os.chmod(inner, 0o755)
    shutil.rmtree(folder)


def reachable_by_others(path):
    """Whether other users may pass through every folder on the way to `path`."""
    return all(os.stat(folder).st_mode & stat.S_IXOTH for folder in (path, *path.parents))


@pytest.fixture
def child_as_user(user, child_env):
    """The command, environment and working folder that run
    checkpoint_child.py as the user. Another user may not read a clone in a
    private folder (mode 0700, as mktemp -d makes it), so that user gets a
    copy of the script and of the packages in a folder it may read."""
    if user[3] is None:
        yield [sys.executable, str(Path(__file__).parent / "checkpoint_child.py")], child_env, None
        return
    import lumora
    import lumoraxt

    copy = Path(tempfile.mkdtemp(prefix="lumoraxt-child-"))
    try:
        os.chmod(copy, 0o755)
        if not reachable_by_others(copy):
            pytest.skip(f"another user cannot reach {copy.parent}, where it would get its copy of the packages")
        if os.statvfs(copy).f_flag & os.ST_NOEXEC:
            pytest.skip(f"{copy.parent} is mounted noexec: the copy of the packages could not be loaded from it")
        for package in (lumoraxt, lumora):
            shutil.copytree(os.path.dirname(package.__file__), copy / package.__name__,
                            ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(Path(__file__).parent / "checkpoint_child.py", copy)
        for folder, _, files in os.walk(copy):  # whatever umask the clone was made with
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)
        yield [sys.executable, str(copy / "checkpoint_child.py")], dict(child_env, PYTHONPATH=str(copy)), copy
    finally:
        shutil.rmtree(copy)


OTHER_USER = 4243  # a user id of no account, owning files in the sticky folder cases
STICKY_REFUSAL = ("[Errno 1] Operation not permitted: a save replaces the file by a new file renamed over it, and in "
                  "a folder with the sticky bit (as /tmp) only the file's owner (uid {}), the folder's owner (uid {}) "
                  "or root may replace it")

# What a user's save finds: the file's owner, group and mode, the folder's
# owner and mode ("user": the user's, "other": another user's, or a
# supplementary group of the user, "root"), and the start of the error
# refusing it, or None when the file is replaced.
SAVE_CASES = {
    "read-only file": ("user", "user", 0o444, "user", 0o755, "[Errno 13] Permission denied"),
    # torch.save would write the file in place; a save that replaces it whole needs the folder.
    "read-only folder": ("user", "user", 0o644, "user", 0o555,
                         "[Errno 13] Permission denied: the file is written to a new file in its folder and renamed "
                         "over the old one, and the folder is not writable"),
    "file of another group": ("user", "other", 0o664, "user", 0o755, None),
    # torch.save would write the file in place; a rename over it is refused.
    "another user's file in a sticky folder": ("other", "user", 0o666, "root", 0o1777,
                                               STICKY_REFUSAL.format(OTHER_USER, 0)),
    "another user's file in the user's sticky folder": ("other", "user", 0o666, "user", 0o1777, None),
    "the user's file in root's sticky folder": ("user", "user", 0o666, "root", 0o1777, None),
}


def test_a_user_saves_only_where_they_may_write(user, shared_folder, child_as_user):
    """Every case of SAVE_CASES that can be set up here (other users' files
    need root, a group case a second group), in one child run, for every
    writer."""
    uid, gid, group, become = user
    owner = {"user": uid, "other": OTHER_USER, "root": 0}
    cases = {case: values for case, values in SAVE_CASES.items()
             if (ROOT or {values[0], values[3]} == {"user"}) and (values[1] != "other" or group is not None)}
    targets, before = {}, {}
    for c, (case, (file_owner, file_group, file_mode, folder_owner, folder_mode, _)) in enumerate(cases.items()):
        for i, writer in enumerate(WRITERS):
            folder = shared_folder / f"{c}.{i}-{writer}"
            target = targets[case, writer] = folder / ("net" + SUFFIX)
            folder.mkdir()
            save(writer, target, 1.0)
            before[target] = target.read_bytes(), folder.stat().st_mtime_ns
            os.chown(target, owner[file_owner], {"user": gid, "other": group}[file_group])
            os.chmod(target, file_mode)
            os.chown(folder, owner[folder_owner], gid)
            os.chmod(folder, folder_mode)
    command, env, cwd = child_as_user
    done = subprocess.run([*command, "once", *(target.parent for target in targets.values())],
                          env=dict(env, PYTHONBREAKPOINT="0"), cwd=cwd, capture_output=True, text=True, timeout=120,
                          preexec_fn=become)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")[:-1]
    assert len(lines) == len(targets)
    for ((case, writer), target), line in zip(targets.items(), lines):
        _, file_group, file_mode, _, _, refusal = cases[case]
        old_bytes, old_folder_time = before[target]
        assert os.listdir(target.parent) == [target.name], (case, writer)
        if refusal is None:
            assert line == "saved", (case, writer)
            status = target.stat()
            # The user cannot give a file away: a file it replaces becomes its own.
            expected = (uid, {"user": gid, "other": group}[file_group], file_mode)
            assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == expected, (case, writer)
            assert target.read_bytes() != old_bytes, (case, writer)
            continue
        assert line.startswith(f"PermissionError {target} {refusal}"), (case, writer, line)
        assert target.read_bytes() == old_bytes, (case, writer)
        # Refused before anything was written: no file was made in the folder, even for a moment.
        assert target.parent.stat().st_mtime_ns == old_folder_time, (case, writer)


@needs_root
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("folder_mode", [0o755, 0o1777], ids=["folder", "sticky folder"])
def test_root_replaces_another_users_read_only_file_keeping_owner_group_and_mode(writer, folder_mode, tmp_path):
    nobody = pwd.getpwnam("nobody")
    os.chmod(tmp_path, folder_mode)
    target = tmp_path / ("net" + SUFFIX)
    save(writer, target, 1.0)
    old = target.read_bytes()
    os.chown(target, nobody.pw_uid, nobody.pw_gid)
    os.chmod(target, 0o440)
    save(writer, target, 2.0)  # root may write any file, as torch.save's open does
    status = target.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (nobody.pw_uid, nobody.pw_gid, 0o440)
    assert target.read_bytes() != old and os.listdir(tmp_path) == [target.name]


# --- long names and the temporary file ---

@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("letter", ["n", "é"], ids=["one byte", "two bytes"])
def test_a_name_as_long_as_the_folder_allows_is_saved(writer, letter, tmp_path):
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    room = limit - len(SUFFIX)
    stem = letter * (room // len(letter.encode()))
    name = stem + "n" * (room - len(stem.encode())) + SUFFIX
    assert len(name.encode()) == limit
    target = tmp_path / name
    save(writer, target)
    first = target.read_bytes()
    save(writer, target)  # a replacing save, through a temporary file of a shortened name
    assert target.read_bytes() == first and os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("writer", ["safetensors", "weight tying"])
def test_a_checkpoint_is_written_through_one_temporary_file(writer, monkeypatch, tmp_path):
    """The codec's writer, called by the checkpoint's with the checkpoint's
    temporary file, writes into that file instead of making another."""
    real_save_file = net_tools.save_file
    seen = []

    def save_file(tensors, path, metadata=None):
        inode = os.stat(path).st_ino
        real_save_file(tensors, path, metadata=metadata)
        seen.append((os.stat(path).st_ino == inode, os.listdir(tmp_path)))

    monkeypatch.setattr(net_tools, "save_file", save_file)
    save(writer, tmp_path / ("net" + SUFFIX))
    [(same_file, names)] = seen
    assert same_file and len(names) == 1 and names[0].startswith("net_lmr.tmp-")
    assert os.listdir(tmp_path) == ["net" + SUFFIX]
