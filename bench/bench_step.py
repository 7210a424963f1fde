"""Step-time work on one stacked pair: ``dendrite_ops.apply_xt_grads`` against
the same formulas written in plain PyTorch.

Each timed call consumes one pair (candidate output and neuron error): the
cascade-correlation loss and its backward pass into the candidate, the
covariance and Pearson scores, and the running statistics, in the regular
(exponential) phase with the default settings. The candidate's forward pass
runs outside the timing. Two sizes: tiny tensors, where per-call overhead
dominates, and a 64-channel 32x32 output with batch 32, where memory
bandwidth does. Ratios are add-on / plain (below 1: the add-on is faster);
the target is that the add-on is not slower on either size and faster on the
tiny one.

    PYTHONPATH=python /usr/bin/python3 bench/bench_step.py
"""
import statistics
import time
import types

import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora.modules_lumora import CandidateValues
from lumoraxt import dendrite_ops
from results import record

# name: (output shape, neuron dimension, timed calls, bound of add-on / plain against 1)
CASES = {
    "tiny (8, 16)": ((8, 16), 1, 3000, "<"),
    "conv (32, 64, 32, 32)": ((32, 64, 32, 32), 1, 100, "<="),
}
FACTOR = 0.99


class Candidate(nn.Module):
    """A per-neuron affine candidate: cheap enough that the step's own work,
    not the candidate's backward pass, is what gets measured."""

    def __init__(self, neurons, view):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(neurons))
        self.bias = nn.Parameter(torch.randn(neurons))
        self.view = view

    def forward(self, x):
        return torch.sigmoid(x * self.weight.view(self.view) + self.bias.view(self.view))


def shape_triple(error, node_index):
    dims = [d for d in range(error.dim()) if d != node_index]
    view = [-1 if d == node_index else 1 for d in range(error.dim())]
    full_mult = 1
    for d in dims:
        full_mult *= error.shape[d]
    return dims, view, full_mult


def plain_step(dendrite_module):
    """apply_xt_grads for the first values object, in plain PyTorch."""
    pc = GLM.pc
    values = dendrite_module.dendrite_values[0]
    errors = values.current_parent_d[values.device]
    outputs = values.dendrite_outs[values.device]
    while errors and outputs:
        err, out = errors[0].detach(), outputs[0]
        dims, view, full_mult = shape_triple(err, values.this_node_index)
        shape = values.dendrite_storage_shape.tolist()
        assert pc.get_running_average_xt()
        # A neuron whose error has the same value on every sample would be
        # left out; every neuron's error varies in these batches.
        assert (err.amax(dims) != err.amin(dims)).all()
        loss = ((-out) * torch.sign(values.prev_dendrite_candidate_correlation.view(view))
                ) * (err - values.parents_average_d_vector.view(view))
        loss.sum().backward()
        with torch.no_grad():
            out = out.detach()
            reduce = torch.mean if pc.get_correlations_by_mean() else torch.sum
            covariance = reduce((out - values.prev_dendrite_candidate_average.view(view))
                                * (err - values.parents_average_d_vector.view(view)), dims)
            std_err = err.std(dims, unbiased=False).clamp(min=1e-8)
            std_out = out.std(dims, unbiased=False).clamp(min=1e-8)
            numerator = ((out - out.mean(dims, keepdim=True))
                         * (err - err.mean(dims, keepdim=True))).mean(dims)
            values.current_batch_pearson = numerator / (std_err * std_out)
            if pc.get_normalized_covariance():  # the error's spread about its running centre
                shift = err.mean(dims) - values.parents_average_d_vector.view(std_err.shape)
                covariance = covariance / (std_err.square() + shift.square()).sqrt().clamp(min=1e-8)
            if not torch.isfinite(covariance).all():
                print("Covariance contains NaN values.")
            values.normal_pass_average_d.copy_(
                values.normal_pass_average_d * 0.99 + (err.sum(dims) * 0.01 / full_mult).view(shape))
            if pc.get_learn_dendrites_live():
                values.parents_average_d_vector.copy_(values.normal_pass_average_d)
            assert values.initialized.item() >= pc.get_initial_correlation_batches()
            weight = 1 - FACTOR
            values.prev_dendrite_candidate_average.copy_(
                FACTOR * values.prev_dendrite_candidate_average + out.mean(dims).view(shape) * weight)
            values.prev_dendrite_candidate_correlation.data = (
                FACTOR * values.prev_dendrite_candidate_correlation + covariance.view(shape) * weight)
            values.prev_dendrite_candidate_pearson.data = (
                FACTOR * values.prev_dendrite_candidate_pearson
                + values.current_batch_pearson.view(shape) * weight)
        del errors[0]
        del outputs[0]


def setup(out_shape, node_index):
    """A candidate and the dendrite module holding its values object."""
    torch.manual_seed(0)
    neurons = out_shape[node_index]
    view = [-1 if d == node_index else 1 for d in range(len(out_shape))]
    candidate = Candidate(neurons, view)
    values = CandidateValues("bench", node_index, [-1] * len(out_shape), [neurons])
    for name in ("prev_dendrite_candidate_correlation", "parents_average_d_vector",
                 "prev_dendrite_candidate_average"):
        getattr(values, name).normal_()
    values.device = 0
    return candidate, types.SimpleNamespace(dendrite_values=[values])


def time_steps(steps, out_shape, node_index, calls):
    """Median seconds of each step on one freshly stacked pair. The steps take
    turns, so that both meet the same state of the machine and its memory."""
    x = torch.randn(out_shape)
    error = torch.randn(out_shape)
    setups = [setup(out_shape, node_index) for _ in steps]
    times = [[] for _ in steps]
    for _ in range(calls + calls // 10):  # the first tenth warms up
        for step, (candidate, dendrite_module), seconds in zip(steps, setups, times):
            values = dendrite_module.dendrite_values[0]
            values.dendrite_outs[0].append(candidate(x))
            values.current_parent_d[0].append(error)
            start = time.perf_counter()
            step(dendrite_module)
            seconds.append(time.perf_counter() - start)
    return [statistics.median(seconds[calls // 10:]) for seconds in times]


def main():
    GLM.pc.set_initial_correlation_batches(0)  # the regular phase throughout
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    for name, (out_shape, node_index, calls, bound) in CASES.items():
        plain, addon = time_steps([plain_step, dendrite_ops.apply_xt_grads], out_shape,
                                  node_index, calls)
        print(f"{name:24} plain PyTorch {plain * 1e6:9.1f} us   add-on {addon * 1e6:9.1f} us   "
              f"add-on/plain {addon / plain:5.2f}")
        record(f"step work {name}: add-on / plain PyTorch", addon / plain, 1.0, bound)


if __name__ == "__main__":
    main()
