"""Time of one training batch: n mode, p mode through the add-on, and the same
candidate training written in plain PyTorch, for an MLP and a conv net whose
wrapped layers dominate, and a small MLP whose layers are all wrapped.

First one candidate per wrapped layer, as large as its layer; then the MLP
and the conv net with K = 2, 4 and 8 candidates per wrapped layer, the
plain version calling each candidate on its own. The plain version comes
twice: with the add-on's loss and running statistics, and with the loss's
gradient alone, no statistics, the least candidate training computes. In p
mode the network is frozen, as the switch to p mode freezes it, and so are
the plain versions'. The four versions take turns in rounds on one thread,
each round running them forwards and then backwards (n, p, plain, bare,
bare, plain, p, n), so that a change in the machine's speed during a round
weighs on all alike; each turn enters its mode as the switch does. Each
round gives the ratios p/n, add-on/plain and add-on/plain loss alone (ours /
reference, below 1: ours is faster); the median per-batch times and the
median of each round's ratio are reported.

The floor of p/n is the arithmetic where the wrapped layers dominate and a
backward pass costs about twice a forward pass: against n mode's forward
pass and full backward pass (3), a p-mode batch runs the network's forward
pass (1), its backward pass for the neurons' errors only (1), and each
candidate's forward pass (1) and weight gradients (1): (2 + 2K) / 3, 1.33
with one candidate and 6 with eight; the candidates' activation, the
step-time statistics and the copies come on top. Targets: with one
candidate, p/n at most 1.6 for the MLP and 1.75 for the conv net; with
eight, at most 1.2 times the floor (7.2) for both; add-on/plain at most 1
everywhere; add-on/plain loss alone is reported. The small MLP's p/n is reported: there the per-layer work of
the candidate machinery, not the arithmetic, sets it. The end of the run
lists p/n against the floor for every K.

Large temporaries that glibc maps and unmaps afresh cost page faults that
dwarf the arithmetic and make timings bimodal here; the benchmark therefore
keeps freed memory in the heap (mallopt), for every version alike.

    PYTHONPATH=python /usr/bin/python3 bench/bench_batch.py
    PYTHONPATH=python /usr/bin/python3 bench/bench_batch.py convnet 8   # one case alone
"""
import copy
import ctypes
import statistics
import sys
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
MANY = (2, 4, 8)  # candidates per wrapped layer, besides one
MANY_ROUNDS = 8
MANY_TARGET = 1.2  # p/n at most this times the floor with the most candidates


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
    """Cascade-correlation candidate training in plain PyTorch: `count`
    candidates beside each layer of a frozen network, each called on its own,
    their outputs and the layer's error kept per batch, and the same loss and
    running statistics as the add-on's defaults; with `statistics` off, the
    loss's gradient alone (its sign and centre left at 1 and 0), the least
    that candidate training can compute."""

    def __init__(self, model, names, count, statistics=True):
        model.requires_grad_(False)
        self.statistics = statistics
        self.layers = [model.get_submodule(name) for name in names]
        self.candidates = [[self._fresh(layer) for _ in range(count)] for layer in self.layers]
        self.state = [[None] * count for _ in self.layers]
        self.pairs = [[] for _ in self.layers]
        for index, layer in enumerate(self.layers):
            layer.register_forward_hook(self._forward_hook(index))

    @staticmethod
    def _fresh(layer):
        candidate = copy.deepcopy(layer)
        candidate.reset_parameters()
        return candidate.requires_grad_(True)

    def parameters(self):
        return [p for layer in self.candidates for candidate in layer for p in candidate.parameters()]

    def _forward_hook(self, index):
        def hook(layer, inputs, out):
            cut = inputs[0].detach()
            outs = [torch.sigmoid(candidate(cut)) for candidate in self.candidates[index]]
            pair = [outs, None]
            self.pairs[index].append(pair)
            if not out.requires_grad:  # nothing before it trains: the error needs a leaf here
                out = out.detach().requires_grad_()
            out.register_hook(lambda grad: pair.__setitem__(1, grad.detach()))
            return out
        return hook

    def _stats(self, index, c, out):
        if self.state[index][c] is None:
            shape = [out.shape[1]]
            self.state[index][c] = {k: torch.zeros(shape) for k in
                                    ("error", "centre", "output", "corr", "pearson", "best")}
            self.state[index][c]["n"] = 0
        return self.state[index][c]

    def apply(self):
        for index, pairs in enumerate(self.pairs):
            for outs, error in pairs:
                for c, out in enumerate(outs):
                    if self.statistics:
                        self._train(self._stats(index, c, out), out, error)
                    else:
                        (-out * error).sum().backward()
            pairs.clear()

    @staticmethod
    def _train(s, out, error):
        dims = [d for d in range(out.dim()) if d != 1]
        view = [-1 if d == 1 else 1 for d in range(out.dim())]
        # A neuron whose error has the same value on every sample (a dead
        # ReLU's) is left out of the loss and the statistics.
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


