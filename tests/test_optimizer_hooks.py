"""Optimizer hooks: set-up, the zero_grad and step hooks, the step status and
the clipping of candidate gradients."""
import gc
import inspect
import pydoc
import sys
import types
import weakref

import matplotlib
import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import dendrite_ops
from lumoraxt import train_monitor as TM


class Recording(torch.optim.SGD):
    """SGD that records calls of its own zero_grad and step."""

    def __init__(self, params, calls):
        super().__init__(params, lr=0.1)
        self.calls = calls

    def zero_grad(self, set_to_none=False):
        self.calls.append(("zero_grad", set_to_none))
        return "ignored"

    def step(self, closure=None):
        self.calls.append("step")
        return "stepped"


class EvaluatesTwice(torch.optim.Optimizer):
    """An optimizer whose step evaluates the closure twice, as line searches do."""

    def __init__(self, params):
        super().__init__(params, {})

    def step(self, closure):
        first = closure()
        closure()
        return "stepped", first


@pytest.fixture
def calls(monkeypatch):
    """Calls of the tracker's two methods, with those of the optimizer."""
    calls = []
    tracker = GLM.lmr_tracker
    monkeypatch.setattr(tracker, "apply_xt_grads", lambda: calls.append("apply_xt_grads"))
    monkeypatch.setattr(tracker, "apply_xt_zero", lambda: calls.append("apply_xt_zero"))
    return calls


def typed_parameter(role="neuron"):
    parameter = torch.nn.Parameter(torch.ones(2))
    parameter.parameter_type = role
    return parameter


def hooked_in(mode, calls):
    """A Recording optimizer set up in `mode`, with the calls of its set-up forgotten."""
    GLM.lmr_tracker.member_vars["mode"] = mode
    optimizer = Recording([typed_parameter()], calls)
    TM.setup_optimizer_xt(optimizer)
    calls.clear()
    return optimizer


@pytest.fixture
def hooked(calls):
    return hooked_in("n", calls)


def test_import_selects_agg_and_binds_the_module_state():
    assert matplotlib.get_backend().lower() == "agg"
    assert TM.MXT is dendrite_ops and TM.GLM is GLM
    assert (TM.STEP_CLEARED, TM.STEP_CALLED) == (0, 1)
    assert TM.best_lmr_score_improved_this_epoch_fn is TM.best_cascor_score_improved_this_epoch
    assert (dendrite_ops._gd_epoch_loss_sum, dendrite_ops._gd_epoch_loss_count,
            dendrite_ops._gd_best_epoch_loss) == (0.0, 0, 0.0)


def test_set_up_binds_the_hooks_and_keeps_the_own_methods(calls):
    optimizer = Recording([typed_parameter(), typed_parameter("candidate")], calls)
    own_step, own_zero = optimizer.step, optimizer.zero_grad

    assert TM.setup_optimizer_xt(optimizer=optimizer) is None

    assert optimizer.step.__func__ is TM.closure_lmr_step and optimizer.step.__self__ is optimizer
    assert optimizer.zero_grad.__func__ is TM.lmr_zero_grad
    # The own methods are kept bound weakly, so the optimizer holds no cycle through them.
    for kept, own in [(optimizer._original_step, own_step), (optimizer._original_zero, own_zero)]:
        assert kept.__func__ is own.__func__ and kept.__self__ is optimizer
    assert [p.parameter_type for p in optimizer.param_groups[0]["params"]] == ["neuron"]


@pytest.mark.parametrize("value", [
    None,
    types.SimpleNamespace(step=lambda: None, zero_grad=lambda: None, param_groups=[]),
])
def test_set_up_refuses_what_is_not_an_optimizer_before_changing_it(value):
    attributes = dict(vars(value)) if value is not None else None
    with pytest.raises(TypeError, match="'optimizer' must be a torch.optim.Optimizer, got "
                                        + type(value).__name__):
        TM.setup_optimizer_xt(value)
    assert (dict(vars(value)) if value is not None else None) == attributes


