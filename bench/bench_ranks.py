"""What a p phase costs across processes: the recipe of docs/distributed.md (the guide's
network with four candidates, DistributedDataParallel, batches of 50 on each
rank) in one process and in two gloo processes on this machine.

For each, 10 n-mode epochs, the switch to p mode and 20 p-mode epochs of 6
steps (the phase held open): the median time of a step (zero_grad, forward
and backward through DDP, step) in the last 5 n-mode epochs and in p mode,
and of the optimizer's step() in p mode, the add-on's collective calls per p step, at the epoch ends and at the
switch, the numbers each call of the p epochs carries (the steps' and the
epoch ends'), and the median time those calls take; and the numbers DDP
itself all-reduces per step in each mode, counted in one further epoch of
each mode through a DDP whose communication hook all-reduces as DDP's own
does (the timed epochs run without it). Run alone; it is not part of `make
bench` and tracks no target.

    PYTHONPATH=python /usr/bin/python3 bench/bench_ranks.py
"""
import datetime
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

    def counting(self, model):
        ddp = DDP(model, find_unused_parameters=True)
        ddp.register_comm_hook(None, self._hook)
        return ddp

    def _hook(self, state, bucket):
        tensor = bucket.buffer()
        self.total += tensor.numel()
        tensor.div_(dist.get_world_size())
        return distributed_c10d.all_reduce(tensor, async_op=True).get_future().then(lambda done: done.value()[0])


def measure(rank, world_size, init_method, results):
    dist.init_process_group("gloo", init_method=init_method, rank=rank, world_size=world_size,
                            timeout=datetime.timedelta(minutes=5))
    from lumora import globals_lumora as GLM, utils_lumora as ULM

    torch.manual_seed(0)
    torch.set_num_threads(1)
    x = torch.rand(600, 2) * 2 - 1
    y = (x.norm(dim=1) * 2.5).long().clamp(max=2)
    x, y = x[rank::2], y[rank::2]  # 300 samples on each rank, however many ranks
    GLM.pc.set_global_candidates(4)
    GLM.pc.set_p_epochs_to_switch(1000)  # the p phase stays open
    GLM.pc.set_initial_correlation_batches(4)
    GLM.pc.set_silent(True)
    model = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 2), nn.Tanh(), nn.Linear(2, 3)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    calls, ddp_numbers = Calls(), DdpNumbers()
    step_times, step_calls, end_calls, optimizer_steps = {"n": [], "p": []}, [], [], []
    reduced = {"n": [], "p": []}  # the numbers DDP all-reduced per step

    def epoch(ddp, timed):
        tracker.start_epoch()
        for start in range(0, len(x), 50):
            before, began = calls.count, time.perf_counter()
            optimizer = tracker.optimizer
            optimizer.zero_grad()
            nn.functional.cross_entropy(ddp(x[start:start + 50]), y[start:start + 50]).backward()
            stepping = time.perf_counter()
            optimizer.step()
            optimizer_steps.append(time.perf_counter() - stepping)
            if timed:
                step_times[tracker.member_vars["mode"]].append(time.perf_counter() - began)
                step_calls.append(calls.count - before)
        before = calls.count
        tracker.end_epoch()
        end_calls.append(calls.count - before)

    def count_reduced(mode):
        """One more epoch, through a DDP that counts what it all-reduces."""
        numbers = ddp_numbers.total
        epoch(ddp_numbers.counting(model), timed=False)
        reduced[mode].append((ddp_numbers.total - numbers) // len(range(0, len(x), 50)))

    ddp = DDP(model, find_unused_parameters=True)
    for index in range(10):
        epoch(ddp, timed=index >= 5)
    count_reduced("n")
    step_calls = []
    before = calls.count
    tracker.set_mode("p")
    switch_calls = calls.count - before
    ddp = DDP(model, find_unused_parameters=True)
    calls.sizes, calls.seconds, optimizer_steps[:] = [], [], []
    for _ in range(20):
        epoch(ddp, timed=True)
    count_reduced("p")
    if rank == 0:
        results.put((world_size, statistics.median(step_times["n"]) * 1e3,
                     statistics.median(step_times["p"]) * 1e3, statistics.median(optimizer_steps) * 1e3,
                     set(step_calls), set(end_calls),
                     switch_calls, set(calls.sizes),
                     statistics.median(calls.seconds) * 1e3 if calls.seconds else None,
                     set(reduced["n"]), set(reduced["p"])))
    dist.destroy_process_group()


def main():
    print(f"{'processes':>9}  {'n step':>9}  {'p step':>9}  {'its step()':>10}  {'calls per p step':>16}  {'per epoch end':>13}  "
          f"{'at the switch':>13}  {'numbers per call':>16}  {'call takes':>10}  {'DDP per n step':>14}  "
          f"{'DDP per p step':>14}")
    context = mp.get_context("spawn")
    for world_size in (1, 2):
        results = context.Queue()
        with tempfile.TemporaryDirectory() as folder:
            init_method = "file://" + os.path.join(folder, "store")
            mp.spawn(measure, args=(world_size, init_method, results), nprocs=world_size)
        processes, n_step, step, stepping, per_step, per_end, switch, sizes, call, ddp_n, ddp_p = results.get()
        call_text = "-" if call is None else f"{call:.3f} ms"
        size_text = ", ".join(map(str, sorted(sizes))) or "-"
        print(f"{processes:>9}  {n_step:>6.2f} ms  {step:>6.2f} ms  {stepping:>7.2f} ms  {str(sorted(per_step)):>16}  {str(sorted(per_end)):>13}  "
              f"{switch:>13}  {size_text:>16}  {call_text:>10}  {str(sorted(ddp_n)):>14}  {str(sorted(ddp_p)):>14}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
