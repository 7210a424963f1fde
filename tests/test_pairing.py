"""Training loops as users write them: every candidate output is trained with
the error of its own forward pass, through the host's neuron modules and an
optimizer driven by the training monitor's hooks."""
import copy
import weakref

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM

ROWS = 10


class Net(nn.Module):
    """A layer to wrap (`enc`) and a head; the same net serves a plain twin."""

    def __init__(self):
        super().__init__()
        self.enc = nn.Linear(3, 5)
        self.head = nn.Linear(5, 2)

    def forward(self, x):
        return self.head(torch.tanh(self.enc(x)))


def p_phase(lr=0.1):
    """A wrapped Net in p mode with the tracker's hooked SGD (over the
    candidates), and a plain copy of the Net taken before wrapping."""
    torch.manual_seed(0)
    GLM.lmr_tracker = GLM.LmrTracker()
    model = Net()
    plain = copy.deepcopy(model)
    ULM.lumorize_model(model, ["enc"])
    GLM.lmr_tracker.setup_optimizer(model, torch.optim.SGD, lr=lr)
    GLM.lmr_tracker.set_mode("p")
    return model, plain


def batches(count, rows=ROWS, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(rows, 3, generator=generator), torch.randn(rows, 2, generator=generator))
            for _ in range(count)]


def loss_of(model, batch):
    x, y = batch
    return nn.functional.mse_loss(model(x), y)


def candidate_state(model):
    """The candidates' weights and every statistic of their values objects."""
    dendrite_module = model.enc.dendrite_module
    names = MLM.get_DENDRITE_TENSOR_VALUES() + MLM.get_DENDRITE_SINGLE_VALUES()
    state = {f"weight {name}": p.detach().clone()
             for name, p in dendrite_module.candidate_module.named_parameters()}
    for m, values in enumerate(dendrite_module.dendrite_values):
        state.update({f"{m} {name}": getattr(values, name).clone() for name in names})
    return state


def assert_same_state(actual, expected):
    assert actual.keys() == expected.keys()
    for name, value in expected.items():
        assert torch.equal(actual[name], value), name


def stacked(model):
    return max(len(v.dendrite_outs[0]) + len(v.current_parent_d[0])
               for v in model.enc.dendrite_module.dendrite_values)


# ---------------------------------------------------------------------------
# Loops whose extra forward passes must change nothing.


def ordinary(model, optimizer, batch, other):
    optimizer.zero_grad()
    loss_of(model, batch).backward()
    optimizer.step()


def metric_before_backward(model, optimizer, batch, other):
    optimizer.zero_grad()
    loss = loss_of(model, batch)
    model(other[0]).argmax(1)
    loss.backward()
    optimizer.step()


def metric_before_step(model, optimizer, batch, other):
    optimizer.zero_grad()
    loss_of(model, batch).backward()
    model(other[0]).argmax(1)
    optimizer.step()


def metric_after_step(model, optimizer, batch, other):
    ordinary(model, optimizer, batch, other)
    model(other[0]).argmax(1)


def metric_kept_over_the_step(model, optimizer, batch, other):
    """A held-out loss with its graph, alive until the next batch replaces it."""
    ordinary(model, optimizer, batch, other)
    metric_kept_over_the_step.loss = loss_of(model, other)


def zero_grad_after_forward(model, optimizer, batch, other):
    loss = loss_of(model, batch)
    optimizer.zero_grad()
    loss.backward()
    optimizer.step()


def skipped_batch_first(model, optimizer, batch, other):
    """A batch skipped after its forward pass (say, for a NaN loss), then the next."""
    optimizer.zero_grad()
    loss = loss_of(model, other)
    optimizer.zero_grad()
    loss = loss_of(model, batch)
    loss.backward()
    optimizer.step()


def backward_in_evaluation_mode_first(model, optimizer, batch, other):
    """A pass in evaluation mode stacks no output, so its error has none to join."""
    model.eval()
    loss_of(model, other).backward()
    model.train()
    ordinary(model, optimizer, batch, other)


