"""One rank of a two-process run for the tests of training across processes.
Each rank is a process of its own that joins a gloo group through a file
store (no port to find), runs a scenario and saves what the test compares to
<output folder>/<rank>.pt.

    ranks_child.py <scenario> <rank> <world size> <store file> <output folder>

grow: two cycles of n mode and a p phase, then n mode, with
    DistributedDataParallel rebuilt at every switch, each rank on its own
    shard. Saves every candidate after every p epoch, the epochs at which
    the p phases ended, the network at the end, the collective calls
    counted per kind of call, and per p phase the buffers the steps summed
    in.
step: the switch to p mode from neuron error averages of each rank's own,
    then single p-mode steps, each made once as if this rank were alone and
    once across the ranks, from the same state: both ranks with a batch,
    rank 1 without any, rank 0 with two batches against rank 1's one, and a
    repeated step without any. Then the gradient-descent improvement test
    on different losses per rank. Saves what each step left.
idle: a p phase whose first epoch rank 1 runs in evaluation mode, so that
    its own batches stack nothing. Saves the patience count and whether the
    phase ended after each epoch up to its end, and the candidates.
stale: DistributedDataParallel made once and never again, and made again
    at the switch to p mode but not after the install, each rank drawing
    its own weights. Saves, per case, the epoch of the switch that made the
    wrapper stale, the epoch whose end raised and the error; in the second
    case also whether a new wrapper and a new optimizer made the next
    epoch pass.
reordered: the same network on both ranks; rank 1 changes its replica in
    ways that keep the sum of its words (two elements swapped, two
    candidates swapped, one value a unit in the last place up and another
    one down, the signs of a positive and a negative value flipped), and
    both ranks end an epoch. Saves, per change, the error each rank got, or
    None, and the same for the replicas left alike.
"""
import datetime
import sys

import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import dendrite_ops, train_monitor

# What the step-time training folds each batch into.
STATISTICS = ["normal_pass_average_d", "prev_dendrite_candidate_average",
              "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson",
              "initialized", "running_scalar"]


def rings(n, seed):
    x = torch.rand(n, 2, generator=torch.Generator().manual_seed(seed)) * 2 - 1
    return x, (x.norm(dim=1) * 2.5).long().clamp(max=2)


def wrapped_network(pc):
    pc.set_silent(True)
    pc.set_global_candidates(2)
    model = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 3)), ["0"])
    return model, GLM.lmr_tracker


def candidates(model):
    """Every tensor the p phase trains, by name."""
    return {name: tensor.detach().clone() for name, tensor in model.named_parameters()
            if getattr(tensor, "parameter_type", None) == "candidate"}


class Calls:
    """Counts the add-on's collective calls (it looks torch.distributed's
    functions up at every call)."""

    def __init__(self):
        self.count = 0
        self._all_reduce = dist.all_reduce
        dist.all_reduce = self._counted

    def _counted(self, *args, **kwargs):
        self.count += 1
        return self._all_reduce(*args, **kwargs)

    def during(self, action):
        before = self.count
        result = action()
        return result, self.count - before


def grow(rank, world):
    torch.manual_seed(rank)  # each rank draws its own weights: DDP makes them the same
    model, tracker = wrapped_network(GLM.pc)
    GLM.pc.set_p_epochs_to_switch(2)
    GLM.pc.set_initial_correlation_batches(4)
    GLM.pc.set_lmr_improvement_threshold(0.3)  # p phases that end within a few epochs
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.05)
    ddp = DistributedDataParallel(model, find_unused_parameters=True)
    x, y = rings(480, seed=0)
    x, y = x[rank::world], y[rank::world]  # this rank's shard: 240 samples, 8 batches
    calls = Calls()
    record = {"step_calls": {"n": set(), "p": set()}, "end_calls": set(), "switch_calls": [],
              "p_epochs": [], "phase_ends": [], "step_sums": []}

    def epoch():
        tracker.start_epoch()
        for start in range(0, len(x), 30):
            optimizer = tracker.optimizer
            optimizer.zero_grad()
            nn.functional.cross_entropy(ddp(x[start:start + 30]), y[start:start + 30]).backward()
            mode = tracker.member_vars["mode"]
            record["step_calls"][mode].add(calls.during(optimizer.step)[1])
            if mode == "p":  # the buffer the step summed in
                sums = tracker._xt_step_sums
                record["step_sums"][-1].add((sums.data_ptr(), str(sums.dtype)))
        switched, count = calls.during(tracker.end_epoch)
        record["end_calls"].add(count)
        return switched

    for cycle in range(2):
        for _ in range(3):
            epoch()
        record["switch_calls"].append(calls.during(lambda: tracker.set_mode("p"))[1])
        record["step_sums"].append(set())
        ddp = DistributedDataParallel(model, find_unused_parameters=True)
        epochs = []
        for p_epoch in range(25):
            switched = epoch()
            epochs.append(candidates(model))
            if switched:
                record["phase_ends"].append(p_epoch)
                break
        record["p_epochs"].append(epochs)
        ddp = DistributedDataParallel(model, find_unused_parameters=True)
    for _ in range(2):
        epoch()
    record["network"] = {name: tensor.detach().clone() for name, tensor in model.state_dict().items()}
    record["dendrites"] = model[0].dendrite_module.num_dendrites
    return record


