"""What a save replaces, for the codec's save_file and every checkpoint form:
devices, FIFOs and pipes are written in place, never replaced by a file; a
symlink is followed to the file it names, and other hard links keep the old
file; the temporary files of killed saves are removed by the next save; a
file the caller may not write or replace is refused before anything is
written; a replaced file keeps its owner, group and mode; a name as long as
the folder allows is saved; one save makes one temporary file."""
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


def test_a_deleted_file_open_in_proc_fd_is_written_in_place(tmp_path):
    """No name leads to it any more: it is written through its descriptor,
    and nothing is made beside its old name."""
    path = tmp_path / "deleted.safetensors"
    path.write_bytes(b"previous")
    opened = os.open(path, os.O_RDWR)
    try:
        path.unlink()
        net_tools.save_file({"x": torch.arange(4.0)}, f"/proc/self/fd/{opened}")
        data = os.pread(opened, 1 << 16, 0)
    finally:
        os.close(opened)
    net_tools.save_file({"x": torch.arange(4.0)}, str(path))
    assert data == path.read_bytes() and os.listdir(tmp_path) == [path.name]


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


# --- temporary files that killed saves left ---

DEAD = 9_999_999  # above the largest process id Linux gives (4194304): no process has it


def ended_process():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def temporary_name(name, pid, folder):
    """The name of a temporary file that process `pid` makes for a save of
    `name` in `folder`: the name up to its last dot, shortened to fit."""
    suffix = f".tmp-{pid}-{os.urandom(8).hex()}"
    room = os.pathconf(folder, "PC_NAME_MAX") - len(suffix)
    return name.rsplit(".", 1)[0].encode()[:room].decode(errors="ignore") + suffix


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("length", ["short", "longest"])
def test_a_save_removes_the_temporary_files_that_killed_saves_of_its_target_left(writer, length, tmp_path):
    """Those of processes that no longer exist, which no writer holds locked;
    a live writer's file, other targets' and other files stay."""
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    name = "net" + SUFFIX if length == "short" else "n" * (limit - len(SUFFIX)) + SUFFIX
    left = {temporary_name(name, pid, tmp_path) for pid in (DEAD, ended_process())}
    locked = temporary_name(name, DEAD, tmp_path)  # a writer's whose process id is of another pid namespace
    kept = {
        locked,
        temporary_name(name, os.getpid(), tmp_path),  # a live writer's
        temporary_name("other" + SUFFIX, DEAD, tmp_path),
        temporary_name(name, DEAD, tmp_path)[:-16] + "no random digits",
    }
    for file in left | kept:
        (tmp_path / file).write_bytes(b"part of a checkpoint")
    holder = os.open(tmp_path / locked, os.O_RDONLY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        save(writer, tmp_path / name)
    finally:
        os.close(holder)
    assert sorted(os.listdir(tmp_path)) == sorted(kept | {name})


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
