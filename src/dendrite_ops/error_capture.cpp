// Backward error capture: the gradient at a neuron's output is stacked,
// detached, as the neuron's error for every candidate, beside the output of
// the forward pass it belongs to.
#include "dendrite_ops/dendrite_ops.h"

#include <torch/csrc/autograd/graph_task.h>

namespace lumoraxt::dendrite_ops {

namespace {

// Attribute of a stacked output: a weak reference to the call object of the
// forward pass that stacked it.
const char* const kStackedBy = "_xt_stacked_by";
// Attribute of an arriving error: the call object of its forward pass, left
// by that call's hook and taken off by filter_backward_xt. Both hooks get the
// same Python gradient object, since they sit in one hook dictionary.
const char* const kErrorOf = "_xt_error_of";

// A p-mode forward pass of one neuron module: its identity and its lifetime
// are all it carries. Only the autograd graph's hook dictionary (and the
// neuron's output) holds it, so it dies when the graph is freed without a
// backward pass; torch frees Python hooks under the GIL.
struct ForwardCall {};

// Whether the backward pass running now computes only part of the graph:
// `torch.autograd.grad`, or `backward()` given `inputs`. Such a pass is a
// metric, a gradient penalty's inner gradient or the like, not the backward
// pass of the loss the optimizer steps on, and the gradient it brings to a
// neuron's output is no neuron error. The engine's task for a whole-graph
// `backward()` has no execution filter; outside a backward pass there is no
// task, and the host hands errors over itself.
bool backward_of_part_of_graph() {
  const auto* exec_info = torch::autograd::get_current_graph_task_exec_info();
  return exec_info != nullptr && !exec_info->empty();
}

// The hook: the error passing the neuron's output is this call's. An output
// that gets no gradient gets None, which carries nothing.
void mark_error(py::handle call, py::handle grad) {
  if (!grad.is_none() && !backward_of_part_of_graph()) {
    grad.attr(kErrorOf) = call;
  }
}

// The call object an error was marked with, taken off it; None for an
// unmarked error. A call of another neuron module finds none of its outputs
// in this module's stacks.
py::object take_forward_call(py::handle val) {
  py::object call = getattr_or_none(val, py::str(kErrorOf));
  if (call.is_none()) {
    return call;
  }
  if (PyObject_DelAttrString(val.ptr(), kErrorOf) != 0) {
    throw py::error_already_set();
  }
  return py::isinstance<ForwardCall>(call) ? call : py::none();
}

// The call object a stacked output was tagged with: None once it is gone, a
// null object for an untagged output.
py::object stacked_by(py::handle output) {
  py::object tag = getattr_or_none(output, py::str(kStackedBy));
  if (tag.is_none() || !PyWeakref_Check(tag.ptr())) {
    return py::object();
  }
  return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(tag.ptr()));
}

// Position in `outputs` of the output that `call` stacked, or -1. Searched
// from the newest: the output waiting for this error is usually the last.
Py_ssize_t position_of_output(py::handle outputs, py::handle call) {
  for (Py_ssize_t k = static_cast<Py_ssize_t>(py::len(outputs)); k-- > 0;) {
    if (stacked_by(outputs[py::int_(k)]).is(call)) {
      return k;
    }
  }
  return -1;
}

// Stacks the error of `call`'s forward pass beside that pass's output: a
// waiting output moves to the end of the paired outputs and the error joins
// it; an output already paired (a further backward pass through the same
// graph) gets the new gradient added to its error, the pass's total error;
// an output no longer stacked (dropped) takes no error. Returns whether the
// error joined an output.
bool pair_with_own_output(py::handle errors, py::handle outputs, const at::Tensor& error,
                          py::handle call) {
  const Py_ssize_t found = position_of_output(outputs, call);
  if (found < 0) {
    return false;
  }
  const Py_ssize_t paired = static_cast<Py_ssize_t>(py::len(errors));
  if (found < paired) {
    // A new tensor: the stacked error may share autograd's gradient buffer.
    py::int_ at(found);
    errors[at] = py::cast(tensor_of(errors[at], "current_parent_d entry") + error);
    return true;
  }
  if (found != paired) {
    py::object output = outputs.attr("pop")(found);
    outputs.attr("insert")(paired, output);
  }
  errors.attr("append")(error.detach());
  return true;
}

const char* const kStaleErrorMessage =
    "%s called backward but didn't clear the previous error.\n"
    "This can cause a memory leak.\n"
    "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
    "You may need to reduce the total batches in gradient accumulation if this is intentional.\n";

void report_stale_error(py::handle values) {
  print(format1(kStaleErrorMessage, values.attr("layer_name")));
  size_t outputs = py::len(values.attr("dendrite_outs")[py::int_(0)]);
  size_t errors = py::len(values.attr("current_parent_d")[py::int_(0)]);
  print("Dendrite outs and neuron errors are currently stacked (" + std::to_string(outputs) + "/" +
        std::to_string(errors) + ") times");
}

void filter_backward_xt(py::handle val, py::handle values) {
  at::NoGradGuard no_grad;
  py::object first = values[py::int_(0)];
  get_tuples_and_mult(val, first);
  if (equal(tracker_mode(), py::str("p")) && !backward_of_part_of_graph()) {
    // Only p-mode forward passes mark their errors.
    py::object call = take_forward_call(val);
    at::Tensor error = tensor_of(val, "val");
    int64_t candidates = setting("global_candidates").cast<int64_t>();
    bool stacked = false;
    for (int64_t i = 0; i < candidates; ++i) {
      py::object candidate = values[py::int_(i)];
      py::int_ slot(device_slot(error.device()));
      py::object errors = candidate.attr("current_parent_d")[slot];
      // A marked error waiting for the step beside earlier ones is
      // gradient accumulation, not a stale stack.
      if (call.is_none() && setting_flag("debugging_memory_leak") && py::len(errors) != 0) {
        report_stale_error(candidate);
      }
      if (setting_flag("dendrite_learn_mode")) {
        if (setting_flag("extra_verbose")) {
          print(format1("%s appending parent d and setting device", candidate.attr("layer_name")));
        }
        if (call.is_none()) {
          errors.attr("append")(error.detach());
          stacked = true;
        } else {
          stacked |= pair_with_own_output(errors, candidate.attr("dendrite_outs")[slot], error, call);
        }
        candidate.attr("device") = slot;
      }
    }
    if (stacked) {
      note_pairs_stacked(first);
    }
  }
  if (setting_flag("extra_verbose")) {
    print(format1("%s completing backward", first.attr("layer_name")));
  }
}

}  // namespace

