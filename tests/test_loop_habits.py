"""Training loops as new users write them: an optimizer the tracker never set
up, gradient accumulation over an epoch's end, a tracker that another run
replaced, an optimizer set up again in the middle of a p phase, p epochs
left in evaluation mode, a layer frozen before wrapping, hooks on a layer
and a parametrized layer, an averaged copy of the model, a neuron left out
of a batch, gradients taken with torch.autograd.grad, checkpointed blocks,
a dtype changed in the middle of a p phase, parameter groups the user adds,
BatchNorm statistics in p mode and convolutions of other kinds. Each trains
as it should or fails with an error that names the fix."""
import pytest
import torch
from torch import nn
from torch.nn.utils import parametrizations
from torch.optim.swa_utils import AveragedModel
from torch.utils.checkpoint import checkpoint

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import net_tools
from lumoraxt import train_monitor as TM

from grown_networks import StandardisedConv2d

X = torch.randn(64, 2, generator=torch.Generator().manual_seed(1))
Y = X[:, :1] * X[:, 1:]
BATCH = 16


def network():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(2, 8), nn.Tanh(), nn.Linear(8, 4), nn.Tanh(), nn.Linear(4, 1))


@pytest.fixture
def quick(pc):
    pc.set_initial_correlation_batches(2)
    pc.set_p_epochs_to_switch(2)
    pc.set_silent(True)
    return pc


def stacked(model):
    """The most pairs and outputs any candidate holds."""
    return max(len(stack) for layer in model.modules() if hasattr(layer, "dendrite_module")
               for values in layer.dendrite_module.dendrite_values
               for stack in values.dendrite_outs + values.current_parent_d)


def epoch(model, batch_step):
    """One epoch of BATCH-row batches; returns whether the mode switched and
    the most entries stacked after any batch."""
    tracker = GLM.lmr_tracker
    tracker.start_epoch()
    most = 0
    for start in range(0, len(X), BATCH):
        batch_step(model, X[start:start + BATCH], Y[start:start + BATCH])
        most = max(most, stacked(model))
    return tracker.end_epoch(), most


def hooked_step(model, x, y):
    optimizer = GLM.lmr_tracker.optimizer
    optimizer.zero_grad()
    nn.functional.mse_loss(model(x), y).backward()
    optimizer.step()


def candidates(model, name):
    return [p.detach().clone() for p in model.get_submodule(name).dendrite_module.candidate_module.parameters()]


# ---------------------------------------------------------------------------
# An optimizer the tracker never set up.


def own_zero_grad(model, optimizer):
    optimizer.zero_grad()


def model_zero_grad(model, optimizer):
    model.zero_grad()


def trackers_zero_grad(model, optimizer):
    GLM.lmr_tracker.optimizer.zero_grad()  # set up, but the loop steps its own


@pytest.mark.parametrize("clear", [own_zero_grad, model_zero_grad, trackers_zero_grad],
                         ids=lambda clear: clear.__name__)
def test_an_optimizer_never_set_up_is_refused_at_the_first_p_epochs_end(quick, clear):
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    if clear is trackers_zero_grad:
        tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.02)

    def unhooked_step(model, x, y):
        clear(model, optimizer)
        nn.functional.mse_loss(model(x), y).backward()
        optimizer.step()

    assert epoch(model, unhooked_step)[0] is False  # n mode trains as plain PyTorch
    tracker.set_mode("p")
    with pytest.raises(RuntimeError) as refused:
        epoch(model, unhooked_step)
    message = str(refused.value)
    assert message.startswith("p epoch 2: the candidates of layer(s) '2' stacked training batches that no "
                              "optimizer step used")
    assert "was not set up through the tracker" in message
    assert "tracker.setup_optimizer(model, OptimizerClass, **options) and step tracker.optimizer" in message
    assert "setup_optimizer_xt(optimizer) on a new optimizer after each switch" in message
    assert stacked(model) == 0  # released with the error
    with pytest.raises(RuntimeError, match="p epoch 3: "):  # and again at every such epoch
        epoch(model, unhooked_step)


