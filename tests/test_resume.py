"""A run resumed by the README's recipe: saved as a state dictionary at the
end of an n-mode epoch, rebuilt in a freshly wrapped network with as many
dendrites, it trains on exactly as the unbroken run and goes on growing. A
training network pickled whole cannot train on, and says how to resume."""
import io

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import rebuild
from lumora import utils_lumora as ULM
from readme_blocks import code_block

SAVE = code_block('"run1_state.pt")')
RESUME = code_block('torch.load("run1_state.pt")')

# The host settings of the run, as the resume block sets them in its fresh process.
SETTINGS = "\n".join(line for line in RESUME.splitlines() if line.startswith("GLM.pc.set_"))

X = torch.randn(96, 2, generator=torch.Generator().manual_seed(0))
Y = (X.norm(dim=1) * 1.5).long().clamp(max=2)


def epoch(model, tracker):
    """One epoch of the guide's loop, on fixed batches; whether a p phase ended."""
    tracker.start_epoch()
    for start in range(0, len(X), 8):
        optimizer = tracker.optimizer
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(X[start:start + 8]), Y[start:start + 8]).backward()
        optimizer.step()
    return tracker.end_epoch()


def p_phase(model, tracker, limit=300):
    tracker.set_mode("p")
    for _ in range(limit):
        if epoch(model, tracker):
            return
    raise AssertionError(f"the p phase did not end in {limit} epochs")


def roles(model):
    return {name: parameter.parameter_type for name, parameter in model.named_parameters()}


@pytest.fixture
def grown(pc):
    """The guide's network, wrapped as the guide wraps it, after two p phases."""
    torch.manual_seed(0)
    exec(SETTINGS, {"GLM": GLM})
    model = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 2), nn.Tanh(), nn.Linear(2, 3)), ["0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)
    for _ in range(2):
        for _ in range(2):
            epoch(model, tracker)
        p_phase(model, tracker)
    epoch(model, tracker)
    return model, tracker


def test_a_resumed_run_trains_on_as_the_unbroken_one_and_grows_on(grown, tmp_path, monkeypatch):
    model, tracker = grown
    monkeypatch.chdir(tmp_path)
    exec(SAVE, {"torch": torch, "rebuild": rebuild, "model": model, "tracker": tracker})
    held = [name for name, parameter in model.named_parameters()
            if any(parameter is kept for group in tracker.optimizer.param_groups for kept in group["params"])]
    for _ in range(3):
        epoch(model, tracker)
    unbroken, unbroken_roles = {k: v.clone() for k, v in model.state_dict().items()}, roles(model)

    resumed = {}
    exec(RESUME, resumed)
    model, tracker = resumed["model"], resumed["tracker"]
    assert tracker is GLM.lmr_tracker and model[0].dendrite_module.num_dendrites == 2
    assert roles(model) == unbroken_roles
    assert held == [name for name, parameter in model.named_parameters()
                    if any(parameter is kept for group in tracker.optimizer.param_groups for kept in group["params"])]
    for _ in range(3):
        epoch(model, tracker)
    assert unbroken.keys() == model.state_dict().keys()
    assert all(torch.equal(unbroken[name], tensor) for name, tensor in model.state_dict().items())

    p_phase(model, tracker)
    assert model[0].dendrite_module.num_dendrites == 3 and tracker.member_vars["mode"] == "n"
    assert model[0].dendrite_module.layers[2].weight.abs().sum() > 0


def test_a_training_network_pickled_whole_is_refused_with_the_way_to_resume(grown):
    model, tracker = grown
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer)
    assert all(not hasattr(parameter, "parameter_type") for parameter in loaded.parameters())
    with pytest.raises(RuntimeError, match="lost its parameters' roles: resume from a state dictionary"):
        GLM.lmr_tracker.setup_optimizer(loaded, torch.optim.Adam, lr=0.02)
