"""Learning-rate schedulers on optimizers with the training hooks: made before
or after set-up, in n and p mode, they schedule as on a plain optimizer, and a
scheduler can follow the optimizer the tracker builds at every mode switch."""
import warnings

import pytest
import torch
from torch.optim import lr_scheduler as LR

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import train_monitor as TM

STEPS = 6

# scheduler class -> a scheduler of that class over an optimizer
SCHEDULERS = {
    "LambdaLR": lambda o: LR.LambdaLR(o, lambda epoch: 0.9 ** epoch),
    "MultiplicativeLR": lambda o: LR.MultiplicativeLR(o, lambda epoch: 0.8),
    "StepLR": lambda o: LR.StepLR(o, step_size=2, gamma=0.5),
    "MultiStepLR": lambda o: LR.MultiStepLR(o, milestones=[1, 4], gamma=0.5),
    "ConstantLR": lambda o: LR.ConstantLR(o, factor=0.5, total_iters=3),
    "LinearLR": lambda o: LR.LinearLR(o, start_factor=0.25, total_iters=4),
    "ExponentialLR": lambda o: LR.ExponentialLR(o, gamma=0.7),
    "SequentialLR": lambda o: LR.SequentialLR(
        o, [LR.ConstantLR(o, factor=0.1, total_iters=2), LR.ExponentialLR(o, gamma=0.9)], milestones=[2]),
    "CosineAnnealingLR": lambda o: LR.CosineAnnealingLR(o, T_max=4),
    "ChainedScheduler": lambda o: LR.ChainedScheduler(
        [LR.ConstantLR(o, factor=0.1, total_iters=2), LR.ExponentialLR(o, gamma=0.9)]),
    "ReduceLROnPlateau": lambda o: LR.ReduceLROnPlateau(o, patience=0),
    "CyclicLR": lambda o: LR.CyclicLR(o, base_lr=0.1, max_lr=1.0, step_size_up=2),
    "CosineAnnealingWarmRestarts": lambda o: LR.CosineAnnealingWarmRestarts(o, T_0=3),
    "OneCycleLR": lambda o: LR.OneCycleLR(o, max_lr=1.0, total_steps=STEPS + 1),
    "PolynomialLR": lambda o: LR.PolynomialLR(o, total_iters=4),
}


def test_the_table_holds_every_scheduler():
    assert sorted(SCHEDULERS) == sorted(LR.__all__)


def sgd(parameters):
    return torch.optim.SGD(parameters, lr=1.0, momentum=0.9)


def schedule(optimizer, make_scheduler, batch, set_up=None):
    """Options of the optimizer's group after each of STEPS steps, each
    followed by a scheduler step, and the warnings given; `set_up` runs once
    the scheduler exists."""
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        scheduler = make_scheduler(optimizer)
        if set_up:
            set_up(optimizer)
        options = []
        for _ in range(STEPS):
            batch(optimizer)
            if isinstance(scheduler, LR.ReduceLROnPlateau):
                scheduler.step(1.0)
            else:
                scheduler.step()
            options.append([{k: v for k, v in group.items() if k != "params"} for group in optimizer.param_groups])
    return options, [str(warning.message) for warning in given]


@pytest.mark.parametrize("made", ["before set-up", "after set-up"])
@pytest.mark.parametrize("mode", ["n", "p"])
@pytest.mark.parametrize("name", SCHEDULERS)
def test_a_scheduler_schedules_a_hooked_optimizer_as_a_plain_one(monkeypatch, name, mode, made):
    torch.manual_seed(0)
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    GLM.lmr_tracker.set_mode(mode)
    x = torch.randn(4, 2)
    hooks_run = []
    lmr_step = TM.lmr_step
    monkeypatch.setattr(TM, "lmr_step", lambda self: hooks_run.append(self) or lmr_step(self))

    def batch(optimizer):
        optimizer.zero_grad()
        model(x).pow(2).sum().backward()
        optimizer.step()

    plain = sgd([torch.nn.Parameter(torch.zeros(1))])
    expected, expected_warnings = schedule(plain, SCHEDULERS[name], lambda o: o.step())
    hooked = sgd(model.parameters())
    if made == "before set-up":
        options, given = schedule(hooked, SCHEDULERS[name], batch, TM.setup_optimizer_xt)
    else:
        TM.setup_optimizer_xt(hooked)
        options, given = schedule(hooked, SCHEDULERS[name], batch)

    assert options == expected
    assert given == expected_warnings
    # The hook ran at every step, and the scheduler's step counter exactly once.
    assert len(hooks_run) == STEPS
    assert getattr(hooked, "_step_count", None) == getattr(plain, "_step_count", None)


def test_a_scheduler_follows_the_tracker_across_mode_switches(pc):
    """The user's guide's loop: a scheduler made afresh whenever the tracker
    has built a new optimizer."""
    torch.manual_seed(0)
    pc.set_initial_correlation_batches(1)
    pc.set_p_epochs_to_switch(1)
    pc.set_silent(True)
    x = torch.randn(32, 2)
    y = x[:, :1] * x[:, 1:]
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.4)
    scheduler, rates, modes = None, [], []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for epoch in range(9):
            if epoch == 3:
                tracker.set_mode("p")
            if scheduler is None or scheduler.optimizer is not tracker.optimizer:
                scheduler = torch.optim.lr_scheduler.StepLR(tracker.optimizer, step_size=1, gamma=0.5)
            tracker.start_epoch()
            modes.append(tracker.member_vars["mode"])
            for start in range(0, len(x), 8):
                optimizer = tracker.optimizer
                optimizer.zero_grad()
                torch.nn.functional.mse_loss(model(x[start:start + 8]), y[start:start + 8]).backward()
                optimizer.step()
                rates.append(optimizer.param_groups[0]["lr"])
            scheduler.step()
            tracker.end_epoch()

    # Each phase's optimizer starts at the full rate, halved after every epoch.
    phase_starts = [i for i, mode in enumerate(modes) if i == 0 or mode != modes[i - 1]]
    assert modes[3] == "p" and len(phase_starts) == 3
    expected = [0.4 * 0.5 ** (epoch - max(s for s in phase_starts if s <= epoch)) for epoch in range(9)]
    assert rates == [rate for rate in expected for _ in range(4)]
    assert scheduler.optimizer is tracker.optimizer and tracker.optimizer._step_count == 4 * (9 - phase_starts[2])
