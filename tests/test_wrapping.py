"""Wrapping a model's layers, and the mistakes a script makes doing it: each
is refused with an error naming the cause and the way out, before the model
or the tracker is changed."""
import collections

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM


def net():
    return nn.Sequential(collections.OrderedDict(
        encoder=nn.Linear(2, 4), act=nn.Tanh(), body=nn.Sequential(nn.Conv1d(1, 2, 1)), head=nn.Linear(4, 1)))


def state(model):
    """What a refused call must leave as it was: the structure, the
    parameters with their roles, and the tracker."""
    return (repr(model), [(name, parameter.detach().clone(), getattr(parameter, "parameter_type", None))
                          for name, parameter in model.named_parameters()],
            GLM.lmr_tracker, list(GLM.lmr_tracker.neuron_module_vector), getattr(model, "tracker_string", None))


def assert_same(before, after):
    assert before[0] == after[0] and before[2:] == after[2:]
    assert [(n, r) for n, _, r in before[1]] == [(n, r) for n, _, r in after[1]]
    assert all(torch.equal(a, b) for (_, a, _), (_, b, _) in zip(before[1], after[1]))


WRAPPABLE = "layers it can wrap: 'encoder', 'body.0', 'head'"
MISTAKES = {
    "a misspelt name": (["encodr"], ValueError, "the model has no layer 'encodr'; " + WRAPPABLE),
    "a misspelt nested name": (["body.1"], ValueError, "the model has no layer 'body.1'; " + WRAPPABLE),
    "the model itself": ([""], ValueError, "the model has no layer ''"),
    "one name as text": ("encoder", TypeError, r"takes a list of layer names, got the text 'encoder': "
                                               r"write \['encoder'\]"),
    "a layer without neurons": (["act"], TypeError, r"layer 'act' \(Tanh\) cannot be wrapped: only "
                                                    r"layers with out_features or out_channels can"),
    "a container": (["body"], TypeError, r"layer 'body' \(Sequential\) cannot be wrapped"),
    "a name listed twice": (["head", "encoder", "head"], ValueError, "layer 'head' is listed twice"),
    "a parameter's name": (["body.0", "encoder", "body.0.weight"], ValueError,
                                  "the model has no layer 'body.0.weight'"),
    "a name that is not text": ([0], TypeError, "layer names are texts, got 0"),
}


@pytest.mark.parametrize("mistake", MISTAKES)
def test_a_mistaken_name_is_refused_before_anything_changes(mistake):
    names, error, message = MISTAKES[mistake]
    first = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 1)), ["0"])  # a run already going
    model = net()
    before = state(model)
    with pytest.raises(error, match=message):
        ULM.lumorize_model(model, names)
    assert_same(before, state(model))
    assert GLM.lmr_tracker.neuron_module_vector == [first[0]]


def test_a_shared_layer_named_twice_and_a_layer_inside_another_listed_one_are_refused():
    shared = nn.Linear(2, 2)
    model = nn.Sequential(shared, nn.Tanh(), shared)
    with pytest.raises(ValueError, match="layer '2' is the same layer as '0'; wrap each layer once"):
        ULM.lumorize_model(model, ["0", "2"])

    class Block(nn.Linear):  # a wrappable layer holding another one
        def __init__(self):
            super().__init__(2, 2)
            self.inner = nn.Linear(2, 2)

    model = nn.Sequential(Block())
    before = state(model)
    with pytest.raises(ValueError, match="layer '0.inner' lies inside '0', which is also listed"):
        ULM.lumorize_model(model, ["0", "0.inner"])
    assert_same(before, state(model))


@pytest.mark.parametrize("again", ["the same layer", "the wrapped layer's own layer", "more layers and one again"])
def test_a_layer_already_wrapped_is_refused(again):
    model = ULM.lumorize_model(net(), ["encoder"])
    names = {"the same layer": ["encoder"], "the wrapped layer's own layer": ["encoder.main_module"],
             "more layers and one again": ["head", "encoder"]}[again]
    before = state(model)
    with pytest.raises(ValueError, match=rf"layer '{names[-1]}' is already wrapped in a neuron module; wrap each "
                                         r"layer once \(layers left to wrap: 'body.0', 'head'\)"):
        ULM.lumorize_model(model, names)
    assert_same(before, state(model))
    assert isinstance(model.encoder.main_module, nn.Linear)


def roles(module):
    return {name: parameter.parameter_type for name, parameter in module.named_parameters()}


def test_wrapping_more_layers_of_a_model_adds_them_to_its_run_and_keeps_the_earlier_roles():
    model = ULM.lumorize_model(net(), ["encoder"])
    model.encoder.dendrite_module.start_p_phase()
    model.encoder.install_best_dendrite()
    model.encoder.install_best_dendrite()  # the first dendrite's weights into the neurons are superseded
    earlier = roles(model.encoder)
    assert {"candidate", "dendrite", "ignored", "neuron"} == set(earlier.values())
    ULM.lumorize_model(model, ["body.0", "head"])
    assert GLM.lmr_tracker.neuron_module_vector == [model.encoder, model.body[0], model.head]
    assert all(isinstance(module, MLM.LMRNeuronModule) for module in GLM.lmr_tracker.neuron_module_vector)
    assert roles(model.encoder) == earlier
    assert roles(model.head)["main_module.weight"] == roles(model.body)["0.main_module.bias"] == "neuron"


def test_an_optimizer_for_a_model_not_wrapped_is_refused(capsys):
    tracker = GLM.lmr_tracker
    model = net()
    with pytest.raises(RuntimeError, match=r"the model has no wrapped layer: wrap it first with "
                                           r"ULM.lumorize_model\(model, \[layer names\]\)"):
        tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    assert tracker.optimizer is None and capsys.readouterr().out == ""


def test_an_optimizer_through_a_tracker_that_drives_another_model_is_refused():
    first = ULM.lumorize_model(net(), ["encoder"])
    old_tracker = GLM.lmr_tracker
    second = ULM.lumorize_model(net(), ["encoder"])  # a new run with a new tracker
    with pytest.raises(RuntimeError, match="this tracker does not drive the model's neuron modules: take "
                                           "tracker = GLM.lmr_tracker after wrapping the model"):
        old_tracker.setup_optimizer(second, torch.optim.SGD, lr=0.1)
    GLM.lmr_tracker.setup_optimizer(second, torch.optim.SGD, lr=0.1)
    assert GLM.lmr_tracker.optimizer is not None and old_tracker.neuron_module_vector == [first.encoder]


NORMALISED = {
    "spectral_norm": (nn.utils.spectral_norm, r"torch.nn.utils.spectral_norm, in a forward pre-hook, so its "
                      r"candidates could not start from fresh parameters: use "
                      r"torch.nn.utils.parametrizations.spectral_norm instead, or remove it with "
                      r"torch.nn.utils.remove_spectral_norm before wrapping"),
    "weight_norm": (nn.utils.weight_norm, r"torch.nn.utils.weight_norm, .* use a parametrization registered with "
                    r"torch.nn.utils.parametrize.register_parametrization instead, or remove it with "
                    r"torch.nn.utils.remove_weight_norm"),
}


@pytest.mark.parametrize("normalisation", NORMALISED)
def test_a_layer_normalised_in_a_forward_pre_hook_is_refused(normalisation):
    normalise, message = NORMALISED[normalisation]
    model = net()
    normalise(model.head)
    before = state(model)
    with pytest.raises(TypeError, match=r"lumorize_model: layer 'head' \(Linear\) has its 'weight' computed by "
                                        + message):
        ULM.lumorize_model(model, ["encoder", "head"])
    assert_same(before, state(model))