def plain_step(model, names, data, count, statistics=True):
    trainer = PlainCandidates(model, names, count, statistics)
    optimizer = torch.optim.Adam(trainer.parameters(), lr=1e-3)
    x, target = data

    def step():
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), target).backward()
        trainer.apply()
        optimizer.step()

    return step


def lumorized(make, candidates=1):
    """A fresh host and the network of `make` with its layers wrapped, each
    with `candidates` candidates: (model, names of the wrapped layers, batch)."""
    torch.manual_seed(0)
    GLM.pc, GLM.lmr_tracker = GLM.LumoraConfig(), GLM.LmrTracker()
    GLM.pc.set_initial_correlation_batches(INITIAL_BATCHES)
    GLM.pc.set_global_candidates(candidates)
    model, names, data = make()
    ULM.lumorize_model(model, names)
    return model, names, data


def floor(candidates):
    """p/n of the arithmetic alone where the wrapped layers dominate: the
    network's forward pass (1) and its errors-only backward pass (1), and
    each candidate's forward pass (1) and weight gradients (1), against n
    mode's forward pass and full backward pass (3)."""
    return (2 + 2 * candidates) / 3


def bench(name, make, batches, candidates=1, p_target=None, rounds=ROUNDS):
    """`batches` per turn: enough for a turn to outlast the timer's noise.
    Returns the median p/n."""
    model, names, data = lumorized(make, candidates)
    tracker = GLM.lmr_tracker
    n_step = addon_step(model, filtered_adam(model), data)
    tracker.set_mode("p")
    p_step = addon_step(model, filtered_adam(model), data)

    def enter(mode):
        """What a switch to `mode` changes for a batch, without a new p phase."""
        tracker.member_vars["mode"] = mode
        (D.freeze_for_p_mode if mode == "p" else D.unfreeze_after_p_mode)(model)
    steps = {"n": n_step, "p": p_step}
    for key, with_statistics in (("plain", True), ("bare", False)):
        torch.manual_seed(0)
        plain_model, plain_names, _ = make()
        steps[key] = plain_step(plain_model, plain_names, data, candidates, with_statistics)
    times = {key: [] for key in steps}
    ratios = {key: [] for key in ("n", "plain", "bare")}  # p mode's time against each
    for round_ in range(rounds + 1):  # the first round warms up
        spent = dict.fromkeys(steps, 0.0)
        for key in ("n", "p", "plain", "bare", "bare", "plain", "p", "n"):
            enter("n" if key == "n" else "p")
            spent[key] += timed(steps[key], batches) / 2
        if round_:
            for key, value in spent.items():
                times[key].append(value)
            for key, against in ratios.items():
                against.append(spent["p"] / spent[key])
    median = {key: statistics.median(value) for key, value in times.items()}
    p_over = {key: statistics.median(value) for key, value in ratios.items()}
    label = name if candidates == 1 else f"{name} K={candidates}"
    print(f"{label:13s} n-mode {median['n'] * 1e3:7.3f} ms  p-mode {median['p'] * 1e3:7.3f} ms  "
          f"plain candidates {median['plain'] * 1e3:7.3f} ms  plain loss alone {median['bare'] * 1e3:7.3f} ms  "
          f"p/n {p_over['n']:5.3f}x  (floor {floor(candidates):.2f})  add-on/plain {p_over['plain']:5.3f}x  "
          f"add-on/plain loss alone {p_over['bare']:5.3f}x", flush=True)
    record(f"batch {label}: p-mode / n-mode", p_over["n"], p_target)
    record(f"batch {label}: p-mode add-on / plain candidate training", p_over["plain"], 1.0)
    record(f"batch {label}: p-mode add-on / plain loss alone, no statistics", p_over["bare"], None)
    return p_over["n"]


def keep_freed_memory():
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_trim_threshold, 1 << 30)
    libc.mallopt(m_mmap_threshold, 1 << 30)


NETWORKS = {"mlp": mlp, "convnet": convnet, "mlp small": small_mlp}


if __name__ == "__main__":
    keep_freed_memory()
    torch.set_num_threads(1)
    if len(sys.argv) > 1:  # one network and number of candidates alone: bench_batch.py convnet 8
        bench(sys.argv[1], NETWORKS[sys.argv[1]], batches=1, candidates=int(sys.argv[2]))
        sys.exit()
    bench("mlp", mlp, batches=2, p_target=1.6)
    bench("convnet", convnet, batches=3, p_target=1.75)
    bench("mlp small", small_mlp, batches=10, p_target=None)
    ratios = {}
    for count in MANY:
        for name in ("mlp", "convnet"):
            target = MANY_TARGET * floor(count) if count == MANY[-1] else None
            ratios[name, count] = bench(name, NETWORKS[name], batches=1, candidates=count, p_target=target,
                                        rounds=MANY_ROUNDS)
    print("p/n against the floor (2 + 2K)/3 of the arithmetic; K = 1 above")
    for count in MANY:
        print(f"  K={count}: floor {floor(count):.2f}  " +
              "  ".join(f"{name} {ratios[name, count]:.2f} ({ratios[name, count] / floor(count):.2f}x)"
                        for name in ("mlp", "convnet")))
