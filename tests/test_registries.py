import subprocess
import sys
import types

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops as D

TENSOR_NAMES = [
    "prev_dendrite_candidate_correlation", "covariance_for_parallel", "best_score", "previous_best_score",
    "prev_dendrite_candidate_average", "main_grad_average_for_scaling", "candidate_grad_average_for_scaling",
    "indexes_of_best", "nodes_best_improved_this_epoch", "nodes_improved_any", "parents_average_d_vector",
    "normal_pass_average_d", "epoch_start_best_score", "prev_dendrite_candidate_pearson",
    "best_pearson_correlation",
]


def test_list_functions_append_the_addon_names_to_a_new_list():
    assert D.update_dendrite_tensor_values([]) == TENSOR_NAMES
    base = ["initialized"]
    single = D.update_dendrite_single_values(DENDRITE_SINGLE_VALUES=base)
    assert single == ["initialized", "breaking", "locked", "best_score_improved_this_epoch", "running_scalar"]
    assert base == ["initialized"] and single is not base
    assert D.update_value_tracker_arrays(["dendrite_outs"]) == ["dendrite_outs", "current_parent_d"]
    assert D.update_value_tracker_arrays(["current_parent_d"]).count("current_parent_d") == 2
    with pytest.raises(TypeError):
        D.update_dendrite_tensor_values(("a",))


def test_module_state_at_import():
    assert D.NON_LIVE_SKIP_VALUES == ["normal_pass_average_d"]
    assert not hasattr(D, "DENDRITE_SINGLE_VALUES")
    assert D.dendrite_loss_fn is None
    assert D.GLM.__name__ == "lumora.globals_lumora" and D.MLM is MLM


@pytest.fixture
def variant_state(monkeypatch):
    """Variant registrations are process-wide: undo them after the test."""
    monkeypatch.setattr(D, "_variant_tensor_values", [])
    monkeypatch.setattr(D, "_variant_single_values", [])
    monkeypatch.setattr(D, "NON_LIVE_SKIP_VALUES", list(D.NON_LIVE_SKIP_VALUES))
    for cache in ("tensor_values", "tensor_xt_state", "single_values", "single_xt_state"):
        monkeypatch.setattr(MLM, f"_cached_dendrite_{cache}", None)


def test_variant_registration_extends_the_host_lists(variant_state):
    MLM.get_DENDRITE_TENSOR_VALUES(), MLM.get_DENDRITE_SINGLE_VALUES()
    single_cache = MLM._cached_dendrite_single_values
    D.register_dendrite_variant_values()
    D.register_dendrite_variant_values([], [], [])
    assert D._variant_tensor_values == [] and MLM._cached_dendrite_single_values is single_cache

    D.register_dendrite_variant_values(tensor_values=["a"])
    assert MLM._cached_dendrite_tensor_values is None and MLM._cached_dendrite_tensor_xt_state is None
    assert MLM._cached_dendrite_single_values is single_cache
    assert MLM.get_DENDRITE_TENSOR_VALUES() == TENSOR_NAMES + ["a"]
    D.register_dendrite_variant_values(tensor_values=["a"], single_values=["s"])
    assert D._variant_tensor_values == ["a", "a"]
    assert MLM.get_DENDRITE_SINGLE_VALUES()[-1] == "s"
    assert hasattr(MLM.CandidateValues("layer", 1, [-1, -1], [3]), "s")

    before = D.NON_LIVE_SKIP_VALUES
    D.register_dendrite_variant_values(reinit_skip_values=["x"])
    assert D.NON_LIVE_SKIP_VALUES == ["normal_pass_average_d", "x"] and before == ["normal_pass_average_d"]
    assert "register additional tensor/single value names" in D.register_dendrite_variant_values.__doc__.lower()