def test_a_loop_that_never_steps_the_optimizer_set_up_is_refused_within_two_p_epochs(quick):
    """Set up through the tracker, but the loop steps an optimizer of its own:
    the pairs may be waiting for a step of the one set up, but not for longer
    than an epoch has batches."""
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    tracker.set_mode("p")
    optimizer = torch.optim.Adam(model.parameters(), lr=0.02)

    def own_step(model, x, y):
        optimizer.zero_grad()
        nn.functional.mse_loss(model(x), y).backward()
        optimizer.step()

    assert epoch(model, own_step) == (False, 4)  # waiting: 4 batches, one epoch's
    with pytest.raises(RuntimeError, match="p epoch 2: .* was not set up through the tracker.* They waited "
                                           "for a step through more batches than one epoch has"):
        epoch(model, own_step)
    assert stacked(model) == 0


def accumulating(window):
    """A loop step that steps tracker.optimizer every `window` batches, counted
    across epochs."""
    batches = [0]

    def step(model, x, y):
        nn.functional.mse_loss(model(x), y).backward()
        batches[0] += 1
        if batches[0] % window == 0:
            GLM.lmr_tracker.optimizer.step()
            GLM.lmr_tracker.optimizer.zero_grad()
    return step


def test_gradient_accumulation_over_an_epochs_end_trains_the_candidates(quick, capsys):
    """Four batches per epoch, a step every six: the pairs of the epochs
    without a step wait for it, and those epochs do not count toward ending
    the phase."""
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    tracker.set_mode("p")
    start = candidates(model, "2")
    step = accumulating(6)
    for count in range(1, 40):
        switched, most = epoch(model, step)
        assert most <= 6
        if switched:
            break
    assert switched and model[2].dendrite_module.num_dendrites == 1
    assert not any(torch.equal(a, b) for a, b in zip(start, candidates(model, "2")))
    assert capsys.readouterr().out == ""


def test_a_loop_that_drives_the_tracker_by_hand_trains_without_the_hooks(quick, capsys):
    """As bench_monitor.py does: apply_xt_zero() and apply_xt_grads() around an
    optimizer filtered for the mode, without hooks."""
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.set_mode("p")
    optimizer = torch.optim.Adam(model.parameters(), lr=0.02)
    TM.filter_params(optimizer)
    start = candidates(model, "2")

    def by_hand(model, x, y):
        tracker.apply_xt_zero()
        optimizer.zero_grad()
        nn.functional.mse_loss(model(x), y).backward()
        tracker.apply_xt_grads()
        optimizer.step()

    for _ in range(20):
        switched, most = epoch(model, by_hand)
        assert most == 0
        if switched:
            break
    assert switched and model[2].dendrite_module.num_dendrites == 1
    assert not any(torch.equal(a, b) for a, b in zip(start, candidates(model, "2")))
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# A tracker that another run replaced, and an optimizer set up again.


def test_a_tracker_that_is_no_longer_the_global_one_is_refused_until_it_is_again(quick):
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    epoch(model, hooked_step)
    ULM.lumorize_model(network(), ["0"])  # another run, with a new tracker
    stale = "this tracker is no longer GLM.lmr_tracker: .* make this run's tracker the global one again"
    for call, name in [(lambda: tracker.set_mode("p"), "set_mode"), (tracker.start_epoch, "start_epoch"),
                       (tracker.end_epoch, "end_epoch"),
                       (lambda: tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1), "setup_optimizer")]:
        with pytest.raises(RuntimeError, match=f"{name}: {stale}"):
            call()
    nn.functional.mse_loss(model(X), Y).backward()
    with pytest.raises(RuntimeError, match=r"optimizer.step\(\): this optimizer was set up through a tracker "
                                           r"that is no longer GLM.lmr_tracker"):
        tracker.optimizer.step()

    GLM.lmr_tracker = tracker  # the run goes on, and its candidates train
    tracker.set_mode("p")
    start = candidates(model, "2")
    epoch(model, hooked_step)
    assert not any(torch.equal(a, b) for a, b in zip(start, candidates(model, "2")))