PATTERNS = [metric_before_backward, metric_before_step, metric_after_step, metric_kept_over_the_step,
            zero_grad_after_forward, skipped_batch_first, backward_in_evaluation_mode_first]


def run(pattern, data, others):
    model, _ = p_phase()
    most = 0
    for batch, other in zip(data, others):
        pattern(model, GLM.lmr_tracker.optimizer, batch, other)
        most = max(most, stacked(model))
    return candidate_state(model), most


@pytest.mark.parametrize("pattern", PATTERNS, ids=lambda pattern: pattern.__name__)
def test_extra_forward_passes_leave_training_as_in_the_ordinary_loop(pattern, capsys):
    """The extra passes use held-out batches of another size."""
    data, others = batches(12), batches(12, rows=7, seed=2)
    expected, _ = run(ordinary, data, others)

    actual, most = run(pattern, data, others)

    assert_same_state(actual, expected)
    assert expected["0 initialized"].item() == 12
    assert most <= 1  # after a step, at most the output of a pass that followed it
    assert "backwards graph multiple times" not in capsys.readouterr().out


@pytest.mark.parametrize("next_call", ["zero_grad", "step"])
def test_an_output_never_back_propagated_frees_its_graph_by_the_next_call(next_call):
    model, _ = p_phase()
    optimizer = GLM.lmr_tracker.optimizer
    batch = batches(1)[0]
    optimizer.zero_grad()
    loss_of(model, batch).backward()
    model(batch[0])
    outputs = model.enc.dendrite_module.dendrite_values[0].dendrite_outs[0]
    output = weakref.ref(outputs[-1])  # it holds the candidate's graph of that pass

    getattr(optimizer, next_call)()

    assert outputs == [] and output() is None


def test_an_output_whose_neuron_output_gets_no_gradient_is_dropped_by_zero_grad():
    model, _ = p_phase()
    model.enc.main_module.requires_grad_(False)
    model(batches(1)[0][0])  # the layer's output needs no gradient: no error can reach it
    outputs = model.enc.dendrite_module.dendrite_values[0].dendrite_outs[0]
    assert len(outputs) == 1

    GLM.lmr_tracker.optimizer.zero_grad()

    assert outputs == []


# ---------------------------------------------------------------------------
# Several pairs per step, against plain cascade-correlation training.


# One step's forward and backward passes; with no optimizer only the forward
# passes, returning the losses.


def accumulated_micro_batches(model, data, optimizer=None):
    if optimizer:
        optimizer.zero_grad()
    losses = []
    for batch in data:
        losses.append(loss_of(model, batch))
        if optimizer:
            losses[-1].backward()
    return losses


def shared_layer(model, data, optimizer=None):
    """One forward pass through the layer with 4 rows and with 6 rows."""
    xa, ya = data[0][0][:4], data[0][1][:4]
    xb, yb = data[1][0][:6], data[1][1][:6]
    loss = nn.functional.mse_loss(model(xa), ya) + 2 * nn.functional.mse_loss(model(xb), yb)
    if optimizer:
        optimizer.zero_grad()
        loss.backward()
    return [loss]


def two_losses_through_one_pass(model, data, optimizer=None):
    out = model(data[0][0])
    losses = [nn.functional.mse_loss(out, data[0][1]), out.abs().mean()]
    if optimizer:
        optimizer.zero_grad()
        losses[0].backward(retain_graph=True)
        losses[1].backward()
    return losses


def forward_zero_grad_backward(model, data, optimizer=None):
    losses = [loss_of(model, data[0])]
    if optimizer:
        optimizer.zero_grad()
        losses[0].backward()
    return losses