def test_doing_thing_at_import_adds_the_max_activation_names(child_env):
    script = (
        "from lumora import globals_lumora as GLM\n"
        "GLM.pc.set_doing_thing(1)\n"
        "from lumoraxt import dendrite_ops as D\n"
        "print(D.NON_LIVE_SKIP_VALUES, D.DENDRITE_SINGLE_VALUES[-2:])\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=child_env, check=True)
    assert result.stdout.strip() == (
        "['normal_pass_average_d', 'normal_pass_max_mean_act'] "
        "['normal_pass_max_mean_act', 'parent_max_mean_act']")


@pytest.mark.parametrize("arguments, message", [
    ({"tensor_values": "abc"}, "tensor_values must be a list of names, not a text"),
    ({"single_values": "abc"}, "single_values must be a list of names, not a text"),
    ({"reinit_skip_values": "abc"}, "reinit_skip_values must be a list of names, not a text"),
    ({"tensor_values": b"abc"}, "tensor_values must be a list of names, not a text"),
    ({"tensor_values": 5}, "tensor_values must be a list of names, got 5"),
    ({"single_values": ["a", 1]}, r"single_values must hold names \(str\), got 1"),
    ({"tensor_values": ["a"], "reinit_skip_values": "x"}, "reinit_skip_values"),
    ({"single_values": ["a"], "reinit_skip_values": ("x",)}, "can only concatenate list"),
])
def test_variant_registration_refuses_what_is_not_a_list_of_names(variant_state, arguments, message):
    MLM.get_DENDRITE_TENSOR_VALUES(), MLM.get_DENDRITE_SINGLE_VALUES()
    caches = [getattr(MLM, f"_cached_dendrite_{cache}")
              for cache in ("tensor_values", "tensor_xt_state", "single_values", "single_xt_state")]
    skip = D.NON_LIVE_SKIP_VALUES
    with pytest.raises(TypeError, match=message):
        D.register_dendrite_variant_values(**arguments)
    # Nothing changed.
    assert D._variant_tensor_values == [] and D._variant_single_values == []
    assert D.NON_LIVE_SKIP_VALUES is skip and skip == ["normal_pass_average_d"]
    assert all(kept is getattr(MLM, f"_cached_dendrite_{cache}") for kept, cache in zip(
        caches, ("tensor_values", "tensor_xt_state", "single_values", "single_xt_state")))
    assert caches[0] is not None


def test_variant_names_may_come_from_any_iterable(variant_state):
    D.register_dendrite_variant_values(tensor_values=("a", "b"), single_values=iter(["s"]))
    assert D._variant_tensor_values == ["a", "b"] and D._variant_single_values == ["s"]


def test_rebinding_the_host_aliases_takes_effect_at_the_next_call(variant_state, monkeypatch, capsys):
    other_globals = types.SimpleNamespace(pc=GLM.LumoraConfig(), lmr_tracker=GLM.LmrTracker())
    other_globals.pc.set_verbose(True)
    other_globals.pc.set_global_candidates(2)
    other_modules = types.SimpleNamespace(get_DENDRITE_REINIT_VALUES=lambda: ["reinit_me"])
    monkeypatch.setattr(D, "GLM", other_globals)
    monkeypatch.setattr(D, "MLM", other_modules)

    dendrite_module = types.SimpleNamespace(dendrite_values=[types.SimpleNamespace(locked=[0]) for _ in range(2)])
    D.set_xt_mode(dendrite_module, "n")
    assert capsys.readouterr().out == "so calling all the things to add to layers\n"
    assert [values.locked for values in dendrite_module.dendrite_values] == [[1], [1]]

    values = MLM.CandidateValues("layer", 1, [-1, -1], [3])
    values.reinit_me = torch.ones(3)
    values.normal_pass_average_d.fill_(2.0)
    D.reinitialize_for_xt(values)
    assert values.reinit_me.tolist() == [0.0] * 3 and values.parents_average_d_vector.tolist() == [2.0] * 3

    other_globals.lmr_tracker.member_vars["mode"] = "p"  # the host's own tracker stays in n mode
    candidates = [MLM.CandidateValues("layer", 1, [-1, -1], [3]) for _ in range(2)]
    D.filter_backward_xt(torch.ones(2, 3), candidates)
    assert [len(values.current_parent_d[0]) for values in candidates] == [1, 1]

    MLM.get_DENDRITE_TENSOR_VALUES()
    D.register_dendrite_variant_values(tensor_values=["a"])
    assert other_modules._cached_dendrite_tensor_values is None
    assert MLM._cached_dendrite_tensor_values is not None  # the host the alias no longer names
