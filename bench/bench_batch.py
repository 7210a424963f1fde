"""Time of one training batch: n mode, p mode through the add-on, and the same
candidate training written in plain PyTorch, for an MLP and a conv net whose
wrapped layers dominate, and a small MLP whose layers are all wrapped.

One candidate per wrapped layer, as large as its layer. In p mode the network
is frozen, as the switch to p mode freezes it, and so is the plain version's.
The three versions take turns in rounds on one thread, each round running
them forwards and then backwards (n, p, plain, plain, p, n), so that a change
in the machine's speed during a round weighs on all three alike; each turn
enters its mode as the switch does. Each round gives the ratios p/n and
add-on/plain (ours / reference, below 1: ours is faster); the median
per-batch times and the median of each round's ratio are reported. Targets:
p/n at most 1.6 for the MLP and 1.75 for the conv net (a p-mode batch adds
the candidates' forward pass and weight gradients, but drops the network's
weight gradients: about 4/3 of the arithmetic where the wrapped layers
dominate, plus the step-time statistics), and add-on/plain at most 1 for all
three. The small MLP's p/n is reported: there the per-layer work of the
candidate machinery, not the arithmetic, sets it.

Large temporaries that glibc maps and unmaps afresh cost page faults that
dwarf the arithmetic and make timings bimodal here; the benchmark therefore
keeps freed memory in the heap (mallopt), for every version alike.

    PYTHONPATH=python /usr/bin/python3 bench/bench_batch.py
"""
import copy
import ctypes
import statistics
import time

import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import dendrite_ops as D
from lumoraxt import train_monitor as TM
from results import record

INITIAL_BATCHES = 10  # a short equal-weight phase, then running averages
ROUNDS = 15


def mlp():
    return nn.Sequential(nn.Linear(64, 256), nn.ReLU(), nn.Linear(256, 256), nn.ReLU(), nn.Linear(256, 10)), \
        ["0", "2"], (torch.randn(256, 64), torch.randint(0, 10, (256,)))


def convnet():
    net = nn.Sequential(nn.Conv2d(3, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
                        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))
    return net, ["0", "2"], (torch.randn(32, 3, 32, 32), torch.randint(0, 10, (32,)))


def small_mlp():
    return nn.Sequential(nn.Linear(32, 128), nn.ReLU(), nn.Linear(128, 128), nn.ReLU(), nn.Linear(128, 10)), \
        ["0", "2", "4"], (torch.randn(64, 32), torch.randint(0, 10, (64,)))


def timed(step, batches=20):
    start = time.perf_counter()
    for _ in range(batches):
        step()
    return (time.perf_counter() - start) / batches


def filtered_adam(model):
    """Adam over the parameters that train in the current mode, without hooks."""
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    TM.filter_params(optimizer)
    return optimizer


def addon_step(model, optimizer, data):
    tracker = GLM.lmr_tracker
    x, target = data

    def step():
        tracker.apply_xt_zero()
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), target).backward()
        if tracker.member_vars["mode"] == "p":
            tracker.apply_xt_grads()
        optimizer.step()

    return step


