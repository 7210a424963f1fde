"""What training across processes moves and costs: an MLP 2-256-256-1 with
both hidden layers wrapped, four candidates each, DistributedDataParallel
made as docs/distributed.md says, batches of 128 rows on each rank, in one
process and in two gloo processes on this machine.

Each process is pinned to a core of its own. This machine's cores differ in
speed by up to 1.5x, so the one-process run is pinned to the slower of the
two ranks' cores (each core's speed is measured first): the ratio 2 ranks /
1 process then shows what the ranks' communication costs, not which cores
the processes landed on.

One process and two take turns, three times. For each run: 4 n-mode
epochs of 8 steps, the switch to p mode and 4 p-mode epochs (the phase
held open), the median time of a step (zero_grad, forward and backward
through DDP, step) in the last 2 epochs of each mode;
the add-on's collective calls per p step, at the epoch ends and at the
switch, the numbers each call of the p epochs carries and the median time
those calls take; and per step, in n mode before any p phase, in p mode and
in n mode after the best candidates were installed, the numbers DDP itself
all-reduces against the elements that get a gradient, counted in one
further epoch through a DDP whose communication hook all-reduces as DDP's
own does (the timed epochs run without it). Tracked: in n mode DDP
all-reduces at most 1.1 times the elements that get a gradient; the ratios
2 ranks / 1 process of the steps (the median of the three turns) are
reported.

    PYTHONPATH=python /usr/bin/python3 bench/bench_ranks.py
"""
import datetime
import gc
import os
import statistics
import sys
import tempfile
import time

import torch
import torch.distributed as dist
from torch.distributed import distributed_c10d
import torch.multiprocessing as mp
from torch import nn
from torch.nn.parallel import DistributedDataParallel as DDP

from results import record

BATCH = 128  # rows per rank and step
STEPS = 8  # per epoch
N_TARGET = 1.1  # DDP's numbers per n-mode step / elements with a gradient
ROUNDS = 3


class Calls:
    """The add-on's all_reduce calls: how many, their sizes and times."""

    def __init__(self):
        self.count, self.sizes, self.seconds = 0, [], []
        self._all_reduce = dist.all_reduce
        dist.all_reduce = self._timed

    def _timed(self, tensor, *args, **kwargs):
        start = time.perf_counter()
        result = self._all_reduce(tensor, *args, **kwargs)
        self.seconds.append(time.perf_counter() - start)
        self.count += 1
        self.sizes.append(tensor.numel())
        return result


class DdpNumbers:
    """The numbers a DDP all-reduces, through a communication hook that does
    what DDP's own does: average each bucket over the ranks (through
    torch.distributed's function itself, which Calls does not count)."""

    def __init__(self):
        self.total = 0

    def counting(self, model, mode):
        ddp = wrapped(model, mode)
        ddp.register_comm_hook(None, self._hook)
        return ddp

    def _hook(self, state, bucket):
        tensor = bucket.buffer()
        self.total += tensor.numel()
        tensor.div_(dist.get_world_size())
        return distributed_c10d.all_reduce(tensor, async_op=True).get_future().then(lambda done: done.value()[0])


def wrapped(model, mode):
    """DDP as docs/distributed.md makes it: in p mode the loss reaches none of
    the parameters it holds."""
    return DDP(model, find_unused_parameters=mode == "p")


def core_speeds(cores):
    """Seconds a fixed amount of arithmetic takes on each core: the best of
    five turns, the cores taking turns."""
    a = torch.randn(256, 256)
    best = dict.fromkeys(cores, float("inf"))
    for _ in range(5):
        for core in cores:
            os.sched_setaffinity(0, {core})
            start = time.perf_counter()
            for _ in range(200):
                a @ a
            best[core] = min(best[core], time.perf_counter() - start)
    return best


