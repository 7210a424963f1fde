"""Hosts whose attributes are properties that build a new object at every
read, as a host may compute them: every function that reads them works as on
a plain host and gives the same results. In the sanitizer run (`make
test-asan`) any use of such an object after its last reference is gone is
reported."""
import copy

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM
from lumoraxt import segment_net as BLM

# The attributes each host class builds anew at every read.
BUILT_ON_READ = {
    GLM.LmrTracker: ["neuron_module_vector", "member_var_types"],
    MLM.LMRNeuronModule: ["module_config", "this_node_index"],
    MLM.DendriteModule: ["dendrite_values", "candidate_processors", "processors"],
    MLM.CandidateValues: ["dendrite_outs", "current_parent_d", "this_output_dimensions", "best_score",
                          "best_pearson_correlation"],
}


def build_on_read(host_object):
    """Gives `host_object` a class of its own in which each attribute listed
    for its class is a property: every read returns a shallow copy of the
    stored value (a tensor detached, so a new tensor object on the same
    data); a write replaces the stored value."""
    def built(name):
        def read(self):
            value = self.__dict__[name]
            return value.detach() if isinstance(value, torch.Tensor) else copy.copy(value)

        def write(self, value):
            self.__dict__[name] = value
        return property(read, write)

    cls = type(host_object)
    host_object.__class__ = type(cls.__name__, (cls,), {name: built(name) for name in BUILT_ON_READ[cls]})


# Settings of each run, beyond those every run shares.
RUNS = {
    "current scores, clipping": {"graphing_current_scores": True, "candidate_grad_clipping": 1.0},
    "mean best": {"doing_mean_best": 1},
    "live learning": {"learn_dendrites_live": True},
}


def grow(settings, built_on_read):
    """Trains a wrapped 2-4-1 network through three n epochs, a p phase capped
    at as many epochs and another n epoch, with candidate 0's weights
    watched; then converts the neuron module. Returns what the run recorded."""
    torch.manual_seed(0)
    pc = GLM.pc
    pc.set_global_candidates(2)
    pc.set_initial_correlation_batches(1)
    pc.set_silent(True)
    pc.set_cap_at_n(True)
    for name, value in settings.items():
        getattr(pc, "set_" + name)(value)
    model = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 4), nn.Tanh(), nn.Linear(4, 1)), ["0"])
    neuron = model[0]
    neuron.debug_lmr_weights = True
    tracker = GLM.lmr_tracker
    if built_on_read:
        for host_object in [tracker, neuron, neuron.dendrite_module, *neuron.dendrite_module.dendrite_values]:
            build_on_read(host_object)
    tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    x = torch.randn(24, 2)
    y = x[:, :1] * x[:, 1:]

    def epoch():
        tracker.start_epoch()
        for batch in range(0, len(x), 8):
            tracker.optimizer.zero_grad()
            nn.functional.mse_loss(model(x[batch:batch + 8]), y[batch:batch + 8]).backward()
            tracker.optimizer.step()
        return tracker.end_epoch(validation_score=0.5)

    for _ in range(3):
        epoch()
    tracker.set_mode("p")
    p_epochs = 1
    while not epoch():
        p_epochs += 1
        assert p_epochs < 10, "the p phase was not capped"
    epoch()
    with torch.no_grad():
        outputs = model(x)
        converted = BLM.convert_to_lmr_layer_block(neuron)(x)
    member_vars = tracker.member_vars
    return {"p epochs": p_epochs, "outputs": outputs, "converted": converted,
            **{key: member_vars[key] for key in ["best_scores", "current_scores", "best_mean_scores",
                                                 "p_accuracies", "epoch_last_improved"]},
            "watch_weights": torch.from_numpy(member_vars["watch_weights"])}


@pytest.mark.parametrize("settings", RUNS.values(), ids=RUNS.keys())
def test_a_host_building_its_attributes_on_every_read_trains_as_a_plain_one(settings):
    plain = grow(settings, built_on_read=False)
    GLM.pc, GLM.lmr_tracker = GLM.LumoraConfig(), GLM.LmrTracker()
    built = grow(settings, built_on_read=True)
    assert built.keys() == plain.keys()
    for key, value in plain.items():
        assert torch.equal(built[key], value) if isinstance(value, torch.Tensor) else built[key] == value, key
