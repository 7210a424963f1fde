"""Forward pass of a restored network (cascade modules) against a hand-written
plain-PyTorch module computing the same cascade, and against the training
network's n-mode forward pass, which carries the candidate machinery.

A small MLP and a small conv net, every wrapped layer with three installed
dendrites; all passes under no_grad on one intra-op thread, taking turns in
rounds; the median time per pass of each is reported. Then the threaded
cascade pass (one thread per layer) against the unthreaded one, for one
wrapped Linear(1024, 1024) with three dendrites on a batch of 512, where the
layers' work releases the interpreter lock and can overlap.

Ratios are ours / reference: below 1 means the restored network is faster.
Targets: restored / plain cascade at most 1.1, restored / training n-mode
below 1; threaded / in turn is reported without a target.

    PYTHONPATH=python /usr/bin/python3 bench/bench_restore.py
"""
import copy
import os
import statistics
import sys

import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from bench_batch import keep_freed_memory, timed  # noqa: E402
from grown_networks import grow  # noqa: E402
from lumora import globals_lumora as GLM  # noqa: E402
from lumora import utils_lumora as ULM  # noqa: E402
from lumoraxt import restorer as CL  # noqa: E402
from lumoraxt import segment_net as BLM  # noqa: E402
from results import record  # noqa: E402

DENDRITES = 3
ROUNDS = 9


class PlainCascade(nn.Module):
    """One neuron's cascade written directly: entry o - 1 of `weights` holds
    the weights into layer o from every earlier layer."""

    def __init__(self, dendrites, main, weights, view):
        super().__init__()
        self.dendrites = nn.ModuleList(dendrites)
        self.main = main
        self.register_buffer("weights", weights)
        self.view = view

    def forward(self, x):
        results = []
        for o, layer in enumerate(self.dendrites):
            out = layer(x)
            for i in range(o):
                out = out + self.weights[o - 1][i].view(self.view) * results[i]
            results.append(torch.sigmoid(out))
        out = self.main(x)
        for i, result in enumerate(results):
            out = out + self.weights[-1][i].view(self.view) * result
        return out


def plain_copy(restored):
    """The restored network with every cascade module written as PlainCascade."""
    plain = copy.deepcopy(restored)
    for name, module in list(plain.named_modules()):
        if type(module) is CL.LMRModulePyThread:
            layers = list(module.layer_array)
            cascade = PlainCascade(layers[:-1], layers[-1], module.skip_weights.clone(), module.view_tuple.tolist())
            parent_name, _, child = name.rpartition(".")
            setattr(plain.get_submodule(parent_name), child, cascade)
    return plain


def mlp():
    return nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10)), \
        ["0", "2", "4"], torch.randn(32, 32)


def convnet():
    net = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))
    return net, ["0", "2", "6"], torch.randn(8, 3, 16, 16)


def wide():
    return nn.Sequential(nn.Linear(1024, 1024)), ["0"], torch.randn(512, 1024)


def grown_and_restored(make):
    GLM.pc, GLM.lmr_tracker = GLM.LumoraConfig(), GLM.LmrTracker()
    torch.manual_seed(0)
    model, names, x = make()
    ULM.lumorize_model(model, names)
    for neuron in GLM.lmr_tracker.neuron_module_vector:
        grow(neuron, DENDRITES)
    restored = CL.refresh_net(BLM.blockwise_network(copy.deepcopy(model)))
    return model, restored, x


def median_times(passes, calls):
    """Median seconds per call of each pass, the passes taking turns."""
    times = {name: [] for name in passes}
    for round_ in range(ROUNDS + 1):  # the first round warms up
        for name, run in passes.items():
            seconds = timed(run, calls)
            if round_:
                times[name].append(seconds)
    return {name: statistics.median(values) for name, values in times.items()}


def bench_forward(name, make):
    model, restored, x = grown_and_restored(make)
    plain = plain_copy(restored)
    with torch.no_grad():
        assert torch.equal(restored(x), plain(x)) and torch.equal(restored(x), model(x))
        t = median_times({"restored": lambda: restored(x), "plain": lambda: plain(x),
                          "training": lambda: model(x)}, calls=200)
    print(f"{name:8s} restored {t['restored'] * 1e6:8.1f} us  plain cascade {t['plain'] * 1e6:8.1f} us  "
          f"training n-mode {t['training'] * 1e6:8.1f} us  restored/plain {t['restored'] / t['plain']:5.2f}x  "
          f"restored/training {t['restored'] / t['training']:5.2f}x")
    record(f"restored forward {name}: restored / plain cascade", t["restored"] / t["plain"], 1.1)
    record(f"restored forward {name}: restored / training n-mode", t["restored"] / t["training"], 1.0, "<")


def bench_threads(name, make):
    _, restored, x = grown_and_restored(make)

    def threaded():
        CL.doing_threading = True
        restored(x)
        CL.doing_threading = False

    with torch.no_grad():
        t = median_times({"threaded": threaded, "in turn": lambda: restored(x)}, calls=2)
    print(f"{name:8s} threaded {t['threaded'] * 1e3:8.2f} ms  in turn {t['in turn'] * 1e3:8.2f} ms  "
          f"threaded/in turn {t['threaded'] / t['in turn']:5.2f}x  ({DENDRITES + 1} layers)")
    record(f"restored forward {name}: threaded / unthreaded", t["threaded"] / t["in turn"])


if __name__ == "__main__":
    keep_freed_memory()
    torch.set_num_threads(1)
    bench_forward("mlp", mlp)
    bench_forward("convnet", convnet)
    bench_threads("wide", wide)
