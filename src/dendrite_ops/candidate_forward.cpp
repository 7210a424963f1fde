// Candidate forward pass: every candidate runs beside its neuron on
// gradient-cut inputs; in training its activated output is stacked for the
// cascade-correlation step, and with live learning the first candidate is
// mixed into the neuron's output.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// `first, second = value`, failing with the interpreter's own unpacking
// errors, word for word.
py::tuple unpacked_pair(py::handle value) {
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::tuple pair(2);
  for (int got = 0; got < 2; ++got) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
      }
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(pair.ptr(), got, item);
  }
  PyObject* surplus = PyIter_Next(iterator.ptr());
  if (surplus == nullptr) {
    if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    return pair;
  }
  Py_DECREF(surplus);
  PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  throw py::error_already_set();
}

// Any value other than an empty list counts as processors present.
bool has_processors(py::handle dendrite_module) {
  return !equal(dendrite_module.attr("candidate_processors"), py::list());
}

// A user processor that raises ends the process after the traceback and an
// explanation of what the processor must accept and return.
template <typename Step, typename Explanation>
py::object guarded_processor(Step step, Explanation explanation) {
  try {
    return step();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    fail_with_traceback(error, explanation());
  }
}

std::string name_of(py::handle dendrite_module) {
  return py::str(dendrite_module.attr("name")).cast<std::string>();
}

std::pair<py::object, py::object> pre_processed(py::handle dendrite_module, int64_t i,
                                                py::object args, py::object kwargs) {
  py::object pair = guarded_processor(
      [&]() -> py::object {
        py::object processor = dendrite_module.attr("candidate_processors")[py::int_(i)];
        return unpacked_pair(call_unpacked(processor.attr("pre_d"), args, kwargs));
      },
      [&]() -> std::vector<std::string> {
        return {"Your candidate pre_d processor for " + name_of(dendrite_module) + " caused this error",
                "You must check how this is defined and ensure that it is properly",
                "accepting inputs to the LMRModule and returning what will then be",
                "the input to the dendrite module"};
      });
  return {pair[py::int_(0)], pair[py::int_(1)]};
}

py::object post_processed(py::handle dendrite_module, int64_t i, py::object out) {
  return guarded_processor(
      [&]() -> py::object {
        return dendrite_module.attr("candidate_processors")[py::int_(i)].attr("post_d")(out);
      },
      [&]() -> std::vector<std::string> {
        return {"Your post_d processor for " + name_of(dendrite_module) + " caused this error",
                "You must check how this is defined and ensure that it is properly",
                "accepting outputs from the dendrite module and returning the",
                "single tensor to be combined with the neurons output tensor"};
      });
}

py::object moved(py::object tensor, py::handle device) {
  if (device.is_none()) {
    return tensor.attr("to")(device);
  }
  return py::cast(tensor_of(tensor, "activation output").to(to_device(device, "device")));
}

// nn.Module's own `to` and `_apply`, looked up once and kept for the life of
// the process.
struct ModuleMovers {
  py::handle to;
  py::handle apply;
};

const ModuleMovers& module_movers() {
  static const ModuleMovers movers = [] {
    py::object module_class = py::module_::import("torch.nn").attr("Module");
    return ModuleMovers{py::object(module_class.attr("to")).release(),
                        py::object(module_class.attr("_apply")).release()};
  }();
  return movers;
}

// Every value of a module's `_parameters` or `_buffers` is None or a tensor
// on `device`.
bool tensors_on(py::handle tensors, const at::Device& device) {
  if (!PyDict_Check(tensors.ptr())) {
    return false;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(tensors)) {
    if (item.second.is_none()) {
      continue;
    }
    if (!THPVariable_Check(item.second.ptr()) || THPVariable_Unpack(item.second.ptr()).device() != device) {
      return false;
    }
  }
  return true;
}