def test_the_hooks_bind_like_functions_and_keep_their_help(hooked):
    bound = TM.closure_lmr_step.__get__(hooked, type(hooked))
    assert bound.__func__ is TM.closure_lmr_step and bound.__self__ is hooked
    assert TM.lmr_zero_grad.__get__(None, type(hooked)) is TM.lmr_zero_grad
    assert str(inspect.signature(TM.closure_lmr_step)) == "(self, closure=None)"
    for installed, hook, text in [(hooked.step, TM.closure_lmr_step, "Installed as optimizer.step"),
                                  (hooked.zero_grad, TM.lmr_zero_grad, "Installed as optimizer.zero_grad")]:
        assert hook.__doc__.startswith(text) and installed.__doc__ == hook.__doc__
        assert text in pydoc.render_doc(hook) and text in pydoc.render_doc(installed)


@pytest.mark.parametrize("installed,hook,signature", [
    ("step", "closure_lmr_step", "(closure=None)"),
    ("zero_grad", "lmr_zero_grad", "(*args, **kwargs)"),
])
def test_the_installed_hooks_answer_introspection_as_bound_methods(hooked, installed, hook, signature):
    """Tools look for a `closure` parameter of optimizer.step."""
    hook = getattr(TM, hook)
    for method in [getattr(hooked, installed), hook.__get__(hooked, type(hooked))]:
        assert (method.__name__, method.__qualname__, method.__doc__) == (
            hook.__name__, hook.__qualname__, hook.__doc__)
        assert str(inspect.signature(method)) == signature
    kept = hooked._original_step if installed == "step" else hooked._original_zero
    own = types.MethodType(kept.__func__, hooked)
    assert (kept.__name__, kept.__qualname__, inspect.signature(kept)) == (
        own.__name__, own.__qualname__, inspect.signature(own))


def batch(model, optimizer):
    optimizer.zero_grad()
    model(torch.randn(4, 2)).sum().backward()
    optimizer.step()


def test_a_replaced_optimizer_is_freed_by_reference_counting_alone():
    """The hooks stored on an optimizer hold it weakly: no reference cycle
    keeps an optimizer the tracker replaced at a switch, or its state."""
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.1)
    gc.disable()
    try:
        for mode in ["p", "n"]:
            scheduler = torch.optim.lr_scheduler.StepLR(tracker.optimizer, step_size=1)
            batch(model, tracker.optimizer)
            replaced = weakref.ref(tracker.optimizer)
            tracker.set_mode(mode)
            del scheduler
            assert replaced() is None, mode
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
        scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=1)  # made before set-up
        TM.setup_optimizer_xt(optimizer)
        batch(model, optimizer)
        replaced = weakref.ref(optimizer)
        del optimizer, scheduler
        assert replaced() is None
    finally:
        gc.enable()


def test_repeated_set_up_warns_stops_and_still_reaches_the_own_methods_once(hooked, calls, capsys,
                                                                            monkeypatch):
    stops = []
    monkeypatch.setattr(sys, "breakpointhook", lambda: stops.append(1))

    TM.setup_optimizer_xt(hooked)

    assert capsys.readouterr().out == (
        "Error: optimizer.zero_grad is already set to lmr_zero_grad\n"
        "Check if you are calling setup_optimizer moultiple times or both\n"
        "setup_optimizer and set_optimizer_instance, only one should be called\n")
    assert stops == [1]
    assert hooked._original_zero.__func__ is Recording.zero_grad
    hooked.zero_grad()
    hooked.step()
    # Set-up clears the gradients of what it keeps through the own zero_grad.
    assert calls == [("zero_grad", False), "apply_xt_zero", ("zero_grad", False), "step"]


# mode, live learning, step status before step() -> candidate gradients produced
STEPS = [
    ("p", False, 0, True),
    ("p", False, 1, False),
    ("p", True, 0, False),
    ("n", False, 0, False),
    ("n", False, 1, False),
    ("p", False, "other", False),
]