class PlainCandidates:
    """Cascade-correlation candidate training in plain PyTorch: one candidate
    beside each layer of a frozen network, its output and the layer's error
    kept per batch, and the same loss and running statistics as the add-on's
    defaults."""

    def __init__(self, model, names):
        model.requires_grad_(False)
        self.layers = [model.get_submodule(name) for name in names]
        self.candidates = [self._fresh(layer) for layer in self.layers]
        self.state = [None] * len(self.layers)
        self.pairs = [[] for _ in self.layers]
        for index, layer in enumerate(self.layers):
            layer.register_forward_hook(self._forward_hook(index))

    @staticmethod
    def _fresh(layer):
        candidate = copy.deepcopy(layer)
        candidate.reset_parameters()
        return candidate.requires_grad_(True)

    def parameters(self):
        return [p for candidate in self.candidates for p in candidate.parameters()]

    def _forward_hook(self, index):
        def hook(layer, inputs, out):
            candidate_out = torch.sigmoid(self.candidates[index](inputs[0].detach()))
            pair = [candidate_out, None]
            self.pairs[index].append(pair)
            if not out.requires_grad:  # nothing before it trains: the error needs a leaf here
                out = out.detach().requires_grad_()
            out.register_hook(lambda grad: pair.__setitem__(1, grad.detach()))
            return out
        return hook

    def _stats(self, index, out):
        if self.state[index] is None:
            shape = [out.shape[1]]
            self.state[index] = {k: torch.zeros(shape) for k in
                                 ("error", "centre", "output", "corr", "pearson", "best")}
            self.state[index]["n"] = 0
        return self.state[index]

    def apply(self):
        for index, pairs in enumerate(self.pairs):
            for out, error in pairs:
                dims = [d for d in range(out.dim()) if d != 1]
                view = [-1 if d == 1 else 1 for d in range(out.dim())]
                s = self._stats(index, out)
                # A neuron whose error has the same value on every sample
                # (a dead ReLU's) is left out of the loss and the statistics.
                varies = error.amax(dims) != error.amin(dims)
                sign = torch.sign(s["corr"]) * varies
                loss = ((-out) * sign.view(view) * (error - s["centre"].view(view))).sum()
                loss.backward()
                with torch.no_grad():
                    o = out.detach()
                    std_err = error.std(dims, correction=0).clamp(min=1e-8)
                    std_out = o.std(dims, correction=0).clamp(min=1e-8)
                    centred = error - s["centre"].view(view)
                    spread = centred.square().mean(dims).sqrt().clamp(min=1e-8)  # about the running centre
                    cov = ((o - s["output"].view(view)) * centred).mean(dims) / spread
                    pearson = ((o - o.mean(dims, keepdim=True)) * (error - error.mean(dims, keepdim=True))).mean(dims)
                    pearson = pearson / (std_err * std_out)
                    error_mean = error.sum(dims) * 0.01 / (error.numel() // error.shape[1])
                    s["error"].copy_(torch.where(varies, s["error"] * 0.99 + error_mean, s["error"]))
                    mean_out = o.mean(dims)
                    first = s["n"] < INITIAL_BATCHES
                    n = s["n"]
                    for key, new in (("output", mean_out), ("corr", cov), ("pearson", pearson)):
                        average = (s[key] * n + new) / (n + 1) if first else s[key] * 0.99 + new * 0.01
                        s[key].copy_(torch.where(varies, average, s[key]))
                    if first:
                        s["best"].zero_()
                        s["n"] += 1
            pairs.clear()


def plain_step(model, names, data):
    trainer = PlainCandidates(model, names)
    optimizer = torch.optim.Adam(trainer.parameters(), lr=1e-3)
    x, target = data

    def step():
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), target).backward()
        trainer.apply()
        optimizer.step()

    return step


def lumorized(make):
    """A fresh host and the network of `make` with its layers wrapped:
    (model, names of the wrapped layers, batch)."""
    torch.manual_seed(0)
    GLM.pc, GLM.lmr_tracker = GLM.LumoraConfig(), GLM.LmrTracker()
    GLM.pc.set_initial_correlation_batches(INITIAL_BATCHES)
    model, names, data = make()
    ULM.lumorize_model(model, names)
    return model, names, data


def bench(name, make, batches, p_target):
    """`batches` per turn: enough for a turn to outlast the timer's noise."""
    model, names, data = lumorized(make)
    tracker = GLM.lmr_tracker
    n_step = addon_step(model, filtered_adam(model), data)
    tracker.set_mode("p")
    p_step = addon_step(model, filtered_adam(model), data)

    def enter(mode):
        """What a switch to `mode` changes for a batch, without a new p phase."""
        tracker.member_vars["mode"] = mode
        (D.freeze_for_p_mode if mode == "p" else D.unfreeze_after_p_mode)(model)
    torch.manual_seed(0)
    plain_model, plain_names, _ = make()
    plain = plain_step(plain_model, plain_names, data)

    steps = {"n": n_step, "p": p_step, "plain": plain}
    times = {key: [] for key in steps}
    p_over_n, p_over_plain = [], []
    for round_ in range(ROUNDS + 1):  # the first round warms up
        spent = dict.fromkeys(steps, 0.0)
        for key in ("n", "p", "plain", "plain", "p", "n"):
            enter("n" if key == "n" else "p")
            spent[key] += timed(steps[key], batches) / 2
        if round_:
            for key, value in spent.items():
                times[key].append(value)
            p_over_n.append(spent["p"] / spent["n"])
            p_over_plain.append(spent["p"] / spent["plain"])
    n_time, p_time, plain_time = (statistics.median(times[key]) for key in ("n", "p", "plain"))
    p_over_n, p_over_plain = statistics.median(p_over_n), statistics.median(p_over_plain)
    print(f"{name:9s} n-mode {n_time * 1e3:7.3f} ms  p-mode {p_time * 1e3:7.3f} ms  "
          f"plain candidates {plain_time * 1e3:7.3f} ms  p/n {p_over_n:5.3f}x  "
          f"add-on/plain {p_over_plain:5.3f}x")
    record(f"batch {name}: p-mode / n-mode", p_over_n, p_target)
    record(f"batch {name}: p-mode add-on / plain candidate training", p_over_plain, 1.0)


def keep_freed_memory():
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_trim_threshold, 1 << 30)
    libc.mallopt(m_mmap_threshold, 1 << 30)


if __name__ == "__main__":
    keep_freed_memory()
    torch.set_num_threads(1)
    bench("mlp", mlp, batches=2, p_target=1.6)
    bench("convnet", convnet, batches=3, p_target=1.75)
    bench("mlp small", small_mlp, batches=10, p_target=None)