def test_an_optimizer_set_up_again_in_the_middle_of_a_p_phase_trains_on_silently(quick, capsys):
    """The epoch-end test keeps copies of improved candidates, which keep
    their roles."""
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    tracker.set_mode("p")
    dendrite_module = model[2].dendrite_module
    kept = list(dendrite_module.best_candidate_module)
    epoch(model, hooked_step)
    epoch(model, hooked_step)
    assert all(a is not b for a, b in zip(kept, dendrite_module.best_candidate_module))  # copies kept
    for copy, candidate in zip(dendrite_module.best_candidate_module, dendrite_module.candidate_module):
        assert [p.parameter_type for p in copy.parameters()] == [p.parameter_type for p in candidate.parameters()]
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    start = candidates(model, "2")
    for _ in range(40):
        if epoch(model, hooked_step)[0]:
            break
    assert dendrite_module.num_dendrites == 1
    assert not any(torch.equal(a, b) for a, b in zip(start, dendrite_module.candidate_module.parameters()))
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# p epochs in evaluation mode.

IDLE_LINE = ("p epoch {}: no candidate of any wrapped layer trained on a batch; is the model in evaluation "
             "mode? Call model.train() after evaluating. This epoch does not count toward ending the p phase.")


def p_phase(model, evaluation_epochs=()):
    """Runs a p phase to its end; the epochs in `evaluation_epochs` (counted
    from 1) run with the model left in evaluation mode. Returns the epochs run."""
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    tracker.set_mode("p")
    for count in range(1, 40):
        model.train(count not in evaluation_epochs)
        if epoch(model, hooked_step)[0]:
            return count
    raise AssertionError("the p phase did not end")


def test_epochs_left_in_evaluation_mode_do_not_end_the_p_phase(quick, capsys):
    reference = ULM.lumorize_model(network(), ["2", "4"])
    epochs = p_phase(reference)
    expected = reference.state_dict()
    assert capsys.readouterr().out == ""

    model = ULM.lumorize_model(network(), ["2", "4"])
    assert p_phase(model, evaluation_epochs={2, 3, 4, 5}) == epochs + 4

    # The idle epochs changed nothing: the same dendrites were installed.
    state = model.state_dict()
    assert state.keys() == expected.keys()
    assert all(torch.equal(state[name], expected[name]) for name in expected)
    assert capsys.readouterr().out.splitlines() == [IDLE_LINE.format(epoch) for epoch in (2, 3, 4, 5)]


# ---------------------------------------------------------------------------
# A layer frozen before wrapping.


def freeze_before_wrapping(name):
    def grow(net):
        net.get_submodule(name).requires_grad_(False)
        return ULM.lumorize_model(net, [name])
    return grow


def freeze_with_its_candidates_after_wrapping(name):
    def grow(net):
        model = ULM.lumorize_model(net, [name])
        model.get_submodule(name).requires_grad_(False)
        return model
    return grow


@pytest.mark.parametrize("name", ["2", "0"], ids=["hidden layer", "first layer"])
@pytest.mark.parametrize("freeze", [freeze_before_wrapping, freeze_with_its_candidates_after_wrapping],
                         ids=lambda freeze: freeze.__name__)
