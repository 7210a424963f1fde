"""Saves run in a child process for the checkpoint tests, where a failure may
not touch the test process, or as another user: saves under a file-size
limit, saves killed with SIGKILL at random moments, and single saves.

    checkpoint_child.py fsize <limit in bytes> <folder>...
    checkpoint_child.py kill <folder>...
    checkpoint_child.py once <folder>...

A folder's name ends in "-" and the checkpoint form, or "-codec" for the
codec's save_file of a network's state dictionary to the file a checkpoint
would have. `fsize` saves a large network in each folder with files limited
to the given size and prints, for each save, the name of the error it raised
and the file the error names. `kill` saves a network of all ones in each
folder, then forks a child that saves it again and again with the values 2,
3, ..., and kills that child at a random moment. `once` saves a small
network of all threes in each folder and prints "saved", or the error's
name, the file it names and its text.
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


def save(net, folder):
    form = folder.rsplit("-", 1)[1]
    if form == "codec":
        net_tools.save_file(net.state_dict(), os.path.join(folder, NAME + "_lmr.pt"))
        return
    safe, tying = FORMS[form]
    GLM.pc.set_using_safe_tensors(safe)
    GLM.pc.set_weight_tying_experimental(tying)
    net_tools.xt_save_net(net, folder, NAME)


def failing_saves(limit, folders):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    for folder in folders:
        try:
            save(network(128, 2.0), folder)
            print("saved")
        except Exception as error:  # what the test checks is the file left behind
            print(type(error).__name__, getattr(error, "filename", None), flush=True)


def single_saves(folders):
    for folder in folders:
        try:
            save(network(4, 3.0), folder)
            print("saved")
        except Exception as error:  # what the test checks is the error and the file left behind
            print(type(error).__name__, getattr(error, "filename", None), error)


def killed_saves(folders):
    for folder in folders:
        save(network(64, 1.0), folder)
        child = os.fork()
        if child == 0:
            try:
                value = 2.0
                while True:
                    save(network(64, value), folder)
                    value += 1
            finally:
                os._exit(1)
        time.sleep(random.uniform(0.0, 0.3))
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


if __name__ == "__main__":
    torch.set_num_threads(1)  # no thread pool for the forked children to inherit
    if sys.argv[1] == "fsize":
        failing_saves(int(sys.argv[2]), sys.argv[3:])
    elif sys.argv[1] == "once":
        single_saves(sys.argv[2:])
    else:
        killed_saves(sys.argv[2:])
