"""The whole cycle on a tiny task, through an ordinary training loop: a linear
neuron learns, candidates learn to covary with its error until they stop
improving, the best is installed, and the neuron then does better."""
import torch

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import train_monitor as TM

BATCH = 16


def task(n=256):
    generator = torch.Generator().manual_seed(1)
    x = torch.rand(n, 2, generator=generator) * 4 - 2
    return x, torch.tanh(3 * x[:, :1]) - torch.tanh(2 * x[:, 1:] - 1)


def stacks_empty():
    return all(not slot for nm in GLM.lmr_tracker.neuron_module_vector
               for values in nm.dendrite_module.dendrite_values
               for slot in values.dendrite_outs + values.current_parent_d)


def run_epoch(model, data):
    """One epoch: the loop knows nothing of dendrites. Returns whether the
    tracker switched mode at the epoch's end."""
    tracker = GLM.lmr_tracker
    x, y = data
    tracker.start_epoch()
    for start in range(0, len(x), BATCH):
        optimizer = tracker.optimizer
        optimizer.zero_grad()
        torch.nn.functional.mse_loss(model(x[start:start + BATCH]), y[start:start + BATCH]).backward()
        optimizer.step()
        assert stacks_empty()
    return tracker.end_epoch()


def loss(model, data):
    with torch.no_grad():
        return torch.nn.functional.mse_loss(model(data[0]), data[1]).item()


def test_a_grown_dendrite_lowers_the_loss_of_a_linear_neuron(capsys):
    torch.manual_seed(0)
    GLM.pc.set_initial_correlation_batches(256 // BATCH)  # one epoch
    GLM.pc.set_global_candidates(2)
    GLM.pc.set_p_epochs_to_switch(2)
    tracker = GLM.lmr_tracker
    data = task()
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    neuron = tracker.neuron_module_vector[0]
    dendrite_module = neuron.dendrite_module
    tracker.setup_optimizer(model, torch.optim.Adam, lr=0.05)
    for _ in range(40):
        assert not run_epoch(model, data)
    plain_loss = loss(model, data)

    tracker.set_mode("p")
    neuron_before = [p.detach().clone() for p in neuron.main_module.parameters()]
    candidates_before = [p.detach().clone() for p in dendrite_module.candidate_module.parameters()]
    scores, p_epochs = [], 0
    while tracker.member_vars["mode"] == "p":
        assert p_epochs < 40, "the p phase never ended"
        switched = run_epoch(model, data)
        p_epochs += 1
        scores.append(max(values.prev_dendrite_candidate_correlation.abs().item()
                          for values in dendrite_module.dendrite_values))
        assert all(torch.equal(a, b) for a, b in zip(neuron_before, neuron.main_module.parameters()))
    assert switched and dendrite_module.num_dendrites == 1
    # The phase ended by patience: two epochs without an accepted improvement.
    epochs_run = tracker.member_vars["num_epochs_run"]
    assert epochs_run - tracker.member_vars["epoch_last_improved"] == 2
    assert len(tracker.member_vars["best_scores"][0]) == p_epochs
    assert all(not torch.equal(a, b) for a, b in zip(candidates_before, dendrite_module.candidate_module.parameters()))
    assert scores[-1] > 3 * scores[0]
    assert "Nodes that improved their correlation score this epoch" in capsys.readouterr().out

    assert tracker.optimizer.param_groups[0]["params"][0].parameter_type in ("neuron", "dendrite")
    for _ in range(40):
        run_epoch(model, data)
    assert loss(model, data) < 0.7 * plain_loss


def test_cap_at_n_ends_a_p_phase_as_long_as_the_first_n_phase(pc):
    pc.set_initial_correlation_batches(1)
    pc.set_p_epochs_to_switch(100)
    pc.set_cap_at_n(True)
    pc.set_silent(True)
    tracker = GLM.lmr_tracker
    data = task(64)
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    n_optimizer = tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    for _ in range(3):
        run_epoch(model, data)
    tracker.set_mode("p")
    p_optimizer = tracker.optimizer
    assert p_optimizer is not n_optimizer and p_optimizer.step.__func__ is TM.closure_lmr_step
    assert all(p.parameter_type == "candidate" for g in p_optimizer.param_groups for p in g["params"])

    switches = [run_epoch(model, data) for _ in range(3)]

    assert switches == [False, False, True] and tracker.member_vars["mode"] == "n"
    assert tracker.member_vars["switch_epochs"] == [3, 6]
    assert tracker.optimizer is not p_optimizer