@pytest.mark.parametrize("mode,live,status,produced", STEPS)
def test_step_produces_candidate_gradients_once_per_zero_grad_in_p_mode(
        pc, calls, capsys, mode, live, status, produced):
    """With nothing stacked: the tracker has no neuron module."""
    hooked = hooked_in(mode, calls)
    pc.set_extra_verbose(True)
    pc.set_learn_dendrites_live(live)
    GLM.lmr_tracker.member_vars.update(step_status=status)

    assert hooked.step() == "stepped"

    # The own zero_grad is not called: it would clear more than the candidates.
    assert calls == (["apply_xt_grads"] if produced else []) + ["step"]
    assert GLM.lmr_tracker.member_vars["step_status"] == TM.STEP_CALLED
    expected = {True: "calling lmr_step\n",
                False: "lmr_step called again without zero_grad, skipping xt grads\n" if status == 1 else ""}
    assert capsys.readouterr().out == expected[produced]


def test_zero_grad_clears_the_status_and_passes_its_arguments_on(pc, calls, capsys):
    hooked = hooked_in("p", calls)
    pc.set_extra_verbose(True)
    GLM.lmr_tracker.member_vars.update(step_status=TM.STEP_CALLED)
    del GLM.lmr_tracker.member_vars["step_status"]  # the hook creates it

    assert hooked.zero_grad(set_to_none=True) is None

    assert calls == ["apply_xt_zero", ("zero_grad", True)]
    assert GLM.lmr_tracker.member_vars["step_status"] == TM.STEP_CLEARED
    assert capsys.readouterr().out == "calling lmr_zero_grad\n"
    hooked.step()
    hooked.step()
    assert calls.count("apply_xt_grads") == 1 and calls.count("step") == 2


def test_a_failing_tracker_leaves_the_status_as_it_was(calls, monkeypatch):
    def fail():
        raise RuntimeError("stacks broken")

    hooked = hooked_in("p", calls)
    GLM.lmr_tracker.member_vars.update(step_status=TM.STEP_CLEARED)
    monkeypatch.setattr(GLM.lmr_tracker, "apply_xt_grads", fail)
    with pytest.raises(RuntimeError, match="stacks broken"):
        hooked.step()
    assert GLM.lmr_tracker.member_vars["step_status"] == TM.STEP_CLEARED


def test_a_closure_runs_lmr_step_after_each_evaluation(calls):
    GLM.lmr_tracker.member_vars["mode"] = "p"
    optimizer = EvaluatesTwice([typed_parameter()])
    TM.setup_optimizer_xt(optimizer)
    optimizer.zero_grad()
    installed = optimizer.__dict__["step"]

    result = optimizer.step(closure=lambda: calls.append("closure") or "loss")

    assert result == ("stepped", "loss")
    assert calls == ["apply_xt_zero", "closure", "apply_xt_grads", "closure"]
    assert optimizer.__dict__["step"] is installed

    def failing():
        raise ValueError("closure failed")

    optimizer.zero_grad()
    with pytest.raises(ValueError, match="closure failed"):
        optimizer.step(failing)
    assert GLM.lmr_tracker.member_vars["step_status"] == TM.STEP_CLEARED
    with pytest.raises(TypeError):
        optimizer.step(None, 1)


def test_replaced_module_functions_take_effect(hooked, calls, monkeypatch):
    stepped = []
    monkeypatch.setattr(TM, "lmr_step", lambda self: stepped.append(self))
    hooked.step()
    assert stepped == [hooked]

    real = TM.lmr_zero_grad

    def patched(self, *args, **kwargs):
        calls.append("patched")
        return real(self, *args, **kwargs)

    monkeypatch.setattr(TM, "lmr_zero_grad", patched)
    hooked.zero_grad()  # the binding made at set-up, which installs the replacement
    assert "patched" not in calls and hooked.zero_grad.__func__ is patched
    hooked.zero_grad()
    assert calls.count("patched") == 1


def candidate_parameters(neuron_module):
    return [p for p in neuron_module.parameters()
            if getattr(p, "parameter_type", None) == "candidate" and p.grad is not None]