def plain_pairs(plain, step, data):
    """(input, error) of every use of the layer, the error being the gradient
    of the step's whole loss at that use's output."""
    inputs, outputs = [], []

    def record(layer, args, out):
        inputs.append(args[0])
        outputs.append(out)

    hook = plain.enc.register_forward_hook(record)
    losses = step(plain, data)
    hook.remove()
    errors = torch.autograd.grad(sum(losses), outputs)
    return list(zip(inputs, errors))


def plain_sgd_step(candidate, pairs, lr):
    """Batch-centred cascade-correlation: each output element is pushed along
    sign(covariance) * (error - mean error)."""
    for x, error in pairs:
        out = torch.sigmoid(candidate(x))
        centred = error - error.mean(0)
        covariance = ((out - out.mean(0)) * centred).sum(0)
        (out * -torch.sign(covariance) * centred).sum().backward()
    with torch.no_grad():
        for parameter in candidate.parameters():
            parameter -= lr * parameter.grad
            parameter.grad = None


@pytest.mark.parametrize("step", [accumulated_micro_batches, shared_layer, two_losses_through_one_pass,
                                  forward_zero_grad_backward], ids=lambda step: step.__name__)
def test_each_pair_trains_with_its_own_error(step, pc, capsys):
    pc.set_running_average_xt(False)  # each pair's gradient depends on that pair alone
    model, plain = p_phase(lr=0.5)
    twin = copy.deepcopy(model.enc.dendrite_module.candidate_module[0])
    candidate = model.enc.dendrite_module.candidate_module[0]
    for data in (batches(3, seed=seed) for seed in range(4)):
        optimizer = GLM.lmr_tracker.optimizer
        step(model, data, optimizer)
        optimizer.step()
        plain_sgd_step(twin, plain_pairs(plain, step, data), lr=0.5)

        for mine, theirs in zip(candidate.parameters(), twin.parameters()):
            torch.testing.assert_close(mine, theirs)
        assert stacked(model) == 0
    assert capsys.readouterr().out == ""


def test_gradient_accumulation_trains_on_every_pair(pc, capsys):
    pc.set_initial_correlation_batches(100)
    model, _ = p_phase()
    optimizer = GLM.lmr_tracker.optimizer
    for _ in range(2):
        optimizer.zero_grad()
        for batch in batches(50):
            loss_of(model, batch).backward()
        assert stacked(model) == 100
        optimizer.step()
    assert model.enc.dendrite_module.dendrite_values[0].initialized.item() == 100
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Non-finite pairs.

NON_FINITE_LINE = ("Skipping 1 candidate training batch(es) of layer enc: "
                   "NaN or inf in the neuron error or a candidate output")


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
@pytest.mark.parametrize("candidates", [1, 3])
def test_a_batch_with_a_non_finite_error_trains_nothing(bad, candidates, pc, capsys):
    """Through the loop: a non-finite target gives a non-finite neuron error."""
    pc.set_global_candidates(candidates)
    data = batches(8)
    clean = data[:3] + data[4:]
    expected, _ = run(ordinary, clean, clean)
    capsys.readouterr()
    data[3][1][2, 1] = bad

    actual, _ = run(ordinary, data, data)

    assert_same_state(actual, expected)
    assert expected["0 initialized"].item() == 7
    lines = capsys.readouterr().out.splitlines()
    assert lines == [NON_FINITE_LINE]


# ---------------------------------------------------------------------------
# However the loop clears its gradients.


def model_zero_grad_first(model, optimizer, batch, other):
    model.zero_grad()
    loss_of(model, batch).backward()
    optimizer.step()


def gradients_set_to_none_first(model, optimizer, batch, other):
    for parameter in model.parameters():
        parameter.grad = None
    loss_of(model, batch).backward()
    optimizer.step()


def never_cleared(model, optimizer, batch, other):
    loss_of(model, batch).backward()
    optimizer.step()


@pytest.mark.parametrize("pattern", [model_zero_grad_first, gradients_set_to_none_first, never_cleared],
                         ids=lambda pattern: pattern.__name__)