def statistics(model):
    return [{name: getattr(values, name).clone() for name in STATISTICS}
            for values in model[0].dendrite_module.dendrite_values]


def gradients(model):
    return {name: None if tensor.grad is None else tensor.grad.clone()
            for name, tensor in model.named_parameters()
            if getattr(tensor, "parameter_type", None) == "candidate"}


def restore(model, weights, stats):
    with torch.no_grad():
        for name, tensor in model.named_parameters():
            if name in weights:
                tensor.copy_(weights[name])
    for values, saved in zip(model[0].dendrite_module.dendrite_values, stats):
        for name, tensor in saved.items():
            getattr(values, name).copy_(tensor)


def alone(action):
    """Runs `action` as if torch.distributed were not initialised."""
    initialised = dist.is_initialized
    dist.is_initialized = lambda: False
    try:
        action()
    finally:
        dist.is_initialized = initialised


def step(rank, world):
    torch.manual_seed(0)  # the same network on both ranks without DDP
    model, tracker = wrapped_network(GLM.pc)
    GLM.pc.set_initial_correlation_batches(2)
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.5)
    # A host may average the neurons' errors in n mode, each rank its own.
    for values in model[0].dendrite_module.dendrite_values:
        values.normal_pass_average_d.fill_(rank + 1.0)
    tracker.set_mode("p")
    centres = [values.parents_average_d_vector.clone() for values in model[0].dendrite_module.dendrite_values]
    x, y = rings(64, seed=1 + rank)  # each rank's own batches
    calls = Calls()

    def train(batches):
        optimizer = tracker.optimizer
        optimizer.zero_grad()
        for index in batches:
            rows = slice(16 * index, 16 * index + 16)
            nn.functional.cross_entropy(model(x[rows]), y[rows]).backward()
        optimizer.step()

    def repeated_step():
        tracker.optimizer.step()

    # Batches per step on ranks 0 and 1: both, rank 1 none, two against one.
    plans = [([0], [1]), ([2], []), ([0, 1], [3])]
    steps = []
    for plan in plans:
        batches = plan[rank]
        before = candidates(model), statistics(model)
        alone(lambda: train(batches))
        local = gradients(model), statistics(model)
        restore(model, *before)
        _, count = calls.during(lambda: train(batches))
        steps.append({"before": before, "local": local, "batches": len(batches), "calls": count,
                      "gradients": gradients(model), "statistics": statistics(model),
                      "weights": candidates(model)})
    gradients_before = gradients(model)
    _, count = calls.during(repeated_step)
    repeated = {"gradients_before": gradients_before, "gradients": gradients(model),
                "weights": candidates(model), "calls": count}

    train_monitor.best_lmr_score_improved_this_epoch_fn = train_monitor.best_gd_score_improved_this_epoch
    judged = []
    for sums, counts in [((3.0, 1.0), (2, 1)), ((1.0, 0.0), (1, 0))]:
        dendrite_ops._gd_epoch_loss_sum, dendrite_ops._gd_epoch_loss_count = sums[rank], counts[rank]
        improved = train_monitor.best_lmr_score_improved_this_epoch(tracker)
        judged.append((bool(improved), dendrite_ops._gd_best_epoch_loss))
    return {"centres": centres, "steps": steps, "repeated": repeated, "judged": judged}