@pytest.mark.parametrize("max_norm", [1e-3, 0.0])
def test_clipping_limits_each_modules_candidate_gradients_alone(pc, monkeypatch, max_norm):
    """Neuron gradients (left from n mode, or put there by the user; the
    p-mode optimizer never clears them) must not shrink the candidates'
    gradients."""
    torch.manual_seed(0)
    pc.set_global_candidates(2)
    pc.set_initial_correlation_batches(1)
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.Tanh(),
                                                   torch.nn.Linear(4, 2)), ["0", "2"])
    tracker = GLM.lmr_tracker
    tracker.set_mode("p")
    optimizer = torch.optim.SGD(model.parameters(), lr=0.0)
    TM.setup_optimizer_xt(optimizer)
    unclipped = {}
    produce = tracker.apply_xt_grads

    def produce_and_keep():
        produce()
        unclipped.update({p: p.grad.clone() for nm in tracker.neuron_module_vector
                          for p in candidate_parameters(nm)})

    monkeypatch.setattr(tracker, "apply_xt_grads", produce_and_keep)
    pc.set_candidate_grad_clipping(max_norm)
    for _ in range(2):  # the first batch sets the covariance signs the loss needs
        optimizer.zero_grad()
        model(torch.randn(8, 3)).pow(2).sum().backward()
        for neuron_module in tracker.neuron_module_vector:
            for parameter in neuron_module.main_module.parameters():
                parameter.grad = torch.full_like(parameter, 1e6)
        optimizer.step()

    for neuron_module in tracker.neuron_module_vector:
        clipped = candidate_parameters(neuron_module)
        reference = [torch.nn.Parameter(p.detach().clone()) for p in clipped]
        for ref, p in zip(reference, clipped):
            ref.grad = unclipped[p].clone()
        if max_norm:
            torch.nn.utils.clip_grad_norm_(reference, max_norm)
        assert clipped and all(torch.equal(p.grad, ref.grad) for p, ref in zip(clipped, reference))
        norm = torch.stack([p.grad.norm() for p in clipped]).norm()
        assert norm <= max_norm * 1.0001 if max_norm else norm > 1e-3


@pytest.mark.parametrize("closure", [False, True], ids=["step()", "step(closure)"])
@pytest.mark.parametrize("set_up_in,stepped_in", [("n", "p"), ("p", "n")])
def test_an_optimizer_kept_across_a_mode_switch_refuses_to_step(set_up_in, stepped_in, closure):
    torch.manual_seed(0)
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.set_mode(set_up_in)
    kept = tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    tracker.set_mode(stepped_in)
    before = [p.detach().clone() for p in model.parameters()]
    evaluated = []

    def loss():
        evaluated.append(1)
        kept.zero_grad()
        value = model(torch.randn(4, 2)).pow(2).sum()
        value.backward()
        return value

    if not closure:
        loss()
        evaluated.clear()
    with pytest.raises(RuntimeError, match=f"set up for mode '{set_up_in}'.*in mode '{stepped_in}' now. "
                                           "Step tracker.optimizer"):
        kept.step(loss) if closure else kept.step()

    assert evaluated == [] and all(torch.equal(p, b) for p, b in zip(model.parameters(), before))
    for _ in range(2):  # in p mode the first batch sets the covariance signs the loss needs
        tracker.optimizer.zero_grad()
        loss()
        tracker.optimizer.step()
    assert not all(torch.equal(p, b) for p, b in zip(model.parameters(), before))


def test_a_group_added_in_p_mode_trains_on_its_own_gradients():
    torch.manual_seed(0)
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.set_mode("p")
    optimizer = tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    scale = torch.nn.Parameter(torch.ones(1))
    optimizer.add_param_group({"params": [scale]})

    optimizer.zero_grad()
    (model(torch.randn(4, 2)) * scale).pow(2).sum().backward()
    gradient = scale.grad.clone()
    optimizer.step()

    assert gradient.abs().item() > 0
    assert torch.equal(scale.detach(), 1 - 0.1 * gradient)