def test_every_step_trains_on_the_pairs_stacked_since_the_last_one(pattern, capsys):
    data = batches(12)
    expected, _ = run(ordinary, data, data)

    actual, most = run(pattern, data, data)

    assert_same_state(actual, expected)
    assert expected["0 initialized"].item() == 12
    assert most == 0  # each step released the pair it trained on
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("pattern", [model_zero_grad_first, gradients_set_to_none_first],
                         ids=lambda pattern: pattern.__name__)
def test_live_candidates_leave_nothing_stacked_however_gradients_are_cleared(pattern, pc):
    """Live candidates learn from the loss itself; their pairs go unused."""
    pc.set_learn_dendrites_live(True)
    data = batches(6)
    expected, _ = run(ordinary, data, data)

    actual, most = run(pattern, data, data)

    assert_same_state(actual, expected)
    assert most == 0


@pytest.mark.parametrize("clear", [lambda model: None, lambda model: model.zero_grad()],
                         ids=["nothing cleared", "model.zero_grad()"])
def test_a_step_without_a_new_backward_pass_trains_nothing(clear, pc, capsys):
    """Not even on the output of a forward pass made since: it is dropped."""
    model, _ = p_phase()
    optimizer = GLM.lmr_tracker.optimizer
    first, second = batches(2)
    clear(model)
    loss_of(model, first).backward()
    optimizer.step()
    statistics = {name: value for name, value in candidate_state(model).items()
                  if not name.startswith("weight")}
    pc.set_extra_verbose(True)
    capsys.readouterr()

    clear(model)
    loss = loss_of(model, second)  # never back-propagated
    optimizer.step()

    assert stacked(model) == 0
    assert_same_state({name: value for name, value in candidate_state(model).items()
                       if not name.startswith("weight")}, statistics)
    assert "lmr_step called again without zero_grad, skipping xt grads" in capsys.readouterr().out
    assert loss.requires_grad


# ---------------------------------------------------------------------------
# Across a mode switch.


def zero_grad_first(model, optimizer, batch):
    optimizer.zero_grad()
    loss_of(model, batch).backward()
    optimizer.step()


def zero_grad_last(model, optimizer, batch):
    loss_of(model, batch).backward()
    optimizer.step()
    optimizer.zero_grad()


def skipped_for_a_nan_loss(model, optimizer, batch):
    """Forward and backward, then the loop skips the step and everything after it."""
    x, y = batch
    nn.functional.mse_loss(model(x), torch.full_like(y, float("nan"))).backward()


@pytest.mark.parametrize("skip_one", [False, True], ids=["every batch stepped", "one batch skipped"])
@pytest.mark.parametrize("loop", [zero_grad_first, zero_grad_last], ids=lambda loop: loop.__name__)
def test_the_first_n_mode_step_after_a_p_phase_applies_only_its_own_batch(loop, skip_one, capsys):
    """Gradients the p-mode optimizer never cleared (the neurons') do not
    reach the first n-mode step."""
    model, _ = p_phase()
    data = batches(5)
    for k, batch in enumerate(data[:4]):
        step = skipped_for_a_nan_loss if skip_one and k == 1 else loop
        step(model, GLM.lmr_tracker.optimizer, batch)
    GLM.lmr_tracker.set_mode("n")
    before = {name: value.clone() for name, value in model.state_dict().items()}
    # The step that batch alone gives, on a plain optimizer over the same neurons.
    expected = ULM.deep_copy_lmr(model)
    expected.zero_grad(set_to_none=True)
    loss_of(expected, data[4]).backward()
    trained = [p for p in expected.parameters() if p.parameter_type in ("neuron", "dendrite")]
    torch.optim.SGD(trained, lr=0.1).step()

    loop(model, GLM.lmr_tracker.optimizer, data[4])

    for name, value in expected.state_dict().items():
        assert torch.isfinite(model.state_dict()[name]).all(), name
        assert torch.equal(model.state_dict()[name], value), name
    assert not torch.equal(model.state_dict()["head.weight"], before["head.weight"])


