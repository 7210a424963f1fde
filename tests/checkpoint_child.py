"""Saves run in a child process for the checkpoint tests, where a failure may
not touch the test process, or as another user: saves under a file-size
limit, saves killed with SIGKILL at random moments, single saves, and saves
racing each other while other processes read.

    checkpoint_child.py fsize <limit in bytes> <folder>...
    checkpoint_child.py kill <folder>...
    checkpoint_child.py once <folder>...
    checkpoint_child.py race <writers> <saves per writer> <folder>...

A folder's name ends in "-" and the checkpoint form, or "-codec" for the
codec's save_file of a network's state dictionary to the file a checkpoint
would have. `fsize` saves a large network in each folder with files limited
to the given size and prints, for each save, the name of the error it
raised, the file the error names and its errno; then it saves a small
network into the folder's name followed by "-later-" and the form, prints
"saved later", and ends normally. `kill` saves a network of all ones in each
folder, then forks a child that saves it again and again with the values 2,
3, ..., and kills that child at a random moment. `once` saves a small
network of all threes in each folder and prints "saved", or the error's
name, the file it names and its text. `race` saves a network of all ones in
each folder, then forks writers that save networks of their own values
(1, 2, ...) there again and again, and two readers that read the file's
bytes until the writers are done; it prints, per folder, the number of
reads and the number of them that were not one writer's whole file.

    checkpoint_child.py die <target> <form> [<target> <form>]...
    checkpoint_child.py loop <seconds> <target>
    checkpoint_child.py interrupts <folder>...
    checkpoint_child.py noproc <folder>...

`die` saves a large network to each target in the given form (a checkpoint
form, or "codec") in a child process whose files are limited to 64 KiB, with
the limit's signal left to end the process, so that the save is killed in
the middle of writing its temporary file; it prints, per target, the name of
the file the killed save left beside it. `loop` saves a small state
dictionary to the target with the codec's save_file again and again for the
given time, and prints the number of saves, of failed saves, and the first
failure.

`interrupts`, run with the fault "interrupt" of file_faults.c preloaded,
saves networks of all 2, 3, ... in each folder (after one of all ones) with
SIGINT coming at the first, second, ... of the save's calls that the fault
counts, until a save ends before its turn; it prints, per folder, the number
of saves that raised KeyboardInterrupt and of those that completed though
SIGINT came, then a line "bad ..." for every save whose outcome was not:
raised, and the previous file in place; or returned, with its own file in
place and, if SIGINT came, one printed line saying so; and the first such
line, after "said". `noproc` hides /proc behind an empty file system in a
mount namespace of its own, then does what `once` does (it prints "cannot
hide /proc" and the reason when it cannot).
"""
import contextlib
import ctypes
import io
import itertools
import os
import random
import resource
import signal
import subprocess
import sys
import time

import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumoraxt import net_tools

# (using_safe_tensors, weight_tying_experimental)
FORMS = {"pickle": (False, False), "safetensors": (True, False), "weight tying": (True, True)}
NAME = "net"


def network(width, value):
    """Four layers of `width` with every parameter `value`, as the host leaves a network."""
    net = nn.Sequential(*[nn.Linear(width, width) for _ in range(4)])
    with torch.no_grad():
        for parameter in net.parameters():
            parameter.fill_(value)
    net.tracker_string = "{}"
    return net


