"""What a save replaces, for the codec's save_file and every checkpoint form:
devices, FIFOs and pipes are written in place, never replaced by a file; a
file the caller may not write is refused before anything is written; a
replaced file keeps its owner, group and mode; a symlink is followed to the
file it names; a name as long as the folder
allows is saved; one save makes one temporary file."""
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


@pytest.mark.parametrize("case", ["read-only file", "read-only folder", "file of another group"])
def test_a_user_saves_only_where_they_may_write(case, user, shared_folder, child_env):
    uid, gid, group, become = user
    if case == "file of another group" and group is None:
        pytest.skip("the user belongs to no second group")
    folders = [shared_folder / f"{i}-{writer}" for i, writer in enumerate(WRITERS)]
    before = {}
    for folder, writer in zip(folders, WRITERS):
        target = folder / ("net" + SUFFIX)
        folder.mkdir()
        save(writer, target, 1.0)
        before[target] = target.read_bytes()
        os.chown(target, uid, group if case == "file of another group" else gid)
        os.chmod(target, {"read-only file": 0o444, "read-only folder": 0o644}.get(case, 0o664))
        os.chown(folder, uid, gid)
        os.chmod(folder, 0o555 if case == "read-only folder" else 0o755)
    done = subprocess.run([sys.executable, str(Path(__file__).parent / "checkpoint_child.py"), "once", *folders],
                          env=dict(child_env, PYTHONBREAKPOINT="0"), capture_output=True, text=True, timeout=120,
                          preexec_fn=become)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")[:-1]
    for folder, line in zip(folders, lines):
        target = folder / ("net" + SUFFIX)
        assert os.listdir(folder) == [target.name]
        if case == "file of another group":
            assert line == "saved"
            status = target.stat()
            assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (uid, group, 0o664)
            assert target.read_bytes() != before[target]
            continue
        assert line.startswith(f"PermissionError {target} [Errno 13] Permission denied")
        if case == "read-only folder":
            # torch.save would write the file in place; a save that replaces it whole needs the folder.
            assert "renamed over the old one, and the folder is not writable" in line
        assert target.read_bytes() == before[target]
    assert len(lines) == len(folders)


@needs_root
@pytest.mark.parametrize("writer", WRITERS)
def test_root_replaces_another_users_read_only_file_keeping_owner_group_and_mode(writer, tmp_path):
    nobody = pwd.getpwnam("nobody")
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
