// Optimizer hooks: set-up replaces an optimizer's `zero_grad` and `step` by
// this module's hooks, so that the user's ordinary training loop trims stale
// stacked batches at every zero_grad() and, in p mode, turns the batches
// stacked since the last step into candidate gradients at every step(),
// however the loop clears its gradients.
#include "common/distributed.h"
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

// Tracker attribute: the optimizers set up while it was the global tracker,
// held weakly (a weakref.WeakSet).
const char* const kSetUpOptimizers = "_xt_set_up_optimizers";

// A hook that set-up installs on an optimizer. Like a Python function it binds
// to an object through `__get__`: torch's learning-rate schedulers rebind
// `optimizer.step` as `step.__func__.__get__(optimizer, type(optimizer))`.
struct Hook {
  py::object body;  // the hook itself, with its own argument checking
};

// A function bound to an object through a weak reference. Set-up stores its
// methods on the optimizer in this form: a bound method held by the
// optimizer's own attributes would make a reference cycle, keeping every
// optimizer the tracker replaced, with its state, alive until the cyclic
// garbage collector runs.
struct WeakMethod {
  py::object function;
  py::weakref referent;

  py::object bound_object() const {
    py::object object = referent();
    if (object.is_none()) {
      PyErr_SetString(PyExc_ReferenceError, "the object this method was bound to no longer exists");
      throw py::error_already_set();
    }
    return object;
  }

  // The method as Python binds it, to ask it what a bound method answers.
  py::object as_bound_method() const {
    return py::reinterpret_steal<py::object>(PyMethod_New(function.ptr(), bound_object().ptr()));
  }

  py::object call(py::args args, py::kwargs kwargs) const {
    py::tuple arguments(args.size() + 1);
    arguments[0] = bound_object();
    for (size_t i = 0; i < args.size(); ++i) {
      arguments[i + 1] = args[i];
    }
    PyObject* result = PyObject_Call(function.ptr(), arguments.ptr(), kwargs.ptr());
    if (result == nullptr) {
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
  }
};

// The binding answers to the function's name, qualified name and docstring
// (which help() shows), as a bound method does.
py::object weakly_bound(py::object function, py::handle object) {
  py::object method = py::cast(WeakMethod{function, py::weakref(object)});
  for (const char* name : {"__name__", "__qualname__", "__doc__"}) {
    method.attr(name) = py::getattr(function, name, py::none());
  }
  return method;
}

// Binds the module's current function `name` to `optimizer`.
py::object bound_hook(const char* name, py::handle optimizer) {
  return weakly_bound(module_function(name), optimizer);
}

// Whether `binding` already binds the module's current function `name` to
// `optimizer`. After each call the hooks bind themselves afresh only when it
// does not, so that a function replaced on the module takes effect at the
// next call without a new binding at every step.
bool is_current_binding(py::handle binding, const char* name, py::handle optimizer) {
  if (!py::isinstance<WeakMethod>(binding)) {
    return false;
  }
  const WeakMethod& method = binding.cast<const WeakMethod&>();
  return method.function.is(module_function(name)) && method.referent().is(optimizer);
}

// The step hook bound to `optimizer`. A learning-rate scheduler made before
// set-up left its step counter as the optimizer's own step, which the hook
// calls; the binding carries the counter's mark, so that the scheduler finds
// its counter still in place (and one made later does not count twice).
py::object bound_step_hook(py::handle optimizer) {
  py::object binding = bound_hook("closure_lmr_step", optimizer);
  py::object mark = getattr_or_none(optimizer.attr("_original_step"), py::str("_with_counter"));
  if (truthy(mark)) {
    binding.attr("_with_counter") = mark;
  }
  return binding;
}

// The optimizer's own method as set-up keeps it: weakly bound when it is
// bound to the optimizer itself, as it is (a function, or a scheduler's step
// counter, which holds the optimizer weakly) otherwise.
py::object kept_method(py::object method, py::handle optimizer) {
  if (PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == optimizer.ptr()) {
    return weakly_bound(py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(method.ptr())),
                        optimizer);
  }
  return method;
}

bool hooks_installed(py::handle optimizer) {
  py::object zero_grad = py::getattr(optimizer, "zero_grad", py::none());
  py::object function = py::getattr(zero_grad, "__func__", py::none());
  return function.is(module_function("lmr_zero_grad"));
}