// True when `module.to(device)` would move nothing: no module in it changes
// how nn.Module moves tensors, and every parameter and buffer already lies on
// `device`. The call would then only cost time, on small layers more than the
// candidate's own forward pass.
bool already_on(py::handle module, const at::Device& device) {
  RecursionGuard guard(" while checking a candidate's device");
  py::handle type = py::type::handle_of(module);
  if (!py::object(type.attr("_apply")).is(module_movers().apply) || !tensors_on(module.attr("_parameters"), device) ||
      !tensors_on(module.attr("_buffers"), device)) {
    return false;
  }
  py::object children = module.attr("_modules");
  if (!PyDict_Check(children.ptr())) {
    return false;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(children)) {
    if (!item.second.is_none() && !already_on(item.second, device)) {
      return false;
    }
  }
  return true;
}

// `candidate.to(device)`, skipped when it would move nothing.
void move_candidate(py::handle candidate, py::handle device) {
  if (!device.is_none() && py::object(py::type::handle_of(candidate).attr("to")).is(module_movers().to) &&
      already_on(candidate, to_device(device, "device"))) {
    return;
  }
  candidate.attr("to")(device);
}

// What a non-empty output slot holds when a forward pass starts.
struct SlotState {
  bool tagged = false;      // outputs tagged with their forward pass
  bool unpairable = false;  // an output that can no longer be paired
};

// An untagged output counts as stale, as a host pairing first in, first out
// expects every output consumed before the next forward pass. A tagged one
// is stale only while it waits for an error its pass can no longer send:
// paired outputs wait for the step (gradient accumulation), and waiting
// outputs of live passes for their backward pass (a layer used twice).
SlotState slot_state(py::handle errors, py::handle outputs) {
  SlotState state;
  const size_t paired = py::len(errors);
  const size_t count = py::len(outputs);
  for (size_t k = 0; k < count; ++k) {
    OutputTag tag = output_tag(outputs[py::int_(k)]);
    state.tagged |= tag != OutputTag::untagged;
    state.unpairable |= tag == OutputTag::untagged || (tag == OutputTag::dead && k >= paired);
  }
  return state;
}

void report_stale_output(py::handle dendrite_module, py::handle values, py::handle errors,
                         py::list slot, bool tagged) {
  if (setting_flag("no_backward_workaround")) {
    if (setting_flag("verbose")) {
      print(format1("%s clearing values in workaround", values.attr("layer_name")));
    }
    if (tagged) {
      drop_waiting_outputs(errors, slot, /*keep_live=*/true);
    } else {
      slot.attr("pop")();
    }
    return;
  }
  py::object first = dendrite_module.attr("dendrite_values")[py::int_(0)];
  size_t output_count = py::len(first.attr("dendrite_outs")[py::int_(0)]);
  size_t error_count = py::len(first.attr("current_parent_d")[py::int_(0)]);
  print(format1("%s is in backwards graph multiple times.", dendrite_module.attr("name")));
  print("This will cause a memory leak unless it is a recurrent layer.");
  print("Dendrite outs and neuron errors are currently stacked (" + std::to_string(output_count) +
        "/" + std::to_string(error_count) + ") times");
  print("If this is coming up before a memory leak that happens anywhere other than the first "
        "batch of an epoch you NEED to debug this.");
  print("Check the Memory Leak section of the debugging MD file.");
  print("If this is just being printed but there is not a memory leak you can set "
        "GLM.pc.set_debugging_memory_leak(False)");
  print("If you don't have any recurrent layers you can also clear this by in a more memory "
        "efficient way by setting GLM.pc.set_no_backward_workaround(True)");
  print("If you set GLM.pc.set_no_backward_workaround(True) and it causes a IndexError: list "
        "index out of range error, that means you do have a recurrent layer");
  print("If this comes up just once or twice and not every single batch you are likely using\n"
        "a library or method that sometime does forwards and backwards without optimizer.step()\n"
        "In this cases we now handle this properly and you can just set "
        "GLM.pc.set_debugging_memory_leak(False)");
}