def idle(rank, world):
    torch.manual_seed(0)  # the same network on both ranks without DDP
    model, tracker = wrapped_network(GLM.pc)
    GLM.pc.set_p_epochs_to_switch(2)
    GLM.pc.set_initial_correlation_batches(2)
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.05)
    x, y = rings(128, seed=1 + rank)
    tracker.set_mode("p")
    epochs = []
    for p_epoch in range(4):
        model.train(not (rank == 1 and p_epoch == 0))
        tracker.start_epoch()
        for start in range(0, len(x), 32):
            optimizer = tracker.optimizer
            optimizer.zero_grad()
            nn.functional.cross_entropy(model(x[start:start + 32]), y[start:start + 32]).backward()
            optimizer.step()
        switched = tracker.end_epoch()
        epochs.append((tracker.member_vars["epoch_last_improved"], switched))
        if switched:  # n mode without DistributedDataParallel would train each rank's own network
            break
    return {"epochs": epochs, "candidates": candidates(model)}


def stale(rank, world):
    x, y = rings(240, seed=0)
    x, y = x[rank::world], y[rank::world]
    record = {}
    for case in ("never rebuilt", "rebuilt for p mode only"):
        torch.manual_seed(rank)  # each rank its own weights and candidates
        GLM.lmr_tracker = GLM.LmrTracker()
        model, tracker = wrapped_network(GLM.pc)
        GLM.pc.set_p_epochs_to_switch(1)
        GLM.pc.set_initial_correlation_batches(2)
        tracker.setup_optimizer(model, torch.optim.Adam, lr=0.05)
        wrapper = [DistributedDataParallel(model, find_unused_parameters=True)]

        def epoch():
            tracker.start_epoch()
            for start in range(0, len(x), 30):
                tracker.optimizer.zero_grad()
                nn.functional.cross_entropy(wrapper[0](x[start:start + 30]), y[start:start + 30]).backward()
                tracker.optimizer.step()
            return tracker.end_epoch()

        epoch()
        tracker.set_mode("p")
        switch = tracker.member_vars["num_epochs_run"]
        if case == "rebuilt for p mode only":
            wrapper[0] = DistributedDataParallel(model, find_unused_parameters=True)
        try:
            for _ in range(25):
                if epoch():
                    switch = tracker.member_vars["num_epochs_run"]
            raise AssertionError("no error")
        except RuntimeError as error:
            record[case] = {"switch": switch, "raised": tracker.member_vars["num_epochs_run"],
                            "error": str(error)}
        if case == "rebuilt for p mode only":  # the way on that the error names
            wrapper[0] = DistributedDataParallel(model, find_unused_parameters=True)
            tracker.setup_optimizer(model, torch.optim.Adam, lr=0.05)
            epoch()
            record[case]["passed after a new wrapper and optimizer"] = True
    return record


def swap_elements(model):
    weight = model[0].main_module.weight.data.view(-1)
    weight[[0, 1]] = weight[[1, 0]]


def swap_candidates(model):
    first, second = model[0].dendrite_module.candidate_module
    first.weight.data, second.weight.data = second.weight.data.clone(), first.weight.data.clone()


def ulp_up_and_down(model):
    words = model[0].main_module.weight.data.view(-1).view(torch.int32)
    words[0] += 1
    words[1] -= 1


def flip_two_signs(model):
    weight = model[0].main_module.weight.data.view(-1)
    positive, negative = int((weight > 0).nonzero()[0]), int((weight < 0).nonzero()[0])
    weight[[positive, negative]] *= -1


def reordered(rank, world):
    record = {}
    for change in (None, swap_elements, swap_candidates, ulp_up_and_down, flip_two_signs):
        torch.manual_seed(0)  # the same network on both ranks
        GLM.lmr_tracker = GLM.LmrTracker()
        model, tracker = wrapped_network(GLM.pc)
        words = torch.cat([p.detach().view(-1).view(torch.int32).long() for p in model[0].parameters()])
        if rank == 1 and change is not None:
            change(model)
        changed = torch.cat([p.detach().view(-1).view(torch.int32).long() for p in model[0].parameters()])
        assert changed.sum() == words.sum()  # a sum of the words would not see it
        tracker.start_epoch()
        try:
            tracker.end_epoch()
            record[change and change.__name__] = None
        except RuntimeError as error:
            record[change and change.__name__] = str(error)
    return record


def main():
    scenario, rank, world, store, folder = sys.argv[1:]
    rank, world = int(rank), int(world)
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method="file://" + store, rank=rank, world_size=world,
                            timeout=datetime.timedelta(seconds=60))
    record = {"grow": grow, "step": step, "idle": idle, "stale": stale,
              "reordered": reordered}[scenario](rank, world)
    torch.save(record, f"{folder}/{rank}.pt")
    dist.barrier()
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