def run(env, *arguments, check=True):
    """This script run with `arguments` in a new interpreter with the
    environment `env`; its output lines. Unless `check` is false, it must
    have ended well."""
    done = subprocess.run([sys.executable, __file__, *map(str, arguments)], env=dict(env, PYTHONBREAKPOINT="0"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 or not check, done.stderr
    return done.stdout.split("\n")[:-1]


def form_of(folder):
    return folder.rsplit("-", 1)[1]


def target_of(folder):
    return os.path.join(folder, NAME + "_lmr.pt")


def save_to(net, target, form):
    """Saves `net` to the file `target` in `form`; a checkpoint form's target
    is named <name>_lmr.pt."""
    if form == "codec":
        net_tools.save_file(net.state_dict(), target)
        return
    safe, tying = FORMS[form]
    GLM.pc.set_using_safe_tensors(safe)
    GLM.pc.set_weight_tying_experimental(tying)
    net_tools.xt_save_net(net, os.path.dirname(target), os.path.basename(target)[:-len("_lmr.pt")])


def save(net, folder):
    if form_of(folder) == "codec":
        os.makedirs(folder, exist_ok=True)  # as xt_save_net makes it
    save_to(net, target_of(folder), form_of(folder))


def failing_saves(limit, folders):
    # A write past the limit then fails (EFBIG) instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    for folder in folders:
        try:
            save(network(128, 2.0), folder)
            print("saved")
        except Exception as error:  # what the test checks is the error and the file left behind
            print(type(error).__name__, getattr(error, "filename", None), getattr(error, "errno", None), flush=True)
        save(network(4, 3.0), f"{folder}-later-{form_of(folder)}")
        print("saved later", flush=True)


def single_saves(folders):
    for folder in folders:
        try:
            save(network(4, 3.0), folder)
            print("saved")
        except Exception as error:  # what the test checks is the error and the file left behind
            print(type(error).__name__, getattr(error, "filename", None), error)


def forked(work):
    """The id of a child process that runs `work()` and ends."""
    child = os.fork()
    if child == 0:
        status = 1
        try:
            work()
            status = 0
        finally:
            os._exit(status)
    return child


def saving_forever(folder):
    value = 2.0
    while True:
        save(network(64, value), folder)
        value += 1


def killed_saves(folders):
    for folder in folders:
        save(network(64, 1.0), folder)
        child = forked(lambda: saving_forever(folder))
        time.sleep(random.uniform(0.0, 0.3))
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


def killed_saves_by_the_size_limit(pairs):
    limit = 64 * 1024

    def work(target, form):
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # Python ignores it
        save_to(network(128, 2.0), target, form)

    for target, form in zip(pairs[::2], pairs[1::2]):
        before = set(os.listdir(os.path.dirname(target)))
        child = forked(lambda: work(target, form))
        status = os.waitpid(child, 0)[1]
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGXFSZ, status
        [left] = set(os.listdir(os.path.dirname(target))) - before
        print(left, flush=True)


def saves_for(seconds, target):
    tensors, saves, failures, first = {"x": torch.zeros(16)}, 0, 0, None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        saves += 1
        try:
            net_tools.save_file(tensors, target)
        except Exception as error:  # what the test checks is that none fails
            failures += 1
            first = first or repr(error)
    print(saves, failures, first, flush=True)


def read_until(target, done, expected, results):
    """Reads the file at `target` until `done` exists; writes the number of
    reads, and of reads that were not one of the `expected` files, to the
    pipe `results`."""
    reads = wrong = 0
    while not os.path.exists(done):
        try:
            with open(target, "rb") as file:
                data = file.read()
        except FileNotFoundError:
            data = None
        reads += 1
        wrong += data not in expected
    os.write(results, f"{reads} {wrong}\n".encode())


def racing_saves(writers, saves, folders):
    for folder in folders:
        target = target_of(folder)
        expected = set()
        for value in range(1, writers + 1):  # each writer's whole file
            save(network(64, float(value)), folder)
            with open(target, "rb") as file:
                expected.add(file.read())
        save(network(64, 1.0), folder)
        done = os.path.join(os.path.dirname(folder), "writers done")
        results, sink = os.pipe()

        def write(value):
            return lambda: [save(network(64, float(value)), folder) for _ in range(saves)]

        readers = [forked(lambda: read_until(target, done, expected, sink)) for _ in range(2)]
        statuses = [os.waitpid(child, 0)[1] for child in [forked(write(v)) for v in range(1, writers + 1)]]
        open(done, "w").close()
        statuses += [os.waitpid(child, 0)[1] for child in readers]
        os.remove(done)
        os.close(sink)
        with os.fdopen(results) as lines:
            counts = [list(map(int, line.split())) for line in lines]
        assert statuses == [0] * len(statuses), statuses
        print(sum(count[0] for count in counts), sum(count[1] for count in counts), flush=True)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def interrupted_saves(folders):
    fired = ctypes.CDLL(None).file_faults_fired
    for folder in folders:
        target, form = target_of(folder), form_of(folder)
        expected_folder = f"{folder}-expected-{form}"
        save(network(4, 1.0), folder)
        interrupted = completed = 0
        bad, said = [], None
        for at in itertools.count(1):
            value = float(at + 1)
            save(network(4, value), expected_folder)
            expected, before, shown = read(target_of(expected_folder)), read(target), io.StringIO()
            os.environ["FILE_FAULT_AT"] = str(at)
            try:
                with contextlib.redirect_stdout(shown):
                    save(network(4, value), folder)
                outcome = "saved"
            except KeyboardInterrupt:
                outcome = "interrupted"
            finally:
                os.environ["FILE_FAULT_AT"] = "0"
            came, printed, now = fired(), shown.getvalue(), read(target)
            left = sorted(os.listdir(folder))
            if outcome == "interrupted":
                interrupted += 1
                if now != before or printed or not came:
                    bad.append(f"bad {at}: raised, {'the previous' if now == before else 'another'} file in place,"
                               f" printed {printed!r}")
            else:
                completed += came
                said = said or printed.strip()
                if now != expected or printed.count("\n") != came:
                    bad.append(f"bad {at}: returned, {'its' if now == expected else 'another'} file in place, "
                               f"printed {printed!r}")
            if left != [NAME + "_lmr.pt"]:
                bad.append(f"bad {at}: left {left}")
            if not came:
                break
        print(interrupted, completed, flush=True)
        print("said", said, flush=True)
        for line in bad:
            print(line, flush=True)


CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 0x40000


def saves_without_proc(folders):
    libc = ctypes.CDLL(None, use_errno=True)
    # Mounts made private first, so that hiding /proc here hides it nowhere else.
    if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0 or \
            libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0:
        print("cannot hide /proc:", os.strerror(ctypes.get_errno()), flush=True)
        return
    single_saves(folders)


if __name__ == "__main__":
    torch.set_num_threads(1)  # no thread pool for the forked children to inherit
    if sys.argv[1] == "fsize":
        failing_saves(int(sys.argv[2]), sys.argv[3:])
    elif sys.argv[1] == "once":
        single_saves(sys.argv[2:])
    elif sys.argv[1] == "die":
        killed_saves_by_the_size_limit(sys.argv[2:])
    elif sys.argv[1] == "loop":
        saves_for(float(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "interrupts":
        interrupted_saves(sys.argv[2:])
    elif sys.argv[1] == "noproc":
        saves_without_proc(sys.argv[2:])
    elif sys.argv[1] == "race":
        racing_saves(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
    else:
        killed_saves(sys.argv[2:])