// Pushes candidate i's activated output onto its stack for the input device.
void stack_output(py::handle dendrite_module, int64_t i, py::object nonlinear, py::handle device) {
  py::object values = dendrite_module.attr("dendrite_values")[py::int_(i)];
  int64_t device_index = device_slot(to_device(device, "device"));
  py::list slot = values.attr("dendrite_outs")[py::int_(device_index)];
  if (setting_flag("debugging_memory_leak") && py::len(slot) != 0) {
    py::object errors = values.attr("current_parent_d")[py::int_(device_index)];
    SlotState state = slot_state(errors, slot);
    if (state.unpairable) {
      report_stale_output(dendrite_module, values, errors, slot, state.tagged);
    }
  }
  if (!setting_flag("dendrite_learn_mode")) {
    return;
  }
  if (setting_flag("extra_verbose")) {
    print(format1("%s appending dendrite_outs", values.attr("layer_name")));
  }
  slot.append(nonlinear);
  if ((setting_flag("extra_verbose") || setting_flag("verbose")) &&
      tensor_of(nonlinear, "activation output").isnan().any().item<bool>()) {
    print("got candidate out nan");
    debugger_stop("NaN candidate output");
  }
}

// Takes the outputs of a forward pass that did not complete (interrupted, or
// failed) off their stacks: no error can ever join them, and left untagged
// they would look stale to every later pass. Slots are searched from the
// newest entry, where the pass put them.
void withdraw_outputs(py::handle dendrite_module, const py::dict& candidate_nonlinear_outs) {
  if (candidate_nonlinear_outs.empty() || dendrite_module.is_none()) {
    return;
  }
  for (py::handle values : dendrite_module.attr("dendrite_values")) {
    for (py::handle slot : values.attr("dendrite_outs")) {
      for (Py_ssize_t k = static_cast<Py_ssize_t>(py::len(slot)); k-- > 0;) {
        py::object entry = slot[py::int_(k)];
        for (auto item : candidate_nonlinear_outs) {
          if (entry.is(item.second)) {
            if (PySequence_DelItem(slot.ptr(), k) != 0) {
              throw py::error_already_set();
            }
            break;
          }
        }
      }
    }
  }
}

// The candidates' gradient-cut inputs of one forward pass. One copy serves
// every candidate; it is cut again for the next candidate only when one
// wrote into it (an in-place operation in a candidate or its processor),
// so that each candidate sees the inputs as they came.
struct CutInputs {
  py::object args, kwargs, dendrite_outs;
  py::object device;  // of the last input tensor, or None
  std::vector<at::Tensor> copies;
  std::vector<uint32_t> versions;  // of the copies, when cut
  bool untracked = false;  // inference tensors keep no version to tell a write by

  bool written() const {
    if (untracked) {
      return true;
    }
    for (size_t k = 0; k < copies.size(); ++k) {
      if (copies[k]._version() != versions[k]) {
        return true;
      }
    }
    return false;
  }
};

CutInputs cut_inputs(const py::args& args, const py::kwargs& kwargs, py::handle dendrite_outs) {
  const bool cutting = setting_flag("candidate_graph_mode");
  CutInputs cut;
  py::object kwargs_device;
  std::tie(cut.args, cut.device) = killer_recursive(args, cutting, &cut.copies);
  std::tie(cut.kwargs, kwargs_device) = killer_recursive(kwargs, cutting, &cut.copies);
  cut.dendrite_outs = killer_recursive(dendrite_outs, cutting, &cut.copies).first;
  if (cut.device.is_none()) {
    cut.device = kwargs_device;
  }
  for (const at::Tensor& copy : cut.copies) {
    cut.untracked |= copy.is_inference();
    cut.versions.push_back(cut.untracked ? 0 : copy._version());
  }
  return cut;
}

// Whether the activation gives a finite output for every input that is not
// NaN, and NaN for NaN: then finite pre-activations mean finite activated
// outputs, and testing the former covers both.
bool finite_wherever_defined(py::handle activation) {
  py::module_ torch = py::module_::import("torch");
  return activation.is(torch.attr("sigmoid")) || activation.is(torch.attr("tanh"));
}

