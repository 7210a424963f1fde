"""The whole cycle on a tiny task: a linear neuron learns, candidates learn to
covary with its error, the best is installed, and the neuron then does better."""
import torch

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM


def task(n=256):
    generator = torch.Generator().manual_seed(1)
    x = torch.rand(n, 2, generator=generator) * 4 - 2
    return x, torch.tanh(3 * x[:, :1]) - torch.tanh(2 * x[:, 1:] - 1)


def stacks_empty():
    return all(not slot for nm in GLM.lmr_tracker.neuron_module_vector
               for values in nm.dendrite_module.dendrite_values
               for slot in values.dendrite_outs + values.current_parent_d)


def run_epochs(model, mode, epochs, data, on_epoch=lambda: None):
    tracker = GLM.lmr_tracker
    if tracker.member_vars["mode"] != mode:
        tracker.set_mode(mode)
    optimizer = torch.optim.Adam(ULM.parameters_for_mode(model, mode), lr=0.05)
    x, y = data
    for _ in range(epochs):
        for start in range(0, len(x), 32):
            tracker.apply_xt_zero()
            optimizer.zero_grad()
            torch.nn.functional.mse_loss(model(x[start:start + 32]), y[start:start + 32]).backward()
            if mode == "p":
                tracker.apply_xt_grads()
                assert stacks_empty()
            optimizer.step()
        on_epoch()
    with torch.no_grad():
        return torch.nn.functional.mse_loss(model(x), y).item()


def test_a_grown_dendrite_lowers_the_loss_of_a_linear_neuron():
    torch.manual_seed(0)
    GLM.pc.set_initial_correlation_batches(16)
    GLM.pc.set_global_candidates(2)
    data = task()
    model = ULM.lumorize_model(torch.nn.Sequential(torch.nn.Linear(2, 1)), ["0"])
    neuron = GLM.lmr_tracker.neuron_module_vector[0]
    plain_loss = run_epochs(model, "n", 40, data)

    neuron_before = [p.detach().clone() for p in neuron.main_module.parameters()]
    dendrite_module = neuron.dendrite_module
    scores = []

    def score_epoch():  # the best candidate's score after each epoch
        GLM.lmr_tracker.end_p_epoch()
        scores.append(max(values.prev_dendrite_candidate_correlation.abs().item()
                          for values in dendrite_module.dendrite_values))

    GLM.lmr_tracker.set_mode("p")
    candidates_before = [p.detach().clone() for p in dendrite_module.candidate_module.parameters()]
    run_epochs(model, "p", 12, data, score_epoch)
    assert all(torch.equal(a, b) for a, b in zip(neuron_before, neuron.main_module.parameters()))
    assert all(not torch.equal(a, b) for a, b in zip(candidates_before, dendrite_module.candidate_module.parameters()))
    assert scores[-1] > 3 * scores[0]

    GLM.lmr_tracker.install_dendrites()
    assert neuron.dendrite_module.num_dendrites == 1
    grown_loss = run_epochs(model, "n", 40, data)
    assert grown_loss < 0.7 * plain_loss