void require_optimizer(py::handle optimizer) {
  py::object optimizer_class = this_module().attr("torch").attr("optim").attr("Optimizer");
  if (!py::isinstance(optimizer, optimizer_class)) {
    throw py::type_error("setup_optimizer_xt: the argument 'optimizer' must be a "
                         "torch.optim.Optimizer, got " + type_name(optimizer) + " " +
                         py::repr(optimizer).cast<std::string>());
  }
}

void note_set_up(py::handle tracker, py::handle optimizer) {
  py::object set_up = set_up_optimizers(tracker);
  if (set_up.is_none()) {
    set_up = py::module_::import("weakref").attr("WeakSet")();
    tracker.attr(kSetUpOptimizers) = set_up;
  }
  set_up.attr("add")(optimizer);
}

void setup_optimizer_xt(py::object optimizer) {
  require_optimizer(optimizer);
  py::object tracker = global_tracker();
  py::object mode = tracker.attr("member_vars")[py::str("mode")];
  const bool repeated = hooks_installed(optimizer);
  if (repeated) {
    print("Error: optimizer.zero_grad is already set to lmr_zero_grad");
    print("Check if you are calling setup_optimizer moultiple times or both");
    print("setup_optimizer and set_optimizer_instance, only one should be called");
    debugger_stop("optimizer set up twice");
  } else {
    optimizer.attr("_original_step") = kept_method(optimizer.attr("step"), optimizer);
  }
  optimizer.attr("step") = bound_step_hook(optimizer);
  if (!repeated) {
    optimizer.attr("_original_zero") = kept_method(optimizer.attr("zero_grad"), optimizer);
  }
  optimizer.attr("zero_grad") = bound_hook("lmr_zero_grad", optimizer);
  module_function("filter_params")(optimizer);
  optimizer.attr("_setup_mode") = mode;
  note_set_up(tracker, optimizer);
  // The parameters kept did not train in the other mode, where nothing
  // cleared their gradients: what piled up there must not reach a step of
  // this mode.
  optimizer.attr("_original_zero")();
}

// The hooks follow the global tracker. An optimizer set up while another
// tracker was the global one belongs to a run that wrapping a new model has
// ended: its steps would train the new run's candidates, not its own.
void require_set_up_under_global_tracker(py::handle optimizer) {
  py::object set_up = set_up_optimizers(global_tracker());
  if (!set_up.is_none() && contains(set_up, optimizer)) {
    return;
  }
  throw std::runtime_error(
      "optimizer.step(): this optimizer was set up through a tracker that is no longer "
      "GLM.lmr_tracker: wrapping another model started a new run with a new tracker, and training "
      "follows GLM.lmr_tracker only, so this run's candidates would not train. Train one run at a "
      "time, or make this run's tracker the global one again (GLM.lmr_tracker = tracker) before "
      "going on with it.");
}