// An output computed with gradient recording off (an evaluation under
// torch.no_grad() without eval()) has no graph to train the candidate
// through, so only outputs recorded for training are stacked.
bool records_for_training(py::handle dendrite_module) {
  return truthy(dendrite_module.attr("training")) && at::GradMode::is_enabled();
}

// The code of the forward pass of torch's reentrant checkpointing
// (`torch.utils.checkpoint.checkpoint` with `use_reentrant=True`, this
// torch's default), looked up once and kept for the life of the process.
PyObject* reentrant_checkpoint_code() {
  static PyObject* const code =
      py::object(py::module_::import("torch.utils.checkpoint").attr("CheckpointFunction").attr("forward").attr(
                     "__code__"))
          .release()
          .ptr();
  return code;
}

// Whether this forward pass runs inside reentrant checkpointing whose inputs
// need no gradient: the block then runs without recording gradients, and its
// output needs none, so no backward pass ever reaches it again. Only the
// inputs given to the checkpoint itself count, as for torch.
bool in_reentrant_checkpoint_without_gradient() {
  py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame) {
    auto* code = reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    const bool checkpoint = code == reentrant_checkpoint_code();
    Py_DECREF(code);
    if (checkpoint) {
      for (py::handle input : py::tuple(frame.attr("f_locals")["args"])) {
        if (THPVariable_Check(input.ptr()) && THPVariable_Unpack(input.ptr()).requires_grad()) {
          return false;
        }
      }
      return true;
    }
    frame = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
  }
  return false;
}

// In p mode the network is frozen, so a layer inside reentrant checkpointing
// whose inputs need no gradient (the first wrapped layer's block) never
// sees a backward pass, and its candidates would never train. A training
// pass without gradient recording is otherwise an evaluation under
// torch.no_grad(), which trains nothing by design.
void check_not_in_reentrant_checkpoint(py::handle dendrite_module) {
  if (!truthy(dendrite_module.attr("training")) || at::GradMode::is_enabled() ||
      !in_reentrant_checkpoint_without_gradient()) {
    return;
  }
  throw std::runtime_error(
      "layer " + name_of(dendrite_module) +
      " runs inside torch.utils.checkpoint.checkpoint in its reentrant form (use_reentrant=True, this "
      "torch's default) and none of the checkpoint's inputs needs a gradient: in p mode the network is "
      "frozen, so no backward pass reaches the block and the layer's candidates could never train. "
      "Call checkpoint(..., use_reentrant=False), which trains them, or evaluate in evaluation mode "
      "(model.eval())");
}

// The candidates' outputs of one forward pass, keyed by candidate index.
struct CandidateOutputs {
  py::dict outs;        // pre-activation
  py::dict nonlinear;   // activated, with the autograd graph: what is stacked
  py::dict non_zeroed;  // detached clones of the activated outputs
};

// A candidate's activated output, the detached copy the host is given when
// it was made on the way, and whether the pre-activation (and, when
// `test_activated`, the activated output) is free of NaN and infinity.
struct Activated {
  py::object nonlinear;
  at::Tensor copy;
  bool finite = true;
};

Activated activate(py::handle activation, py::object outs, bool testing, bool test_activated,
                   py::handle device) {
  if (THPVariable_Check(outs.ptr())) {
    if (std::optional<ActivatedOutput> made =
            sigmoid_with_copy(activation, THPVariable_Unpack(outs.ptr()), testing)) {
      return {moved(py::cast(made->activated), device), made->copy, made->finite};
    }
  }
  Activated activated;
  if (testing) {
    activated.finite = all_finite(tensor_of(outs, "candidate output"));
  }
  activated.nonlinear = moved(activation(outs), device);
  if (test_activated) {
    activated.finite &= all_finite(tensor_of(activated.nonlinear, "candidate output"));
  }
  return activated;
}

