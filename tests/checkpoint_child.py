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
"""
import os
import random
import resource
import signal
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


def form_of(folder):
    return folder.rsplit("-", 1)[1]


def target_of(folder):
    return os.path.join(folder, NAME + "_lmr.pt")


def save(net, folder):
    form = form_of(folder)
    if form == "codec":
        os.makedirs(folder, exist_ok=True)  # as xt_save_net makes it
        net_tools.save_file(net.state_dict(), target_of(folder))
        return
    safe, tying = FORMS[form]
    GLM.pc.set_using_safe_tensors(safe)
    GLM.pc.set_weight_tying_experimental(tying)
    net_tools.xt_save_net(net, folder, NAME)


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


if __name__ == "__main__":
    torch.set_num_threads(1)  # no thread pool for the forked children to inherit
    if sys.argv[1] == "fsize":
        failing_saves(int(sys.argv[2]), sys.argv[3:])
    elif sys.argv[1] == "once":
        single_saves(sys.argv[2:])
    elif sys.argv[1] == "race":
        racing_saves(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
    else:
        killed_saves(sys.argv[2:])