void mark_forward_call(py::handle returned, const py::dict& candidate_nonlinear_outs) {
  if (candidate_nonlinear_outs.empty() || !THPVariable_Check(returned.ptr())) {
    return;  // no candidate ran, or no tensor to carry an error
  }
  py::object call = py::cast(ForwardCall{});
  // Every output is tagged; those that were not stacked are never looked at.
  py::weakref tag(call);
  for (auto item : candidate_nonlinear_outs) {
    item.second.attr(kStackedBy) = tag;
  }
  // Also when nothing was stacked (evaluation mode): the error of such a pass
  // then arrives marked and, finding no output of its pass, is not stacked.
  // A neuron output without gradient never gets an error: the call dies here,
  // and its stacked outputs count as never back-propagated.
  if (THPVariable_Unpack(returned.ptr()).requires_grad()) {
    returned.attr("register_hook")(call);
  }
}

OutputTag output_tag(py::handle output) {
  py::object call = stacked_by(output);
  if (!call) {
    return OutputTag::untagged;
  }
  return call.is_none() ? OutputTag::dead : OutputTag::live;
}

size_t drop_waiting_outputs(py::handle errors, py::handle outputs, bool keep_live) {
  const size_t paired = py::len(errors);
  size_t dropped = 0;
  for (size_t k = py::len(outputs); k-- > paired;) {  // from the newest, so positions hold
    OutputTag tag = output_tag(outputs[py::int_(k)]);
    if (tag == OutputTag::dead || (tag == OutputTag::live && !keep_live)) {
      if (PySequence_DelItem(outputs.ptr(), static_cast<Py_ssize_t>(k)) != 0) {
        throw py::error_already_set();
      }
      ++dropped;
    }
  }
  return dropped;
}

void check_dendrite_outs(py::handle values, py::handle device_index) {
  if (py::len(values.attr("dendrite_outs")[device_index]) == 0) {
    print(format1("Dendrite does not have output Value for layer %s", values.attr("layer_name")));
    print("This can be caused by your model being in eval mode when you call loss.backwards()");
    debugger_stop("missing candidate output");
  }
}

void bind_error_capture(py::module_& m) {
  // Weak references to its instances tell whether a forward pass can still be
  // back-propagated; pybind11 instances take weak references.
  py::class_<ForwardCall>(m, "_ForwardCall",
                          "One forward pass of a neuron module, as a hook on its output.")
      .def("__call__", &mark_error, py::arg("grad"));
  m.def("filter_backward_xt", &filter_backward_xt, py::arg("val"), py::arg("values"));
  m.def("check_dendrite_outs", &check_dendrite_outs, py::arg("values"), py::arg("device_index"));
}

}  // namespace lumoraxt::dendrite_ops