def measure(rank, world_size, init_method, cores, results):
    os.sched_setaffinity(0, {cores[rank]})
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method=init_method, rank=rank, world_size=world_size,
                            timeout=datetime.timedelta(minutes=5))
    from lumora import globals_lumora as GLM, utils_lumora as ULM

    torch.manual_seed(0)
    x = torch.rand(2 * BATCH * STEPS, 2) * 2 - 1
    y = (3 * x[:, :1]).sin() * (2 * x[:, 1:]).cos()
    x, y = x[rank::2], y[rank::2]  # BATCH * STEPS rows on each rank, however many ranks
    GLM.pc.set_global_candidates(4)
    GLM.pc.set_p_epochs_to_switch(1000)  # the p phase stays open
    GLM.pc.set_initial_correlation_batches(4)
    GLM.pc.set_silent(True)
    network = nn.Sequential(nn.Linear(2, 256), nn.Tanh(), nn.Linear(256, 256), nn.Tanh(), nn.Linear(256, 1))
    model = ULM.lumorize_model(network, ["0", "2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=1e-3)
    calls, ddp_numbers = Calls(), DdpNumbers()
    step_times, step_calls, end_calls = {"n": [], "p": []}, [], []
    reduced, with_gradient = {}, {}

    def epoch(ddp, timed=False, counting=None):
        tracker.start_epoch()
        for start in range(0, len(x), BATCH):
            before, began = calls.count, time.perf_counter()
            optimizer = tracker.optimizer
            optimizer.zero_grad()
            nn.functional.mse_loss(ddp(x[start:start + BATCH]), y[start:start + BATCH]).backward()
            if counting:
                with_gradient[counting] = sum(p.numel() for p in model.parameters() if p.grad is not None)
            optimizer.step()
            if timed:
                step_times[tracker.member_vars["mode"]].append(time.perf_counter() - began)
                step_calls.append(calls.count - before)
        before = calls.count
        tracker.end_epoch()
        end_calls.append(calls.count - before)

    def count_reduced(stage):
        """One more epoch, through a DDP that counts what it all-reduces."""
        model.zero_grad(set_to_none=True)  # gradients left from the other mode do not count
        numbers = ddp_numbers.total
        epoch(ddp_numbers.counting(model, tracker.member_vars["mode"]), counting=stage)
        reduced[stage] = (ddp_numbers.total - numbers) // STEPS

    ddp = wrapped(model, "n")
    for index in range(4):
        epoch(ddp, timed=index >= 2)
    count_reduced("n")
    step_calls = []
    before = calls.count
    tracker.set_mode("p")
    switch_calls = calls.count - before
    ddp = wrapped(model, "p")
    calls.sizes, calls.seconds = [], []
    for index in range(4):
        epoch(ddp, timed=index >= 2)
    count_reduced("p")
    p_sizes, p_seconds = set(calls.sizes), calls.seconds
    tracker.install_dendrites()  # the phase ends, as when the candidates stop improving
    tracker.set_mode("n")
    count_reduced("n after an install")
    if rank == 0:
        results.put({"processes": world_size, "n step": statistics.median(step_times["n"]) * 1e3,
                     "p step": statistics.median(step_times["p"]) * 1e3, "calls per p step": set(step_calls),
                     "per epoch end": set(end_calls), "at the switch": switch_calls, "sizes": p_sizes,
                     "call": statistics.median(p_seconds) * 1e3 if p_seconds else None,
                     "reduced": reduced, "with gradient": with_gradient})
    # The wrappers made above go first, while the process group outlives
    # them: this torch can hang when the last wrapper takes the group with it.
    del ddp
    gc.collect()
    dist.destroy_process_group()


def run(world_size, cores):
    results = mp.get_context("spawn").Queue()
    with tempfile.TemporaryDirectory() as folder:
        init_method = "file://" + os.path.join(folder, "store")
        mp.spawn(measure, args=(world_size, init_method, cores, results), nprocs=world_size)
    return results.get()


def main():
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        print("bench_ranks needs two cores")
        return
    cores = allowed[-2:]
    torch.set_num_threads(1)
    speeds = core_speeds(cores)
    os.sched_setaffinity(0, allowed)
    slower = max(cores, key=speeds.get)
    print("cores " + ", ".join(f"{core}: {speeds[core] * 1e3:.0f} ms" for core in cores) +
          f" of arithmetic; one process on core {slower}, the ranks on cores {cores[0]} and {cores[1]}")
    print(f"{'processes':>9}  {'n step':>9}  {'p step':>9}  {'calls per p step':>16}  {'per epoch end':>13}  "
          f"{'at the switch':>13}  {'numbers per call':>16}  {'call takes':>10}")
    ratios = {"n": [], "p": []}
    for _ in range(ROUNDS):  # one process and two take turns
        runs = {1: run(1, [slower]), 2: run(2, cores)}
        for processes, measured in runs.items():
            call = "-" if measured["call"] is None else f"{measured['call']:.3f} ms"
            sizes = ", ".join(map(str, sorted(measured["sizes"]))) or "-"
            print(f"{processes:>9}  {measured['n step']:>6.2f} ms  {measured['p step']:>6.2f} ms  "
                  f"{str(sorted(measured['calls per p step'])):>16}  {str(sorted(measured['per epoch end'])):>13}  "
                  f"{measured['at the switch']:>13}  {sizes:>16}  {call:>10}", flush=True)
        for mode in ratios:
            ratios[mode].append(runs[2][f"{mode} step"] / runs[1][f"{mode} step"])
    two = runs[2]
    print("numbers DDP all-reduces per step on two ranks, against the elements that get a gradient:")
    for stage, numbers in two["reduced"].items():
        gradient = two["with gradient"][stage]
        print(f"  {stage:>18}: {numbers:>8} against {gradient:>8}" +
              (f"  ({numbers / gradient:.2f}x)" if gradient else ""))
        if stage != "p":
            record(f"ranks {stage}: numbers DDP all-reduces / elements with a gradient",
                   numbers / gradient, N_TARGET)
    for mode, measured in ratios.items():
        ratio = statistics.median(measured)
        print(f"{mode}-mode step, 2 ranks / 1 process on the slower core: {ratio:.2f} "
              f"(rounds: {', '.join(f'{r:.2f}' for r in measured)})")
        record(f"ranks: {mode}-mode step, 2 ranks / 1 process on the slower core", ratio)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
