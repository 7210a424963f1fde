// The add-on's share of a neuron module's mode changes and of the set-up of
// its dendrite module and candidates.
#include "common/distributed.h"
#include "common/p_mode_freeze.h"
#include "dendrite_ops/dendrite_ops.h"

#include <cmath>

namespace lumoraxt::dendrite_ops {

namespace {

at::ScalarType to_dtype(py::handle dtype) {
  if (!THPDtype_Check(dtype.ptr())) {
    throw py::type_error("module_config.get_d_type() must return a torch.dtype, got " +
                         py::repr(dtype).cast<std::string>());
  }
  return reinterpret_cast<THPDtype*>(dtype.ptr())->scalar_type;
}

// In n mode the candidates and what never trains (the kept copies of the
// best candidates, superseded cascade weights) get no gradient: they compute
// none, and DistributedDataParallel, made after the switch, holds and
// reduces only what trains. The switch to p mode turns the candidates on
// again (make_candidates_trainable).
void freeze_for_n_mode(py::handle neuron_module) {
  for (py::handle parameter : neuron_module.attr("parameters")()) {
    if (has_role(parameter, "candidate") || has_role(parameter, "ignored")) {
      at::Tensor tensor = tensor_of(parameter, "parameter");
      tensor.requires_grad_(false);
      tensor.mutable_grad() = at::Tensor();
    }
  }
}

void set_module_n_xt(py::object neuron_module) {
  freeze_for_n_mode(neuron_module);
  module_global(this_module(), "custom_set_module_n_xt")(neuron_module);
}

// The candidates are the add-on's own new units: they train in p mode even
// when they were copied from a layer frozen before wrapping, or frozen with
// the rest of a model after it. The layer's own parameters keep their flags.
void make_candidates_trainable(py::handle neuron_module) {
  for (py::handle parameter : neuron_module.attr("parameters")()) {
    if (has_role(parameter, "candidate")) {
      tensor_of(parameter, "candidate parameter").requires_grad_(true);
    }
  }
}

// With live learning the neuron module gets a fresh zero live weight, one
// parameter registered under two names, trained as a candidate parameter.
void set_module_p_xt(py::object neuron_module) {
  make_candidates_trainable(neuron_module);
  py::object config = neuron_module.attr("module_config");
  if (truthy(config.attr("get_learn_dendrites_live")())) {
    int64_t out_channels = neuron_module.attr("out_channels").cast<int64_t>();
    at::Device device = to_device(config.attr("get_device")(), "module_config.get_device()");
    at::ScalarType dtype = to_dtype(config.attr("get_d_type")());
    at::Tensor zeros = at::zeros({1, out_channels}, at::TensorOptions().device(device).dtype(dtype));
    py::object parameter =
        py::module_::import("torch.nn").attr("Parameter")(zeros.detach().clone(), true);
    neuron_module.attr("candidate_to_top") = parameter;
    neuron_module.attr("register_parameter")("current_candidate_to_top", parameter);
    neuron_module.attr("current_candidate_to_top").attr("parameter_type") = "candidate";
  }
  module_global(this_module(), "custom_set_module_p_xt")(neuron_module);
}

void set_xt_mode(py::object dendrite_module, py::object mode) {
  if (!equal(mode, py::str("n"))) {
    return;
  }
  if (setting_flag("verbose")) {
    print("so calling all the things to add to layers");
  }
  int64_t candidates = setting("global_candidates").cast<int64_t>();
  for (int64_t i = 0; i < candidates; ++i) {
    dendrite_module.attr("dendrite_values")[py::int_(i)].attr("locked")[py::int_(0)] = 1;
  }
}

void create_extra_tensors(py::object dendrite_module) {
  dendrite_module.attr("current_recurrent_pass_tensors") = py::list();
  dendrite_module.attr("current_recurrent_pass_candidate_tensors") = py::list();
  dendrite_module.attr("normal_learning_taggers") = py::dict();
  dendrite_module.attr("random_lmr_to_candidates") = setting("default_random_lmr_to_candidates");
}

void init_candidates(py::object dendrite_module, py::object j) {
  py::object weights = dendrite_module.attr("dendrites_to_candidates")[j];
  weights.attr("data").attr("lmr_wrapped") = true;
  if (truthy(dendrite_module.attr("random_lmr_to_candidates"))) {
    // Python division, so an out_channels of 0 raises "float division by zero".
    py::object variance = py::float_(2.0) / dendrite_module.attr("out_channels");
    at::NoGradGuard no_grad;
    tensor_of(weights, "dendrites_to_candidates entry").normal_(0.0, std::sqrt(variance.cast<double>()));
  }
}

// Copies a detached clone of `source` into `target` and takes `target` out of
// autograd.
void copy_detached(py::handle values, const char* source, const char* target) {
  at::Tensor to = values_tensor(values, target);
  {
    at::NoGradGuard no_grad;
    to.copy_(values_tensor(values, source).detach().clone());
  }
  to.requires_grad_(false);
}

// Zeroes the reinit values of a candidate's values object (names kept by
// NON_LIVE_SKIP_VALUES survive unless dendrites learn live), then refills the
// centring vectors from the accumulated averages, which across processes are
// first averaged over the ranks, so that every rank centres its candidates'
// errors alike. A p phase starts here, so the notes said once per phase are
// said again, and its first epoch starts with an empty record of pairs.
void reinitialize_for_xt(py::object values) {
  forget_note_on_neurons_without_spread(values);
  forget_epoch_pairs(values);
  py::module_ self = this_module();
  for (py::handle name : host_modules().attr("get_DENDRITE_REINIT_VALUES")()) {
    if (module_global(self, "NON_LIVE_SKIP_VALUES").contains(name) &&
        !setting_flag("learn_dendrites_live")) {
      continue;
    }
    py::str attribute = py::reinterpret_borrow<py::str>(name);
    py::setattr(values, attribute, py::getattr(values, attribute) * py::int_(0));
  }
  if (setting_flag("doing_thing")) {
    copy_detached(values, "normal_pass_max_mean_act", "parent_max_mean_act");
  }
  if (world_size() > 1) {
    average_across_ranks(values_tensor(values, "normal_pass_average_d"));
  }
  copy_detached(values, "normal_pass_average_d", "parents_average_d_vector");
}

void load_tagger_values(py::object neuron_module) {
  neuron_module.attr("dendrite_module").attr("load_tagger_values")();
}

}  // namespace

void bind_mode_switch(py::module_& m) {
  m.def("set_module_n_xt", &set_module_n_xt, py::arg("neuron_module"));
  m.def("set_module_p_xt", &set_module_p_xt, py::arg("neuron_module"));
  m.def("custom_set_module_n_xt", [](py::object neuron_module) {}, py::arg("neuron_module"));
  m.def("custom_set_module_p_xt", [](py::object neuron_module) {}, py::arg("neuron_module"));
  m.def("set_xt_mode", &set_xt_mode, py::arg("dendrite_module"), py::arg("mode"));
  m.def("create_extra_tensors", &create_extra_tensors, py::arg("dendrite_module"));
  m.def("init_candidates", &init_candidates, py::arg("dendrite_module"), py::arg("j"));
  m.def("reinitialize_for_xt", &reinitialize_for_xt, py::arg("dendrite_module"));
  m.def("load_tagger_values", &load_tagger_values, py::arg("neuron_module"));
  m.def("freeze_for_p_mode", [](py::object net) { freeze_for_p_mode(net); }, py::arg("net"),
        "At the switch to p mode: turns requires_grad off for every parameter of `net` that p mode "
        "does not train (all but the candidates') and has it on, and drops its gradient.");
  m.def("unfreeze_after_p_mode", [](py::object net) { unfreeze_after_p_mode(net); }, py::arg("net"),
        "At the switch back to n mode: turns requires_grad on again for exactly the parameters of "
        "`net` that freeze_for_p_mode turned off.");
}

}  // namespace lumoraxt::dendrite_ops
