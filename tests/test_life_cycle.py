"""The main job's life cycle on a tiny scale: grow a dendrite on the two-spirals
network through the ordinary training loop, then save it in each checkpoint
form and load it into a fresh network of the same structure."""
import os
import sys

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import net_tools

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import two_spirals  # noqa: E402

HIDDEN = 4
# Settings at save time: (using_safe_tensors, weight_tying_experimental).
FORMS = {"whole-module pickle": (False, False), "safetensors": (True, False), "weight tying": (True, True)}


@pytest.fixture(scope="module")
def grown():
    """A 2-4-1 network grown through n, p and n phases of a few epochs each,
    with its training history and its n-mode outputs on the held-out points."""
    saved = GLM.pc, GLM.lmr_tracker
    GLM.pc, GLM.lmr_tracker = GLM.LumoraConfig(), GLM.LmrTracker()
    torch.manual_seed(0)
    GLM.pc.set_global_candidates(2)
    GLM.pc.set_p_epochs_to_switch(1)
    GLM.pc.set_initial_correlation_batches(8)
    GLM.pc.set_silent(True)
    train, held_out = two_spirals.two_spirals()
    model = ULM.lumorize_model(two_spirals.mlp(HIDDEN), ["0"])
    grower = two_spirals.Grower(model, train, held_out, torch.Generator().manual_seed(0))
    for _ in range(3):
        grower.epoch()
    grower.p_phase()
    for _ in range(3):
        grower.epoch()
    with torch.no_grad():
        trained = model(held_out[0])
    yield model, grower, held_out[0], trained
    GLM.pc, GLM.lmr_tracker = saved


def test_the_loop_grows_a_dendrite_through_the_optimizer_hooks(grown):
    model, grower, _, _ = grown
    assert grower.dendrites == 1
    assert grower.history["installs"] == [grower.history["p_phases"][0][1]]
    # The phase ended by the patience test, with the tracker back in n mode.
    assert GLM.lmr_tracker.member_vars["mode"] == "n"
    assert model[0].dendrite_module.layers[0].weight.abs().sum() > 0


@pytest.mark.parametrize("form", FORMS)
def test_each_checkpoint_form_loads_back_the_trained_outputs(form, grown, pc, tmp_path):
    model, grower, x, trained = grown
    pc.set_using_safe_tensors(FORMS[form][0])
    pc.set_weight_tying_experimental(FORMS[form][1])
    net_tools.xt_save_net(model, str(tmp_path), "spirals")
    fresh = two_spirals.structure_like(HIDDEN, grower.dendrites)
    with torch.no_grad():
        assert not torch.equal(fresh(x), trained)
        loaded = net_tools.load_net(fresh, str(tmp_path), "spirals_lmr")
        assert torch.equal(loaded(x), trained)


def test_cleaning_counts_the_runnable_form(grown, pc):
    model, grower, x, trained = grown
    cleaned = net_tools.clean_net(ULM.deep_copy_lmr(model))
    with torch.no_grad():
        assert torch.equal(cleaned(x), trained)
    # Main layer, output layer and one dendrite layer of the hidden layer's shape.
    assert net_tools.xt_count_params(cleaned) == (2 * HIDDEN + HIDDEN) * 2 + HIDDEN + 1
