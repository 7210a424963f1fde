import math

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops as D


@pytest.fixture
def neuron():
    GLM.pc.set_global_candidates(2)
    return MLM.LMRNeuronModule(torch.nn.Linear(3, 4), "fc")


def test_hooks_replaced_after_import_are_called(neuron, monkeypatch):
    calls = []
    monkeypatch.setattr(D, "custom_set_module_n_xt", lambda m: calls.append(("n", m)) or "ignored")
    monkeypatch.setattr(D, "custom_set_module_p_xt", lambda m: calls.append(("p", m)))
    assert D.set_module_n_xt(neuron) is None
    assert D.set_module_p_xt(neuron_module=neuron) is None
    assert calls == [("n", neuron), ("p", neuron)]
    assert not hasattr(neuron, "candidate_to_top")  # live learning off


def test_live_weight_is_one_zero_candidate_parameter_under_two_names(neuron):
    GLM.pc.set_learn_dendrites_live(True)
    D.set_module_p_xt(neuron)
    weight = neuron.candidate_to_top
    assert weight is neuron.current_candidate_to_top
    assert weight.shape == (1, 4) and torch.equal(weight, torch.zeros(1, 4)) and weight.requires_grad
    assert weight.parameter_type == "candidate"
    names = list(neuron._parameters)
    assert "candidate_to_top" in names and "current_candidate_to_top" in names
    D.set_module_p_xt(neuron)
    assert neuron.candidate_to_top is not weight and neuron.current_candidate_to_top is neuron.candidate_to_top


def test_set_xt_mode_locks_the_configured_candidates_in_n_mode(neuron, capsys):
    extra = MLM.CandidateValues("fc", 1, [-1, -1], [4])
    neuron.dendrite_module.dendrite_values.append(extra)
    D.set_xt_mode(neuron.dendrite_module, "p")
    assert all(v.locked[0] == 0 for v in neuron.dendrite_module.dendrite_values)
    GLM.pc.set_verbose(True)
    D.set_xt_mode(neuron.dendrite_module, "n")
    assert [v.locked[0].item() for v in neuron.dendrite_module.dendrite_values] == [1, 1, 0]
    assert capsys.readouterr().out == "so calling all the things to add to layers\n"


def test_extra_tensors_and_candidate_initialisation(neuron):
    dm = neuron.dendrite_module
    dm.dendrites_to_candidates[0] = torch.nn.Parameter(torch.ones(500, 4))
    D.create_extra_tensors(dm)
    assert (dm.current_recurrent_pass_tensors, dm.current_recurrent_pass_candidate_tensors,
            dm.normal_learning_taggers, dm.random_lmr_to_candidates) == ([], [], {}, False)
    D.init_candidates(dm, 0)
    assert torch.equal(dm.dendrites_to_candidates[0], torch.ones(500, 4))
    GLM.pc.set_default_random_lmr_to_candidates(True)
    D.create_extra_tensors(dm)
    D.init_candidates(dm, j=0)
    drawn = dm.dendrites_to_candidates[0]
    assert drawn.grad_fn is None and abs(drawn.std().item() - math.sqrt(2.0 / 4)) < 0.05
    dm.out_channels = 0
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        D.init_candidates(dm, 0)


def test_reinitialize_zeroes_the_reinit_values_and_refills_the_centre():
    values = MLM.CandidateValues("fc", 1, [-1, -1], [3])
    values.normal_pass_average_d = torch.tensor([0.5, -1.0, 2.0])
    values.best_score = torch.tensor([1.0, float("nan"), float("inf")])
    values.initialized = torch.tensor([7.0])
    D.reinitialize_for_xt(values)
    assert torch.equal(values.normal_pass_average_d, torch.tensor([0.5, -1.0, 2.0]))  # skipped
    assert values.best_score[0] == 0 and values.best_score[1:].isnan().all()
    assert values.initialized.item() == 0
    centre = values.parents_average_d_vector
    assert torch.equal(centre, values.normal_pass_average_d) and not centre.requires_grad
    assert centre.data_ptr() != values.normal_pass_average_d.data_ptr()

    GLM.pc.set_learn_dendrites_live(True)
    D.reinitialize_for_xt(values)
    assert torch.equal(values.normal_pass_average_d, torch.zeros(3))
    assert torch.equal(values.parents_average_d_vector, torch.zeros(3))


def test_load_tagger_values_calls_the_host_and_returns_none(neuron, monkeypatch):
    calls = []
    monkeypatch.setattr(neuron.dendrite_module, "load_tagger_values", lambda: calls.append(1) or 5)
    assert D.load_tagger_values(neuron) is None and calls == [1]