def test_a_frozen_layer_stays_frozen_while_its_candidates_train(quick, capsys, name, freeze):
    """p mode freezes the network anyway, so the p phase grows the same
    dendrite as without the freeze; the frozen layer never moves."""
    reference = ULM.lumorize_model(network(), [name])
    p_phase(reference)
    expected = candidates(reference, name)

    model = freeze(name)(network())
    # Kept copies never train in n mode; installed, one trains whatever the layer's flags.
    kept = model.get_submodule(name).dendrite_module.best_candidate_module
    assert not any(p.requires_grad for p in kept.parameters())
    layer = model.get_submodule(name).main_module
    frozen = [p.detach().clone() for p in layer.parameters()]
    p_phase(model)
    assert all(torch.equal(a, b) for a, b in zip(candidates(model, name), expected))
    dendrite = model.get_submodule(name).dendrite_module.layers[0]
    assert all(torch.equal(a, b) and a.requires_grad for a, b in
               zip(dendrite.parameters(), reference.get_submodule(name).dendrite_module.layers[0].parameters()))

    epoch(model, hooked_step)  # n mode
    assert all(torch.equal(a, b) and not a.requires_grad for a, b in zip(layer.parameters(), frozen))
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Hooks on a layer, and a parametrized layer.

HOOKS = {
    "forward": lambda layer, seen: layer.register_forward_hook(lambda m, inputs, out: seen.append((m, out))),
    "forward pre": lambda layer, seen: layer.register_forward_pre_hook(lambda m, inputs: seen.append((m, inputs))),
    "full backward": lambda layer, seen: layer.register_full_backward_hook(
        lambda m, grad_in, grad_out: seen.append((m, grad_out))),
}


@pytest.mark.parametrize("kind", HOOKS)
def test_hooks_on_a_layer_before_wrapping_fire_once_per_pass_on_the_layer_alone(quick, kind):
    net = network()
    layer, seen = net[2], []
    HOOKS[kind](layer, seen)
    model = ULM.lumorize_model(net, ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)

    def fired():
        seen.clear()
        hooked_step(model, X[:BATCH], Y[:BATCH])
        return [module for module, _ in seen]

    assert fired() == [layer]
    tracker.set_mode("p")
    # p mode freezes the layer and the one before it: as on any frozen layer,
    # no gradient reaches a backward hook there.
    assert fired() == ([] if kind == "full backward" else [layer])
    for _ in range(40):
        if epoch(model, hooked_step)[0]:
            break
    assert model[2].dendrite_module.num_dendrites == 1
    assert fired() == [layer]
    if kind == "forward":  # its own output, without the dendrite's
        seen.clear()
        with torch.no_grad():
            model(X)
            assert torch.equal(seen[0][1], nn.functional.linear(model[1](model[0](X)), layer.weight, layer.bias))
    seen.clear()
    runnable = net_tools.clean_net(ULM.deep_copy_lmr(model))
    with torch.no_grad():
        runnable(X)
    assert seen == []  # the runnable form calls the layer's forward itself


