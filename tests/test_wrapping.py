"""Wrapping a model's layers, and the mistakes a script makes doing it: each
is refused with an error naming the cause and the way out, before the model
or the tracker is changed."""
import collections
import threading

import pytest
import torch
from torch import nn
from torch.nn.parameter import is_lazy
from torch.nn.utils import prune

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM

from grown_networks import StandardisedConv2d


def net():
    return nn.Sequential(collections.OrderedDict(
        encoder=nn.Linear(2, 4), act=nn.Tanh(), body=nn.Sequential(nn.Conv1d(1, 2, 1)), head=nn.Linear(4, 1)))


def state(model):
    """What a refused call must leave as it was: the structure, the
    parameters with their roles, and the tracker."""
    return (repr(model), [(name, value(parameter), getattr(parameter, "parameter_type", None))
                          for name, parameter in model.named_parameters()],
            GLM.lmr_tracker, list(GLM.lmr_tracker.neuron_module_vector), getattr(model, "tracker_string", None))


def value(parameter):
    """A copy of the parameter's values; a lazy layer's, not yet made, are empty."""
    return torch.empty(0) if is_lazy(parameter) else parameter.detach().clone()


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


def pruned(layer):
    prune.l1_unstructured(layer, "weight", 0.5)


def pruned_and_evaluated(layer):
    """Evaluating once leaves the computed weight a plain tensor."""
    pruned(layer)
    with torch.no_grad():
        layer(torch.zeros(1, layer.in_features))


PRUNED = r"torch.nn.utils.prune, .* make the pruning permanent with torch.nn.utils.prune.remove\(layer, 'weight'\)"
NORMALISED = {
    "spectral_norm": (nn.utils.spectral_norm, r"torch.nn.utils.spectral_norm, in a forward pre-hook, so its "
                      r"candidates could not start from fresh parameters: use "
                      r"torch.nn.utils.parametrizations.spectral_norm instead, or remove it with "
                      r"torch.nn.utils.remove_spectral_norm before wrapping"),
    "weight_norm": (nn.utils.weight_norm, r"torch.nn.utils.weight_norm, .* use a parametrization registered with "
                    r"torch.nn.utils.parametrize.register_parametrization instead, or remove it with "
                    r"torch.nn.utils.remove_weight_norm"),
    "pruned": (pruned, PRUNED),
    "pruned and evaluated": (pruned_and_evaluated, PRUNED),
}


@pytest.mark.parametrize("normalisation", NORMALISED)
def test_a_layer_whose_weight_a_forward_pre_hook_computes_is_refused(normalisation):
    normalise, message = NORMALISED[normalisation]
    model = net()
    normalise(model.head)
    before = state(model)
    with pytest.raises(TypeError, match=r"lumorize_model: layer 'head' \(Linear\) has its 'weight' computed by "
                                        + message):
        ULM.lumorize_model(model, ["encoder", "head"])
    assert_same(before, state(model))


class Uncopyable(nn.Linear):
    """A layer holding what cannot be copied: its candidates cannot be made."""

    def __init__(self):
        super().__init__(4, 1)
        self.lock = threading.Lock()


def wrapped_flags(model):
    return [name for name, parameter in model.named_parameters() if hasattr(parameter, "wrapped")]


# The last listed layer, one that passes the name checks but cannot be wrapped.
HALF_DONE = {
    "an uninitialised lazy layer": (lambda: nn.LazyLinear(1), ValueError,
                                    r"layer 'head' \(LazyLinear\) has parameters not yet initialised .* run one "
                                    r"batch through the model before wrapping it"),
    "a pruned layer": (lambda: prune.l1_unstructured(nn.Linear(4, 1), "weight", 0.5), TypeError, PRUNED),
    "a layer that cannot be copied": (Uncopyable, TypeError, "cannot pickle '_thread.lock' object"),
}


@pytest.mark.filterwarnings("ignore:Lazy modules are a new feature")
@pytest.mark.parametrize("fault", HALF_DONE)
def test_a_wrap_that_fails_at_a_later_layer_leaves_the_earlier_ones_as_they_were(fault):
    make_layer, error, message = HALF_DONE[fault]
    first = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 1)), ["0"])  # a run already going
    model = net()
    model.head = make_layer()
    before = state(model)
    with pytest.raises(error, match=message):
        ULM.lumorize_model(model, ["encoder", "body.0", "head"])
    assert_same(before, state(model))
    assert type(model.encoder) is nn.Linear and wrapped_flags(model) == []
    assert GLM.lmr_tracker.neuron_module_vector == [first[0]]


def test_a_training_network_loaded_whole_is_refused_with_the_way_to_resume(tmp_path):
    torch.save(ULM.lumorize_model(net(), ["encoder"]), tmp_path / "whole.pt")
    loaded = torch.load(tmp_path / "whole.pt")
    tracker = GLM.lmr_tracker
    before = state(loaded)
    with pytest.raises(RuntimeError, match=r"wrapped layers \['encoder'\] have lost their parameters' roles, as a "
                                           r"training network saved whole .* loaded with torch.load does.* "
                                           r"Resume from a state dictionary instead \(the README's step 6\)"):
        ULM.lumorize_model(loaded, ["head"])
    assert_same(before, state(loaded))
    assert GLM.lmr_tracker is tracker


# ---------------------------------------------------------------------------
# Layer types and their outputs' dimensions.


class Scale(nn.Module):
    """A layer of one's own: one weight per neuron."""

    def __init__(self, out_features):
        super().__init__()
        self.out_features = out_features
        self.weight = nn.Parameter(torch.ones(out_features))

    def forward(self, x):
        return x * self.weight


@pytest.mark.parametrize("layer, dimensions", [
    (nn.Linear(2, 3), 2), (nn.Conv1d(1, 3, 2), 3), (StandardisedConv2d(1, 3, 2), 4), (nn.ConvTranspose1d(1, 3, 2), 3),
    (nn.ConvTranspose2d(1, 3, 2), 4), (nn.ConvTranspose3d(1, 3, 2), 5)],
    ids=lambda case: type(case).__name__ if isinstance(case, nn.Module) else None)
def test_a_layer_type_and_its_subclasses_have_the_base_types_output_dimensions(layer, dimensions):
    values = MLM.LMRNeuronModule(layer, "layer").dendrite_module.dendrite_values[0]
    assert values.this_output_dimensions == [-1] * dimensions


def test_a_layer_of_unknown_output_dimensions_is_refused_unless_they_are_given():
    model = nn.Sequential(nn.Linear(2, 3), Scale(3))
    before = state(model)
    with pytest.raises(TypeError, match=r"layer '1' is a Scale, whose number of output dimensions wrapping does not "
                                        r"know: give it, .*lumorize_model\(model, names, output_dimensions="
                                        r"\{'1': 2\}\) for an output of \(batch, neurons\)"):
        ULM.lumorize_model(model, ["0", "1"])
    assert_same(before, state(model))
    for given, message in [({"2": 2}, r"output_dimensions names '2', which is not among the layers to wrap"),
                           ({"1": 1}, r"gives layer '1' 1 dimensions: .* \(2 or more\)")]:
        with pytest.raises(ValueError, match=message):
            ULM.lumorize_model(model, ["0", "1"], output_dimensions=given)
        assert_same(before, state(model))
    ULM.lumorize_model(model, ["0", "1"], output_dimensions={"1": 2})
    assert model[1].dendrite_module.dendrite_values[0].this_output_dimensions == [-1, -1]
