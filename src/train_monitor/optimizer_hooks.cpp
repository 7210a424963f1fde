// Optimizer hooks: set-up replaces an optimizer's `zero_grad` and `step` by
// this module's hooks, so that the user's ordinary training loop trims stale
// stacked batches at every zero_grad() and, in p mode, turns the batches
// stacked since then into candidate gradients at every step().
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

// Binds the module's current function `name` to `optimizer` as a method,
// the way a Python function defined on the module would bind.
py::object bound_hook(const char* name, py::handle optimizer) {
  PyObject* method = PyMethod_New(module_function(name).ptr(), optimizer.ptr());
  if (method == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(method);
}

bool hooks_installed(py::handle optimizer) {
  py::object zero_grad = py::getattr(optimizer, "zero_grad", py::none());
  py::object function = py::getattr(zero_grad, "__func__", py::none());
  return function.is(module_function("lmr_zero_grad"));
}

void setup_optimizer_xt(py::object optimizer) {
  const bool repeated = hooks_installed(optimizer);
  if (repeated) {
    print("Error: optimizer.zero_grad is already set to lmr_zero_grad");
    print("Check if you are calling setup_optimizer moultiple times or both");
    print("setup_optimizer and set_optimizer_instance, only one should be called");
    debugger_stop();
  } else {
    optimizer.attr("_original_step") = optimizer.attr("step");
  }
  optimizer.attr("step") = bound_hook("closure_lmr_step", optimizer);
  if (!repeated) {
    optimizer.attr("_original_zero") = optimizer.attr("zero_grad");
  }
  optimizer.attr("zero_grad") = bound_hook("lmr_zero_grad", optimizer);
  module_function("filter_params")(optimizer);
}

bool has_role(py::handle parameter, const char* role) {
  return equal(getattr_or_none(parameter, py::str("parameter_type")), py::str(role));
}

// Scales the gradients of the neuron module's candidate parameters so that
// their joint 2-norm is at most `max_norm`, as torch.nn.utils.clip_grad_norm_
// does. Only candidates: the neuron's own parameters are not held by the
// p-mode optimizer, so their gradients are never cleared and would otherwise
// shrink the candidates' gradients more with every batch.
void clip_candidate_gradients(py::handle neuron_module, double max_norm) {
  std::vector<at::Tensor> gradients;
  for (py::handle parameter : neuron_module.attr("parameters")()) {
    if (has_role(parameter, "candidate")) {
      at::Tensor gradient = tensor_of(parameter, "parameter").grad();
      if (gradient.defined()) {
        gradients.push_back(gradient.detach());
      }
    }
  }
  if (gradients.empty()) {
    return;
  }
  at::NoGradGuard no_grad;
  const at::Device device = gradients[0].device();
  std::vector<at::Tensor> norms;
  norms.reserve(gradients.size());
  for (const at::Tensor& gradient : gradients) {
    norms.push_back(at::norm(gradient, 2.0).to(device));
  }
  at::Tensor total_norm = at::norm(at::stack(norms), 2.0);
  at::Tensor coefficient = at::clamp_max((total_norm + 1e-6).reciprocal() * max_norm, 1.0);
  for (at::Tensor& gradient : gradients) {
    gradient.mul_(coefficient.to(gradient.device()));
  }
}

void produce_candidate_gradients(py::handle self, py::handle tracker) {
  if (setting_flag("extra_verbose")) {
    print("calling lmr_step");
  }
  self.attr("_original_zero")();
  tracker.attr("apply_xt_grads")();
  if (!equal(setting("candidate_grad_clipping"), py::float_(0.0))) {
    for (py::handle neuron_module : tracker.attr("neuron_module_vector")) {
      clip_candidate_gradients(neuron_module, setting("candidate_grad_clipping").cast<double>());
    }
  }
}

// Candidate gradients are produced at most once between two zero_grad()
// calls, in p mode and only when the candidates do not learn live.
void lmr_step(py::object self, py::args args, py::kwargs kwargs) {
  py::object tracker = global_tracker();
  py::object member_vars = tracker.attr("member_vars");
  py::module_ module = this_module();
  if (equal(member_vars["mode"], py::str("p")) && !setting_flag("learn_dendrites_live") &&
      equal(member_vars["step_status"], module.attr("STEP_CLEARED"))) {
    produce_candidate_gradients(self, tracker);
  } else if (equal(member_vars["step_status"], module.attr("STEP_CALLED")) &&
             setting_flag("extra_verbose")) {
    print("lmr_step called again without zero_grad, skipping xt grads");
  }
  member_vars["step_status"] = module.attr("STEP_CALLED");
}

void lmr_zero_grad(py::object self, py::args args, py::kwargs kwargs) {
  if (setting_flag("extra_verbose")) {
    print("calling lmr_zero_grad");
  }
  py::object tracker = global_tracker();
  tracker.attr("apply_xt_zero")();
  tracker.attr("member_vars")["step_status"] = this_module().attr("STEP_CLEARED");
  self.attr("_original_zero")(*args, **py::dict(kwargs));
  self.attr("zero_grad") = bound_hook("lmr_zero_grad", self);
}

// With a closure the optimizer's own step calls the closure itself, possibly
// several times; the wrapper runs lmr_step after each successful call.
py::object closure_lmr_step(py::object self, py::object closure) {
  if (closure.is_none()) {
    module_function("lmr_step")(self);
    py::object result = self.attr("_original_step")();
    self.attr("step") = bound_hook("closure_lmr_step", self);
    return result;
  }
  py::cpp_function wrapped_closure(
      [self, closure]() {
        py::object result = closure();
        module_function("lmr_step")(self);
        return result;
      },
      py::name("wrapped_closure"));
  return self.attr("_original_step")(wrapped_closure);
}

}  // namespace

void bind_optimizer_hooks(py::module_& m) {
  m.def("setup_optimizer_xt", &setup_optimizer_xt,
        "Installs the training hooks on an optimizer and filters its parameter groups for the "
        "current mode. Call it once per optimizer; build a fresh optimizer for each mode.",
        py::arg("optimizer"));
  m.def("closure_lmr_step", &closure_lmr_step,
        "Installed as optimizer.step: runs lmr_step, then the optimizer's own step.",
        py::arg("self"), py::arg("closure") = py::none());
  m.def("lmr_step", &lmr_step,
        "In p mode, once per zero_grad(), turns the stacked batches into candidate gradients.",
        py::arg("self"));
  m.def("lmr_zero_grad", &lmr_zero_grad,
        "Installed as optimizer.zero_grad: trims stale stacked batches, marks the step status "
        "as cleared and runs the optimizer's own zero_grad.",
        py::arg("self"));
}

}  // namespace lumoraxt::train_monitor