def test_candidates_of_a_parametrized_layer_start_fresh_at_every_p_phase_and_train(quick):
    net = network()
    parametrizations.spectral_norm(net[2])
    model = ULM.lumorize_model(net, ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    dendrite_module = model[2].dendrite_module

    def originals():
        return [candidate.parametrizations.weight.original.detach().clone()
                for candidate in dendrite_module.candidate_module]

    trained = [net[2].main_module.parametrizations.weight.original.detach().clone()]
    for phase in range(2):
        tracker.set_mode("p")
        start = originals()
        assert not any(torch.equal(a, b) for a in start for b in trained)
        for _ in range(40):
            if epoch(model, hooked_step)[0]:
                break
        assert dendrite_module.num_dendrites == phase + 1
        trained = originals()
        assert not any(torch.equal(a, b) for a, b in zip(start, trained))


# ---------------------------------------------------------------------------
# An averaged copy of the model.


def test_an_averaged_copy_rebuilt_after_each_installed_dendrite_keeps_averaging(quick):
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    averaged = AveragedModel(model)
    stale = None
    for count in range(1, 40):
        if tracker.member_vars["mode"] == "n":  # p mode trains no weight of the network
            averaged.update_parameters(model)
        if epoch(model, hooked_step)[0]:  # a dendrite was installed
            stale, averaged = averaged, AveragedModel(model)
            if model[2].dendrite_module.num_dendrites == 2:
                break
        elif count % 3 == 0:
            tracker.set_mode("p")
    assert model[2].dendrite_module.num_dendrites == 2
    averaged.update_parameters(model)
    assert all(torch.equal(a, b) for a, b in zip(averaged.module.parameters(), model.parameters()))
    with pytest.raises(RuntimeError, match="size"):
        stale.update_parameters(model)


# ---------------------------------------------------------------------------
# Neurons left out of a batch.


def test_a_neuron_left_out_gets_a_zero_gradient_that_adam_still_follows(quick):
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    tracker.set_mode("p")
    candidate = model[2].dendrite_module.candidate_module[0]
    for start in range(0, 48, BATCH):
        hooked_step(model, X[start:start + BATCH], Y[start:start + BATCH])
    with torch.no_grad():
        model[4].weight[0, 3] = 0.0  # neuron 3 of layer 2 gets no error from now on

    before = candidate.weight.detach().clone()
    hooked_step(model, X[48:], Y[48:])
    assert torch.count_nonzero(candidate.weight.grad[3]) == 0 and candidate.bias.grad[3] == 0
    assert torch.count_nonzero(candidate.weight.grad[:3]) == 3 * 8
    assert torch.count_nonzero(candidate.weight - before) == 4 * 8  # neuron 3 moved too

    before = candidate.weight.detach().clone()
    hooked_step(model, X[:1], Y[:1])  # one row: no neuron is left in
    assert candidate.weight.grad is None and torch.equal(candidate.weight, before)


# ---------------------------------------------------------------------------
# Gradients taken with torch.autograd.grad, and checkpointed blocks.


def grow(model, batch_step):
    """An n epoch, a p phase to its end and an n epoch; returns the state."""
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    epoch(model, batch_step)
    tracker.set_mode("p")
    for _ in range(40):
        if epoch(model, batch_step)[0]:
            break
    assert tracker.member_vars["mode"] == "n"
    epoch(model, batch_step)
    return model.state_dict()


def assert_same_state(state, expected):
    assert state.keys() == expected.keys()
    assert all(torch.equal(state[name], expected[name]) for name in expected)


def step_with_metric(metric):
    """A batch whose input records its gradient; `metric` takes gradients of
    the output that the loss does not use."""
    def batch_step(model, x, y):
        optimizer = GLM.lmr_tracker.optimizer
        optimizer.zero_grad()
        x = x.clone().requires_grad_(True)
        out = model(x)
        if metric is not None:
            metric(out, x)
        nn.functional.mse_loss(out, y).backward()
        optimizer.step()
    return batch_step


METRICS = {
    "input gradient": lambda out, x: torch.autograd.grad(out.sum(), x, retain_graph=True),
    "a penalty's inner gradient": lambda out, x: torch.autograd.grad(out.sum(), x, create_graph=True),
    "backward with inputs": lambda out, x: out.sum().backward(inputs=[x], retain_graph=True),
}


@pytest.mark.parametrize("metric", METRICS)
def test_gradients_a_metric_takes_give_no_neuron_errors(quick, metric):
    expected = grow(ULM.lumorize_model(network(), ["0", "2"]), step_with_metric(None))
    model = ULM.lumorize_model(network(), ["0", "2"])
    assert_same_state(grow(model, step_with_metric(METRICS[metric])), expected)
    assert model[0].dendrite_module.num_dendrites == 1


def test_an_autograd_grad_call_without_a_backward_pass_trains_no_candidate(quick):
    model = ULM.lumorize_model(network(), ["0", "2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    tracker.set_mode("p")
    start = candidates(model, "0") + candidates(model, "2")
    for begin in range(0, len(X), BATCH):
        tracker.optimizer.zero_grad()
        x = X[begin:begin + BATCH].clone().requires_grad_(True)
        torch.autograd.grad(model(x).sum(), x)
        tracker.optimizer.step()
    assert all(torch.equal(a, b) for a, b in zip(candidates(model, "0") + candidates(model, "2"), start))


class Blocks(nn.Module):
    """network() in two blocks and a head; `checkpointed` names the block
    run through torch.utils.checkpoint."""

    def __init__(self, checkpointed, use_reentrant):
        super().__init__()
        torch.manual_seed(0)
        self.a = nn.Sequential(nn.Linear(2, 8), nn.Tanh())
        self.b = nn.Sequential(nn.Linear(8, 4), nn.Tanh())
        self.head = nn.Linear(4, 1)
        self.checkpointed, self.use_reentrant = checkpointed, use_reentrant

    def forward(self, x):
        for name in ("a", "b"):
            block = getattr(self, name)
            x = checkpoint(block, x, use_reentrant=self.use_reentrant) if name == self.checkpointed else block(x)
        return self.head(x)


def test_a_checkpointed_block_behind_a_wrapped_layer_trains_as_without_reentrance(quick):
    expected = grow(ULM.lumorize_model(Blocks("b", use_reentrant=False), ["a.0", "b.0"]), hooked_step)
    model = ULM.lumorize_model(Blocks("b", use_reentrant=True), ["a.0", "b.0"])
    assert_same_state(grow(model, hooked_step), expected)
    assert model.b[0].dendrite_module.num_dendrites == 1


# torch's own warning: the first block's parameters get no gradient in n mode either.
@pytest.mark.filterwarnings("ignore:None of the inputs have requires_grad=True")
def test_reentrant_checkpointing_of_the_first_wrapped_layer_is_refused_in_p_mode(quick):
    model = ULM.lumorize_model(Blocks("a", use_reentrant=True), ["a.0", "b.0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    epoch(model, hooked_step)
    tracker.set_mode("p")
    with pytest.raises(RuntimeError, match=r"layer a.0 runs inside torch.utils.checkpoint.checkpoint in its "
                                           r"reentrant form \(use_reentrant=True, .* none of the checkpoint's "
                                           r"inputs needs a gradient: .* Call checkpoint\(..., "
                                           r"use_reentrant=False\)"):
        hooked_step(model, X[:BATCH], Y[:BATCH])
    dendrite_modules = [model.a[0].dendrite_module, model.b[0].dendrite_module]
    assert all(len(stack) == 0 for dm in dendrite_modules for values in dm.dendrite_values
               for stack in values.dendrite_outs + values.current_parent_d)
    model.use_reentrant = False
    for _ in range(40):
        if epoch(model, hooked_step)[0]:
            break
    assert model.a[0].dendrite_module.num_dendrites == 1
    model.use_reentrant = True
    model.eval()  # an evaluation in p mode needs no gradient
    tracker.set_mode("p")
    with torch.no_grad():
        model(X)


# ---------------------------------------------------------------------------
# The network's dtype changed in the middle of a p phase.


def floating_tensors(model):
    """Every floating-point tensor the network keeps, by name: parameters,
    buffers, the candidates' statistics and the kept cascade weights."""
    found = dict(model.named_parameters())
    found.update(model.named_buffers())
    for name, module in model.named_modules():
        if hasattr(module, "dendrite_values"):
            for m, values in enumerate(module.dendrite_values):
                found.update({f"{name}.dendrite_values.{m}.{key}": value for key, value in vars(values).items()
                              if isinstance(value, torch.Tensor)})
            found.update({f"{name}.best_dendrites_to_candidates_saved.{m}": saved
                          for m, saved in enumerate(module.best_dendrites_to_candidates_saved)})
    return {name: tensor for name, tensor in found.items() if tensor.is_floating_point()}


def test_every_tensor_of_the_network_follows_a_dtype_change_in_the_middle_of_a_p_phase(quick):
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    def double_step(model, x, y):
        hooked_step(model, x.double(), y.double())

    tracker.set_mode("p")
    epoch(model, hooked_step)
    model.double()
    for phase in range(2):  # the second phase has installed dendrites to cascade from
        if phase == 1:
            tracker.set_mode("p")
        for _ in range(40):
            if epoch(model, double_step)[0]:
                break
    assert model[2].dendrite_module.num_dendrites == 2
    assert {name: t.dtype for name, t in floating_tensors(model).items() if t.dtype != torch.float64} == {}


# ---------------------------------------------------------------------------
# Parameter groups the user adds, and what p mode freezes.


def test_a_parameter_group_the_user_adds_stays_through_the_switches_filtered_by_role(quick):
    model = ULM.lumorize_model(network(), ["2"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    scale = nn.Parameter(torch.ones(1))  # a learnable output scale, outside the model
    scale.parameter_type = "neuron"
    tracker.optimizer.add_param_group({"params": [scale], "lr": 0.05})

    def scaled_step(model, x, y):
        optimizer = tracker.optimizer
        optimizer.zero_grad()
        nn.functional.mse_loss(model(x) * scale, y).backward()
        optimizer.step()

    def groups():
        return [([id(p) for p in group["params"]], group["lr"]) for group in tracker.optimizer.param_groups]

    tracker.set_mode("p")
    assert [id(scale)] not in [params for params, _ in groups()]  # a neuron's role: waits in p mode
    for _ in range(40):
        if epoch(model, scaled_step)[0]:
            break
    assert groups()[-1] == ([id(scale)], 0.05) and len(groups()) == 2
    before = scale.detach().clone()
    epoch(model, scaled_step)
    assert not torch.equal(scale, before)
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.01)  # set up again: kept as well
    assert groups()[-1] == ([id(scale)], 0.05) and len(groups()) == 2


def test_batch_norm_statistics_stay_fixed_in_p_phases_in_evaluation_mode(quick):
    """p mode freezes parameters, not buffers: BatchNorm layers in training
    mode go on updating their running statistics."""
    def bn_network():
        torch.manual_seed(0)
        return nn.Sequential(nn.Linear(2, 8), nn.BatchNorm1d(8), nn.Tanh(), nn.Linear(8, 1))

    def moves(keep_statistics):
        model = ULM.lumorize_model(bn_network(), ["0"])
        tracker = GLM.lmr_tracker
        tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
        epoch(model, hooked_step)
        tracker.set_mode("p")
        before = model.eval()(X)
        for _ in range(40):
            model.train()
            if keep_statistics:
                for module in model.modules():
                    if isinstance(module, nn.modules.batchnorm._BatchNorm):
                        module.eval()
            if epoch(model, hooked_step)[0]:
                break
        assert model[0].dendrite_module.num_dendrites == 1  # installed with zero weights into the neurons
        return (model.eval()(X) - before).abs().max().item()

    assert moves(keep_statistics=False) > 1e-3
    assert moves(keep_statistics=True) == 0.0


# ---------------------------------------------------------------------------
# Convolutions of other kinds through a whole growing cycle.


CONVOLUTIONS = {  # the layer, its input's shape for a batch of X's rows, the head's inputs
    "ConvTranspose1d": (lambda: nn.ConvTranspose1d(1, 3, 2), (1, 2), 9),
    "ConvTranspose2d": (lambda: nn.ConvTranspose2d(1, 3, 2), (1, 1, 2), 18),
    "a subclass of Conv2d": (lambda: StandardisedConv2d(1, 3, (1, 2), padding=(0, 1)), (1, 1, 2), 9),
}


@pytest.mark.parametrize("kind", CONVOLUTIONS)
def test_convolutions_of_other_kinds_grow_a_dendrite_and_convert(quick, kind):
    make_layer, shape, features = CONVOLUTIONS[kind]
    torch.manual_seed(0)
    model = ULM.lumorize_model(nn.Sequential(make_layer(), nn.Tanh(), nn.Flatten(), nn.Linear(features, 1)), ["0"])

    def shaped_step(model, x, y):
        hooked_step(model, x.view(-1, *shape), y)

    grow(model, shaped_step)
    assert model[0].dendrite_module.num_dendrites == 1
    x = X.view(-1, *shape)
    runnable = net_tools.clean_net(ULM.deep_copy_lmr(model))
    with torch.no_grad():
        torch.testing.assert_close(runnable(x), model(x))
