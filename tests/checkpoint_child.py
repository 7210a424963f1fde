"""Saves run in a child process for test_checkpoints.py, where a failure may
not touch the test process: saves under a file-size limit, and saves killed
with SIGKILL at random moments.

    checkpoint_child.py fsize <limit in bytes> <folder>...
    checkpoint_child.py kill <folder>...

A folder's name ends in "-" and the checkpoint form. `fsize` saves a large
network in each folder with files limited to the given size and prints the
name of the error each save raised. `kill` saves a network of all ones in
each folder, then forks a child that saves it again and again with the
values 2, 3, ..., and kills that child at a random moment.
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
    safe, tying = FORMS[folder.rsplit("-", 1)[1]]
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
            print(type(error).__name__)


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
    else:
        killed_saves(sys.argv[2:])
