// lumoraxt.settings: the add-on's settings bound to their defaults, and the
// table of their types. The host's configuration object reads this module;
// the add-on itself reads every setting through the host.
#include "common/pch.h"

namespace py = pybind11;

PYBIND11_MODULE(settings, m) {
  m.doc() = "Defaults and value types of the lumoraxt settings.";

  // Bound in this order; it is also their order among the module's names.
  m.attr("debugging_memory_leak") = true;
  m.attr("debugging_backwards_nan") = true;
  m.attr("count_training_params") = false;
  m.attr("no_backward_workaround") = false;
  m.attr("dpp_verbose") = false;
  m.attr("variable_p") = 142;
  m.attr("correlations_by_mean") = true;
  m.attr("normalized_covariance") = true;
  m.attr("grad_sum_first") = true;
  m.attr("default_random_lmr_to_candidates") = false;
  m.attr("candidate_grad_clipping") = 0.0;
  m.attr("lmr_improvement_threshold") = 0.1;
  m.attr("lmr_improvement_threshold_raw") = 0.0001;
  m.attr("doing_mean_best") = 0;
  m.attr("p_epochs_to_switch") = 2;
  m.attr("cap_at_n") = false;
  m.attr("graphing_current_scores") = false;
  m.attr("doing_thing") = 0;
  m.attr("learn_dendrites_live") = false;
  m.attr("no_extra_n_modes") = false;
  m.attr("fixed_input_sizes") = false;
  m.attr("initial_correlation_batches") = 100;
  m.attr("running_average_xt") = true;
  m.attr("candidate_graph_mode") = true;
  m.attr("dendrite_graph_mode") = true;
  m.attr("dendrite_learn_mode") = true;
  m.attr("dendrite_update_mode") = true;

  // Merged from one group per type: bool, then int, then float.
  py::object bool_type = py::module_::import("builtins").attr("bool");
  py::object int_type = py::module_::import("builtins").attr("int");
  py::object float_type = py::module_::import("builtins").attr("float");
  py::dict types;
  for (const char* name :
       {"debugging_memory_leak", "debugging_backwards_nan", "count_training_params",
        "no_backward_workaround", "correlations_by_mean", "normalized_covariance",
        "grad_sum_first", "default_random_lmr_to_candidates", "cap_at_n",
        "graphing_current_scores", "learn_dendrites_live", "no_extra_n_modes",
        "running_average_xt", "candidate_graph_mode", "dendrite_graph_mode",
        "dendrite_learn_mode", "dendrite_update_mode", "dpp_verbose", "fixed_input_sizes"}) {
    types[name] = bool_type;
  }
  for (const char* name : {"variable_p", "doing_mean_best", "p_epochs_to_switch", "doing_thing",
                           "initial_correlation_batches"}) {
    types[name] = int_type;
  }
  for (const char* name : {"candidate_grad_clipping", "lmr_improvement_threshold",
                           "lmr_improvement_threshold_raw"}) {
    types[name] = float_type;
  }
  m.attr("_TYPES") = types;
}