// Runs every candidate, filling `results` and stacking the activated outputs.
// Each output is tested for NaN and infinity as soon as it is made, while it
// is still in the processor's cache.
void run_candidates(py::handle dendrite_module, py::handle view_tuple, py::object dendrite_outs,
                    const py::args& args, const py::kwargs& kwargs, CandidateOutputs& results) {
  if (!(equal(tracker_mode(), py::str("p")) && equal(dendrite_module.attr("mode"), py::str("p")))) {
    return;
  }
  const int64_t candidates = setting("global_candidates").cast<int64_t>();
  const bool testing = setting_flag("debugging_backwards_nan");
  py::object activation = setting("lmr_forward_function");
  const bool test_activated = testing && !finite_wherever_defined(activation);
  check_not_in_reentrant_checkpoint(dendrite_module);
  bool finite = true;
  CutInputs cut;
  for (int64_t i = 0; i < candidates; ++i) {
    if (i == 0 || cut.written()) {
      cut = cut_inputs(args, kwargs, dendrite_outs);
    }
    py::object args2 = cut.args, kwargs2 = cut.kwargs;
    if (has_processors(dendrite_module)) {
      std::tie(args2, kwargs2) = pre_processed(dendrite_module, i, args2, kwargs2);
    }
    py::object candidate = dendrite_module.attr("candidate_module")[py::int_(i)];
    move_candidate(candidate, cut.device);
    py::object out = call_unpacked(candidate, args2, kwargs2);
    if (has_processors(dendrite_module)) {
      out = post_processed(dendrite_module, i, out);
    }
    py::int_ key(i);
    py::object outs = add_dendrite_inputs(dendrite_module, i, out, cut.dendrite_outs, view_tuple, cut.device);
    results.outs[key] = outs;
    Activated activated = activate(activation, outs, testing, test_activated, cut.device);
    finite &= activated.finite;
    results.nonlinear[key] = activated.nonlinear;
    if (records_for_training(dendrite_module)) {
      stack_output(dendrite_module, i, activated.nonlinear, cut.device);
    }
    if (!activated.copy.defined()) {
      activated.copy = tensor_of(activated.nonlinear, "activation output").detach().clone();
    }
    results.non_zeroed[key] = moved(py::cast(activated.copy), cut.device);
  }
  // The clones hold the activated outputs' values, so testing those covers them.
  if (!finite) {
    print(format1("Got a NaN or inf in candidate outputs in layer %s", dendrite_module.attr("name")));
    print("Try using GLM.pc.set_candidate_grad_clipping(1.0) to prevent large candidate gradients");
    debugger_stop("non-finite candidate output");
  }
}

py::tuple forward_candidates(py::object dendrite_module, py::object view_tuple,
                             py::object dendrite_outs, py::args args, py::kwargs kwargs) {
  CandidateOutputs results;
  try {
    run_candidates(dendrite_module, view_tuple, std::move(dendrite_outs), args, kwargs, results);
    // An interrupt that arrived meanwhile is raised here, while the outputs
    // of this pass can still be taken back.
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  } catch (...) {
    withdraw_outputs(dendrite_module, results.nonlinear);
    throw;
  }
  return py::make_tuple(results.outs, results.nonlinear, results.non_zeroed);
}

// The neuron output with the first candidate's output mixed in, detached and
// scaled per neuron by the live weight, when dendrites learn live.
py::object live_mixed(py::handle neuron_module, py::object out, const py::dict& candidate_nonlinear_outs) {
  if (!truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")())) {
    return out;
  }
  py::object weight = py::getattr(neuron_module, "current_candidate_to_top", py::none());
  if (weight.is_none() || candidate_nonlinear_outs.empty()) {
    return out;
  }
  at::Tensor candidate = tensor_of(candidate_nonlinear_outs[py::int_(0)], "candidate_nonlinear_outs[0]");
  py::object node_index = neuron_module.attr("this_node_index");
  at::Tensor to_top = tensor_of(weight, "current_candidate_to_top").select(0, 0);
  for (int64_t dim = 0; dim < candidate.dim(); ++dim) {
    if (!equals_int(node_index, dim)) {
      to_top = to_top.unsqueeze(dim);
    }
  }
  at::Tensor neuron_out = tensor_of(out, "out");
  return py::cast(neuron_out + candidate.detach().to(neuron_out.device()) * to_top.to(neuron_out.device()));
}

