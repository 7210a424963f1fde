"""Cost of the training monitor's optimizer hooks on one training batch, for
the small MLP and conv net of bench_batch.py (one candidate per wrapped layer).

- p mode: an ordinary loop (zero_grad(), backward(), step()) on an optimizer
  set up with the hooks, against the same batch driving the tracker's
  apply_xt_zero() / apply_xt_grads() by hand around an unhooked optimizer
  over the same candidate parameters.
- n mode: the same loop with the hooked optimizer, against an unhooked
  optimizer over the same parameters.
- the hooks' own cost in p mode, without forward and backward pass and with
  nothing stacked: zero_grad() and step() through the hooks against
  apply_xt_zero(), zero_grad(), apply_xt_grads() and step() by hand. Batch
  timings on a busy machine scatter by a few percent; this isolates what the
  hooks add.

The two versions of each pair take turns in rounds on one thread, in
alternating order; the median per-batch time of each is reported with the
median over the rounds of the ratio ours / reference (below 1: the hooks are
faster), which is robust to the machine's load drifting between rounds.
Targets: both batch ratios at most 1.05.

    PYTHONPATH=python /usr/bin/python3 bench/bench_monitor.py
"""
import statistics

import torch
from torch import nn

from bench_batch import addon_step, convnet, filtered_adam, keep_freed_memory, lumorized, small_mlp, timed
from lumora import globals_lumora as GLM
from lumoraxt import train_monitor as TM
from results import record

ROUNDS = 15


def hooked_adam(model):
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    TM.setup_optimizer_xt(optimizer)
    return optimizer


def loop_step(model, optimizer, data):
    """One batch of an ordinary training loop."""
    x, target = data

    def step():
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), target).backward()
        optimizer.step()

    return step


def medians(ours, reference, batches=20):
    """Median seconds per batch of each step and median ratio of the rounds;
    the first round warms up."""
    times = {ours: [], reference: []}
    for round_ in range(ROUNDS + 1):
        for step in ((ours, reference) if round_ % 2 else (reference, ours)):
            seconds = timed(step, batches)
            if round_:
                times[step].append(seconds)
    ratios = [a / b for a, b in zip(times[ours], times[reference])]
    return statistics.median(times[ours]), statistics.median(times[reference]), statistics.median(ratios)


def report(name, mode, ours, reference, ratio, what):
    print(f"{name:8s} {mode}-mode  hooks {ours * 1e3:7.3f} ms  {what} {reference * 1e3:7.3f} ms  "
          f"ours / reference {ratio:5.3f}")
    record(f"hooks {name}: {mode}-mode batch hooked / {what}", ratio, 1.05)


def bookkeeping(optimizer, by_hand):
    """The optimizer calls of one batch, without the batch."""
    tracker = GLM.lmr_tracker

    def step():
        if by_hand:
            tracker.apply_xt_zero()
        optimizer.zero_grad()
        if by_hand:
            tracker.apply_xt_grads()
        optimizer.step()

    return step


def bench(name, make):
    model, _, data = lumorized(make)
    GLM.pc.set_silent(True)

    n_hooked = loop_step(model, hooked_adam(model), data)
    n_plain = loop_step(model, filtered_adam(model), data)
    report(name, "n", *medians(n_hooked, n_plain), "unhooked optimizer")

    GLM.lmr_tracker.set_mode("p")
    p_hooked = loop_step(model, hooked_adam(model), data)
    p_by_hand = addon_step(model, filtered_adam(model), data)
    report(name, "p", *medians(p_hooked, p_by_hand), "tracker driven by hand")

    hooks, by_hand, _ = medians(bookkeeping(hooked_adam(model), False),
                                bookkeeping(filtered_adam(model), True), batches=200)
    print(f"{name:8s} p-mode  the hooks add {(hooks - by_hand) * 1e6:5.1f} us per batch "
          f"({hooks * 1e6:5.1f} us against {by_hand * 1e6:5.1f} us by hand)")


if __name__ == "__main__":
    keep_freed_memory()
    torch.set_num_threads(1)
    bench("mlp", small_mlp)
    bench("convnet", convnet)
