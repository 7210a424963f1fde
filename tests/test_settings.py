import pytest
import torch

from lumora import globals_lumora as GLM
from lumoraxt import settings

# (name, type, default) in binding order.
SETTINGS = [
    ("debugging_memory_leak", bool, True),
    ("debugging_backwards_nan", bool, True),
    ("count_training_params", bool, False),
    ("no_backward_workaround", bool, False),
    ("dpp_verbose", bool, False),
    ("variable_p", int, 142),
    ("correlations_by_mean", bool, True),
    ("normalized_covariance", bool, True),
    ("grad_sum_first", bool, True),
    ("default_random_lmr_to_candidates", bool, False),
    ("candidate_grad_clipping", float, 0.0),
    ("lmr_improvement_threshold", float, 0.1),
    ("lmr_improvement_threshold_raw", float, 0.0001),
    ("doing_mean_best", int, 0),
    ("p_epochs_to_switch", int, 2),
    ("cap_at_n", bool, False),
    ("graphing_current_scores", bool, False),
    ("doing_thing", int, 0),
    ("learn_dendrites_live", bool, False),
    ("no_extra_n_modes", bool, False),
    ("fixed_input_sizes", bool, False),
    ("initial_correlation_batches", int, 100),
    ("running_average_xt", bool, True),
    ("candidate_graph_mode", bool, True),
    ("dendrite_graph_mode", bool, True),
    ("dendrite_learn_mode", bool, True),
    ("dendrite_update_mode", bool, True),
]


def test_module_binds_the_settings_in_order_with_exact_types():
    public = [n for n in vars(settings) if not n.startswith("__")]
    assert public == [name for name, _, _ in SETTINGS] + ["_TYPES"]
    for name, kind, default in SETTINGS:
        value = getattr(settings, name)
        assert type(value) is kind, name
        assert value == default, name


def test_types_table_groups_bool_then_int_then_float():
    by_type = {kind: [n for n, k, _ in SETTINGS if k is kind] for kind in (bool, int, float)}
    bools = [n for n in by_type[bool] if n not in ("dpp_verbose", "fixed_input_sizes")]
    expected = bools + ["dpp_verbose", "fixed_input_sizes"] + by_type[int] + by_type[float]
    assert list(settings._TYPES) == expected
    assert all(settings._TYPES[n] is k for n, k, _ in SETTINGS)


def test_configuration_answers_the_defaults(pc):
    assert pc.get_p_epochs_to_switch() == 2
    assert pc.get_initial_correlation_batches() == 100
    assert pc.get_lmr_improvement_threshold_raw() == 0.0001
    assert pc.get_doing_thing() == 0
    for name, _, default in SETTINGS:
        assert getattr(pc, f"get_{name}")() == default


def test_setter_changes_the_answer_and_refuses_wrong_types(pc):
    pc.set_p_epochs_to_switch(5)
    assert pc.get_p_epochs_to_switch() == 5
    pc.set_candidate_grad_clipping(1)
    assert pc.get_candidate_grad_clipping() == 1.0
    for setter, bad in [("set_debugging_memory_leak", 0), ("set_doing_thing", True),
                        ("set_p_epochs_to_switch", 2.0), ("set_lmr_improvement_threshold", "0.1")]:
        name = setter[len("set_"):]
        before = getattr(pc, f"get_{name}")()
        with pytest.raises(TypeError, match=name):
            getattr(pc, setter)(bad)
        assert getattr(pc, f"get_{name}")() == before


def test_host_settings_and_constants_exist(pc):
    assert pc.get_global_candidates() == 1
    assert callable(pc.get_lmr_forward_function())
    assert pc.get_verbose() is False and pc.get_extra_verbose() is False
    assert ".base_model" in pc.get_module_names_to_not_save()
    assert pc.DOING_HISTORY == GLM.LumoraConfig.DOING_HISTORY
    assert GLM.lmr_tracker.member_vars["mode"] == "n"


@pytest.mark.parametrize("name, bad", [
    ("modules_to_track", "Linear"),
    ("modules_to_track", torch.nn.Linear),
    ("modules_to_track", [torch.nn.Linear, "Conv2d"]),
    ("modules_to_track", [torch.nn.Linear(2, 2)]),
    ("modules_to_track", [int]),
    ("module_names_to_not_save", ".head"),
    ("module_names_to_not_save", None),
    ("module_names_to_not_save", [".head", 3]),
    ("lmr_forward_function", "sigmoid"),
    ("lmr_forward_function", None),
])
def test_host_setters_refuse_what_the_host_cannot_use(pc, name, bad):
    before = getattr(pc, f"get_{name}")()
    with pytest.raises(TypeError, match=name):
        getattr(pc, f"set_{name}")(bad)
    assert getattr(pc, f"get_{name}")() is before


def test_host_setters_take_containers_and_callables(pc):
    pc.set_modules_to_track((torch.nn.Linear, torch.nn.Conv2d))
    pc.set_module_names_to_not_save({".head"})
    pc.set_lmr_forward_function(torch.tanh)
    assert torch.nn.Conv2d in pc.get_modules_to_track() and ".head" in pc.get_module_names_to_not_save()
    assert pc.get_lmr_forward_function() is torch.tanh