// The neuron's error is the gradient at its output. In p mode the network is
// frozen, so an output records none when the layer's input needs no gradient
// either (the first wrapped layer's, or a layer behind frozen ones): it could
// carry no error to the candidates, and a loss that no other gradient reaches
// could not be back-propagated. With gradient recording on it therefore goes
// on as a copy that records one; the layer itself stays frozen.
py::object carrying_error(py::object out, const py::dict& candidate_nonlinear_outs) {
  if (candidate_nonlinear_outs.empty() || !THPVariable_Check(out.ptr()) ||
      !at::GradMode::is_enabled()) {
    return out;
  }
  const at::Tensor& tensor = THPVariable_Unpack(out.ptr());
  if (tensor.requires_grad() || !at::isFloatingType(tensor.scalar_type())) {
    return out;
  }
  // A copy, not the leaf itself: later layers may work on it in place.
  return py::cast(tensor.detach().requires_grad_(true).clone());
}

// The tensor returned is the one the host hooks: this forward pass's call
// object is registered on it first, so that its errors find their outputs.
py::object apply_live_candidate_to_output(py::handle neuron_module, py::object out,
                                          py::dict candidate_nonlinear_outs) {
  try {
    py::object returned = carrying_error(
        live_mixed(neuron_module, std::move(out), candidate_nonlinear_outs), candidate_nonlinear_outs);
    mark_forward_call(returned, candidate_nonlinear_outs);
    return returned;
  } catch (...) {
    withdraw_outputs(py::getattr(neuron_module, "dendrite_module", py::none()),
                     candidate_nonlinear_outs);
    throw;
  }
}

}  // namespace

py::object add_dendrite_inputs(py::handle dendrite_module, int64_t i, py::object candidate_outs,
                               py::handle outs, py::handle view_tuple, py::handle device) {
  int64_t dendrites = dendrite_module.attr("num_dendrites").cast<int64_t>();
  if (dendrites == 0) {
    return candidate_outs;
  }
  at::Device target = to_device(device, "device");
  py::list unshaped;
  unshaped.append(1);
  bool reshape = !equal(view_tuple, unshaped);
  std::vector<int64_t> shape;
  if (reshape) {
    shape = int_list(view_tuple, "view_tuple");
  }
  at::Tensor weights =
      tensor_of(dendrite_module.attr("dendrites_to_candidates")[py::int_(i)], "dendrites_to_candidates entry");
  at::Tensor sum = tensor_of(candidate_outs, "candidate_outs");
  for (int64_t k = 0; k < dendrites; ++k) {
    at::Tensor row = weights.select(0, k);
    if (reshape) {
      row = row.view(shape);
    }
    sum = sum.to(target) + row.to(target) * tensor_of(outs[py::int_(k)], "dendrite output");
  }
  return py::cast(sum);
}

void bind_candidate_forward(py::module_& m) {
  m.def("forward_candidates", &forward_candidates, py::arg("dendrite_module"),
        py::arg("view_tuple"), py::arg("dendrite_outs"));
  m.def("add_dendrite_inputs", &add_dendrite_inputs, py::arg("dendrite_module"), py::arg("i"),
        py::arg("candidate_outs"), py::arg("outs"), py::arg("view_tuple"), py::arg("device"));
  m.def("apply_live_candidate_to_output", &apply_live_candidate_to_output,
        py::arg("neuron_module"), py::arg("out"), py::arg("candidate_nonlinear_outs"));
}

}  // namespace lumoraxt::dendrite_ops
