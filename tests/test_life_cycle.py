"""The main job's life cycle on a tiny scale: grow a dendrite on the two-spirals
network through the ordinary training loop, then save it in each checkpoint
form and load it into a fresh network of the same structure, in this process
and, by the stand-in's recipe that the README and the demo use, in a fresh
one."""
import collections
import inspect
import os
import subprocess
import sys
import textwrap

import pytest
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import rebuild
from lumora import utils_lumora as ULM
from lumoraxt import net_tools

ROOT = os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, os.path.join(ROOT, "examples"))
import two_spirals  # noqa: E402
from readme_blocks import code_blocks  # noqa: E402

HIDDEN = 16  # the demo's network
# Settings at save time: (using_safe_tensors, weight_tying_experimental).
FORMS = {"whole-module pickle": (False, False), "safetensors": (True, False), "weight tying": (True, True)}


@pytest.fixture(scope="module")
def grown():
    """The demo's network grown through n, p and n phases of a few epochs each,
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
    fresh = rebuild.structure_like(two_spirals.mlp(HIDDEN), {"0": grower.dendrites})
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


def test_the_readme_and_the_demo_load_by_the_stand_ins_recipe():
    assert any("rebuild.load_grown(" in block for block in code_blocks())
    assert "rebuild.load_grown(" in inspect.getsource(two_spirals.main)


def test_a_fresh_process_loads_the_checkpoint_by_the_recipe(grown, tmp_path, child_env):
    model, grower, x, trained = grown
    net_tools.xt_save_net(model, str(tmp_path / "out"), "two_spirals")
    torch.save(x, tmp_path / "x.pt")
    script = textwrap.dedent(f"""
        import torch
        from lumora import rebuild
        from two_spirals import mlp

        net = rebuild.load_grown(mlp({HIDDEN}), "out", "two_spirals_lmr")
        with torch.no_grad():
            torch.save(net(torch.load("x.pt")), "outputs.pt")
        print(rebuild.dendrite_counts("out/two_spirals_lmr.pt"))
        """)
    paths = os.pathsep.join([child_env["PYTHONPATH"], os.path.join(ROOT, "examples")])
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                            env={**child_env, "PYTHONPATH": paths})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "{'0': 1}"
    assert torch.equal(torch.load(tmp_path / "outputs.pt"), trained)


def nested_net():
    return nn.Sequential(collections.OrderedDict(
        body=nn.Sequential(nn.Linear(2, 5), nn.Tanh()), head=nn.Linear(5, 1)))


@pytest.mark.parametrize("dendrites", [{"body.0": 2, "head": 0}, {"body.0": 0, "head": 1}])
def test_the_structure_read_from_a_checkpoint_loads_it(dendrites, pc, tmp_path):
    """Two wrapped layers, one of them nested, with different numbers of dendrites."""
    torch.manual_seed(0)
    model = rebuild.install_dendrites(ULM.lumorize_model(nested_net(), list(dendrites)), dendrites)
    assert rebuild.dendrites_per_layer(model) == dendrites
    with torch.no_grad():
        for parameter in model.parameters():
            parameter.normal_()  # dendrite weights of zero would hide a missing dendrite
    net_tools.xt_save_net(model, str(tmp_path), "nested")
    assert rebuild.dendrite_counts(str(tmp_path / "nested_lmr.pt")) == dendrites
    loaded = rebuild.load_grown(nested_net(), str(tmp_path), "nested_lmr")
    x = torch.randn(7, 2)
    with torch.no_grad():
        assert torch.equal(loaded(x), model(x))


def test_loading_what_is_not_a_safetensors_checkpoint_says_what_to_do(pc, tmp_path):
    with pytest.raises(FileNotFoundError, match="the folder .* does not exist"):
        rebuild.load_grown(nested_net(), str(tmp_path / "missing"), "nested_lmr")
    pc.set_using_safe_tensors(False)
    net_tools.xt_save_net(ULM.lumorize_model(nested_net(), ["head"]), str(tmp_path), "nested")
    with pytest.raises(ValueError, match="is the whole network pickled and needs no rebuilding: torch.load"):
        rebuild.load_grown(nested_net(), str(tmp_path), "nested_lmr")


# Held-out accuracies per epoch and p phases as (first, last) epoch indexes,
# with the 1-based epochs the figure marks as n-phase falls.
DROPS = {
    "a fall of 0.1 and back": ([0.7, 0.8, 0.75, 0.7, 0.72, 0.79, 0.8], [], [4]),
    "a fall of 0.05 is noise": ([0.7, 0.8, 0.75, 0.8], [], []),
    "partly back, then deeper: one fall": ([0.8, 0.7, 0.76, 0.65, 0.8], [], [4]),
    "back, then again: two falls": ([0.8, 0.7, 0.8, 0.7, 0.8], [], [2, 4]),
    "still down when the phase ends": ([0.8, 0.7, 0.7, 0.7, 0.9], [(3, 4)], [2]),
    "each phase has its own best": ([0.9, 0.9, 0.6, 0.6, 0.65], [(1, 2)], []),
    "p epochs are not n-phase falls": ([0.9, 0.7, 0.7, 0.9], [(1, 3)], []),
}


@pytest.mark.parametrize("case", DROPS)
def test_the_figure_marks_falls_of_accuracy_in_n_phases(case):
    accuracies, p_phases, marked = DROPS[case]
    assert two_spirals.n_phase_drops({"held_out": accuracies, "p_phases": p_phases}) == marked


def test_plain_training_prints_its_progress(capsys):
    train, held_out = two_spirals.two_spirals()
    epochs = 2 * two_spirals.PROGRESS_EVERY + 3
    net, progress = two_spirals.train_plain(two_spirals.mlp(2), "plain 2-2-1", epochs, train, held_out,
                                            torch.Generator().manual_seed(0), 0.0)
    lines = capsys.readouterr().out.splitlines()
    assert [int(line.split()[2]) for line in lines] == [100, 200, epochs] == [epoch for epoch, _ in progress]
    assert all(line.split()[3:5] == ["plain", "2-2-1"] and "held-out acc" in line for line in lines)
    # What the figure draws is what the lines print, and the final one is the network's.
    assert [line.split()[-1] for line in lines] == [f"{accuracy:.3f}" for _, accuracy in progress]
    assert progress[-1][1] == two_spirals.accuracy(net, *held_out)


def test_the_figure_is_drawn_from_a_grown_network(grown, tmp_path):
    model, grower, _, _ = grown
    train, held_out = two_spirals.two_spirals()
    results = [("plain 2-2-1", two_spirals.mlp(2), 9, 0.5), ("grown", model, 0, 0.6)]
    plain_progress = {"plain 2-2-1": [(100, 0.5), (107, 0.55)]}
    path = tmp_path / "figure.png"
    two_spirals.plot(grower.history, plain_progress, results, train, held_out, "title", str(path))
    with open(path, "rb") as figure:
        assert figure.read(8) == b"\x89PNG\r\n\x1a\n"