# ---------------------------------------------------------------------------
# Batches of one row.

NO_SPREAD_LINE = ("Layer enc: a neuron whose error has the same value on every sample of a batch "
                  "(a batch of one row, or no gradient at all) trains no candidate and changes no "
                  "statistic with that batch; said once per phase")


def epochs(x, y, batch_size, count=3):
    return [(x[k:k + batch_size], y[k:k + batch_size])
            for _ in range(count) for k in range(0, len(x), batch_size)]


@pytest.mark.parametrize("rows,batch_size,rows_that_train", [(91, 10, 90), (20, 1, 0)])
def test_batches_of_one_row_train_nothing(rows, batch_size, rows_that_train, pc, capsys):
    """A data loader keeps a last batch of one row: its error cannot vary over
    the batch, so it changes neither the candidates nor their scores."""
    pc.set_initial_correlation_batches(5)  # both phases of the averages
    x, y = batches(1, rows=rows)[0]
    kept = epochs(x[:rows_that_train], y[:rows_that_train], batch_size)
    expected, _ = run(ordinary, kept, kept)
    capsys.readouterr()

    actual, most = run(ordinary, epochs(x, y, batch_size), epochs(x, y, batch_size))

    assert_same_state(actual, expected)
    assert actual["0 prev_dendrite_candidate_correlation"].abs().max() < 1
    assert capsys.readouterr().out.splitlines() == [NO_SPREAD_LINE] and most == 0


# ---------------------------------------------------------------------------
# Interrupted forward passes.


def raising_at(call, function=lambda *args: None):
    """`function`, except that its call number `call` (from 1) raises
    KeyboardInterrupt, as Ctrl-C landing there would."""
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(True)
        if len(calls) == call:
            raise KeyboardInterrupt
        return function(*args, **kwargs)

    return wrapper


class Processor(MLM.ModuleProcessor):
    """The identity, with a post-processing step that can be replaced."""

    def __init__(self, post_d=None):
        self.post = post_d or (lambda out: out)

    def post_d(self, out):
        return self.post(out)


# Ways to interrupt the second candidate's forward pass, after the first
# candidate's output was stacked, or the live mix that follows every candidate.
INTERRUPTIONS = {
    "candidate layer's forward hook": lambda model, pc: (
        model.enc.dendrite_module.candidate_module[1].register_forward_hook(raising_at(1))),
    "activation": lambda model, pc: pc.set_lmr_forward_function(
        raising_at(2, pc.get_lmr_forward_function())),
    "candidate processor": lambda model, pc: setattr(
        model.enc.dendrite_module, "candidate_processors",
        [Processor(), Processor(raising_at(1, lambda out: out))]),
    "live mix": lambda model, pc: setattr(
        model.enc.module_config, "get_learn_dendrites_live",
        raising_at(1, model.enc.module_config.get_learn_dendrites_live)),
}


@pytest.mark.parametrize("interrupt", INTERRUPTIONS)
def test_an_interrupted_forward_pass_leaves_training_as_if_it_never_ran(interrupt, pc, capsys):
    pc.set_global_candidates(2)
    data = batches(6)
    expected, _ = run(ordinary, data[:2] + data[3:], data)
    capsys.readouterr()

    model, _ = p_phase()
    optimizer = GLM.lmr_tracker.optimizer
    for k, batch in enumerate(data):
        if k == 2:
            INTERRUPTIONS[interrupt](model, pc)
            with pytest.raises(KeyboardInterrupt):
                ordinary(model, optimizer, batch, None)
            assert stacked(model) == 0
        else:
            ordinary(model, optimizer, batch, None)

    assert_same_state(candidate_state(model), expected)
    assert stacked(model) == 0 and capsys.readouterr().out == ""