// An optimizer holds only the parameters of the mode it was set up for;
// stepped in the other mode it would train nothing of that mode.
void require_set_up_mode(py::handle optimizer) {
  py::object set_up_for = optimizer.attr("_setup_mode");
  py::object mode = global_tracker().attr("member_vars")[py::str("mode")];
  if (!equal(set_up_for, mode)) {
    const std::string ours = py::repr(set_up_for).cast<std::string>();
    const std::string now = py::repr(mode).cast<std::string>();
    throw std::runtime_error(
        "optimizer.step(): this optimizer was set up for mode " + ours +
        " and holds only the parameters that train in that mode, but the tracker is in mode " +
        now + " now. Step tracker.optimizer, which the tracker builds afresh at every mode "
        "switch, or set up a new optimizer with setup_optimizer_xt after each switch.");
  }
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

// Drops the gradients of the candidates the optimizer holds, and of nothing
// else: the candidates' gradients are what the step makes, while a parameter
// group the user added keeps the gradients of the user's backward pass.
void clear_candidate_gradients(py::handle optimizer) {
  for (py::handle group : optimizer.attr("param_groups")) {
    for (py::handle parameter : group[py::str("params")]) {
      if (has_role(parameter, "candidate")) {
        tensor_of(parameter, "parameter").mutable_grad() = at::Tensor();
      }
    }
  }
}

void clip_candidate_gradients_of_every_layer(py::handle tracker) {
  if (!equal(setting("candidate_grad_clipping"), py::float_(0.0))) {
    for (py::handle neuron_module : tracker.attr("neuron_module_vector")) {
      clip_candidate_gradients(neuron_module, setting("candidate_grad_clipping").cast<double>());
    }
  }
}

void train_candidates(py::handle self, py::handle tracker) {
  if (setting_flag("extra_verbose")) {
    print("calling lmr_step");
  }
  clear_candidate_gradients(self);
  tracker.attr("apply_xt_grads")();
}

void produce_candidate_gradients(py::handle self, py::handle tracker) {
  train_candidates(self, tracker);
  clip_candidate_gradients_of_every_layer(tracker);
}

enum class Stacked { nothing, outputs, pairs };

// What the candidates of the tracker's neuron modules hold on their stacks:
// pairs (an error arrived since the last step), only outputs waiting for an
// error, or nothing.
Stacked stacked_entries(py::handle tracker) {
  Stacked found = Stacked::nothing;
  for (py::handle neuron_module : tracker.attr("neuron_module_vector")) {
    for (py::handle values : neuron_module.attr("dendrite_module").attr("dendrite_values")) {
      py::object device = py::getattr(values, "device", py::none());
      if (!device.is_none() && py::len(values.attr("current_parent_d")[device]) != 0) {
        return Stacked::pairs;
      }
      for (py::handle outputs : values.attr("dendrite_outs")) {
        if (py::len(outputs) != 0) {
          found = Stacked::outputs;
        }
      }
    }
  }
  return found;
}

// Across processes every p-mode step takes part in the ranks' combination of
// their training, on every rank, whatever this rank has stacked, so that the
// ranks' collective calls match. Clipping follows the combination: it acts
// on the gradients every rank has. Returns whether any rank trained.
bool produce_candidate_gradients_across_ranks(py::handle self, py::handle tracker,
                                              Stacked stacked) {
  StepAcrossRanks step(self, tracker);
  if (stacked == Stacked::pairs) {
    train_candidates(self, tracker);
  } else if (stacked == Stacked::outputs) {
    tracker.attr("apply_xt_grads")();
  }
  if (!step.combine(stacked == Stacked::pairs)) {
    return false;
  }
  note_trained_across_ranks(tracker);
  clip_candidate_gradients_of_every_layer(tracker);
  return true;
}

// In p mode every step trains the candidates on the pairs stacked since the
// previous step and releases them, whether the loop cleared its gradients
// through the optimizer, through the model or not at all. A step with no
// pair since the last one (a repeated step) produces no gradients; it only
// drops outputs whose forward pass was never back-propagated, so that the
// stacks stay bounded in any call order. Live candidates learn from the
// loss itself: their pairs are released unused.
void lmr_step(py::object self, py::args args, py::kwargs kwargs) {
  py::object tracker = global_tracker();
  py::object member_vars = tracker.attr("member_vars");
  py::object status = member_vars["step_status"];
  const bool cleared = equal(status, this_module().attr("STEP_CLEARED"));
  bool produced = false;
  if (equal(member_vars["mode"], py::str("p"))) {
    if (setting_flag("learn_dendrites_live")) {
      if (stacked_entries(tracker) != Stacked::nothing) {
        tracker.attr("apply_xt_zero")();
      }
    } else {
      // The zero_grad() hook has just trimmed the stacks: no need to look.
      const Stacked stacked = cleared ? Stacked::pairs : stacked_entries(tracker);
      if (world_size() > 1) {
        produced = produce_candidate_gradients_across_ranks(self, tracker, stacked);
      } else if (stacked == Stacked::pairs) {
        produce_candidate_gradients(self, tracker);
        produced = true;
      } else if (stacked == Stacked::outputs) {
        tracker.attr("apply_xt_grads")();
      }
    }
  }
  if (!produced && equal(status, this_module().attr("STEP_CALLED")) &&
      setting_flag("extra_verbose")) {
    print("lmr_step called again without zero_grad, skipping xt grads");
  }
  member_vars["step_status"] = this_module().attr("STEP_CALLED");
}

void lmr_zero_grad(py::object self, py::args args, py::kwargs kwargs) {
  if (setting_flag("extra_verbose")) {
    print("calling lmr_zero_grad");
  }
  py::object tracker = global_tracker();
  tracker.attr("apply_xt_zero")();
  tracker.attr("member_vars")["step_status"] = this_module().attr("STEP_CLEARED");
  self.attr("_original_zero")(*args, **py::dict(kwargs));
  if (!is_current_binding(py::getattr(self, "zero_grad", py::none()), "lmr_zero_grad", self)) {
    self.attr("zero_grad") = bound_hook("lmr_zero_grad", self);
  }
}

// With a closure the optimizer's own step calls the closure itself, possibly
// several times; the wrapper runs lmr_step after each successful call.
// Without one the hook binds itself again, unless something was put over it
// after set-up (a learning-rate scheduler's step counter, which calls the
// hook in turn): that stays.
py::object closure_lmr_step(py::object self, py::object closure) {
  require_set_up_under_global_tracker(self);
  require_set_up_mode(self);
  if (closure.is_none()) {
    module_function("lmr_step")(self);
    py::object result = self.attr("_original_step")();
    py::object step = py::getattr(self, "step", py::none());
    if (py::isinstance<WeakMethod>(step) && !is_current_binding(step, "closure_lmr_step", self)) {
      self.attr("step") = bound_step_hook(self);
    }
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

// Puts the hook `body` on the module under its name, with the docstring and
// signature that help() shows.
void add_hook(py::module_& m, const char* name, py::cpp_function body, const char* signature,
              const char* doc) {
  py::object hook = py::cast(Hook{std::move(body)});
  hook.attr("__name__") = name;
  hook.attr("__qualname__") = name;
  hook.attr("__text_signature__") = signature;
  hook.attr("__doc__") = doc;
  m.attr(name) = hook;
}

}  // namespace

py::object set_up_optimizers(py::handle tracker) {
  return getattr_or_none(tracker, py::str(kSetUpOptimizers));
}

bool set_up_for(py::handle tracker, py::handle mode) {
  py::object set_up = set_up_optimizers(tracker);
  if (set_up.is_none()) {
    return false;
  }
  for (py::handle optimizer : set_up) {
    if (equal(getattr_or_none(optimizer, py::str("_setup_mode")), mode)) {
      return true;
    }
  }
  return false;
}

void bind_optimizer_hooks(py::module_& m) {
  py::class_<Hook>(m, "_Hook", py::dynamic_attr(),
                   "A hook that set-up installs on an optimizer; it binds like a function.")
      .def("__call__", [](const Hook& hook, py::args args,
                          py::kwargs kwargs) { return hook.body(*args, **kwargs); })
      .def(
          "__get__",
          [](py::object hook, py::object instance, py::object owner) -> py::object {
            if (instance.is_none()) {
              return hook;
            }
            return py::reinterpret_steal<py::object>(PyMethod_New(hook.ptr(), instance.ptr()));
          },
          py::arg("instance"), py::arg("owner") = py::none());
  py::class_<WeakMethod>(m, "_WeakMethod", py::dynamic_attr(),
                         "A method bound to its object through a weak reference: calling it "
                         "calls __func__ with __self__ first.")
      .def("__call__", &WeakMethod::call)
      .def_readonly("__func__", &WeakMethod::function)
      .def_property_readonly("__self__", &WeakMethod::bound_object)
      // inspect.signature() reads it: the signature of the bound method.
      .def_property_readonly("__signature__",
                             [](const WeakMethod& method) {
                               return py::module_::import("inspect").attr("signature")(
                                   method.as_bound_method());
                             })
      .def("__repr__", [](const WeakMethod& method) {
        return "<weakly bound method " +
               py::str(py::getattr(method.function, "__qualname__", method.function))
                   .cast<std::string>() +
               " of " + py::repr(method.referent()).cast<std::string>() + ">";
      });

  m.def("setup_optimizer_xt", &setup_optimizer_xt,
        "Installs the training hooks on an optimizer, filters its parameter groups for the "
        "current mode and clears the gradients of the parameters it keeps. Call it once per "
        "optimizer; build a fresh optimizer for each mode: step() refuses another mode.",
        py::arg("optimizer"));
  add_hook(m, "closure_lmr_step",
           py::cpp_function(&closure_lmr_step, py::name("closure_lmr_step"), py::arg("self"),
                            py::arg("closure") = py::none()),
           "(self, closure=None)",
           "Installed as optimizer.step: runs lmr_step, then the optimizer's own step.");
  m.def("lmr_step", &lmr_step,
        "In p mode, turns the batches stacked since the previous step into candidate gradients.",
        py::arg("self"));
  add_hook(m, "lmr_zero_grad",
           py::cpp_function(&lmr_zero_grad, py::name("lmr_zero_grad"), py::arg("self")),
           "(self, *args, **kwargs)",
           "Installed as optimizer.zero_grad: trims stale stacked batches, marks the step status "
           "as cleared and runs the optimizer's own zero_grad.");
}

}  // namespace lumoraxt::train_monitor
