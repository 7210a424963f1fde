// Backward error capture: the gradient at a neuron's output is stacked,
// detached, as the neuron's error for every candidate.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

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
  if (equal(tracker_mode(), py::str("p"))) {
    at::Tensor error = tensor_of(val, "val");
    int64_t candidates = setting("global_candidates").cast<int64_t>();
    for (int64_t i = 0; i < candidates; ++i) {
      py::object candidate = values[py::int_(i)];
      py::int_ slot(device_slot(error.device()));
      if (setting_flag("debugging_memory_leak") &&
          py::len(candidate.attr("current_parent_d")[slot]) != 0) {
        report_stale_error(candidate);
      }
      if (setting_flag("dendrite_learn_mode")) {
        if (setting_flag("extra_verbose")) {
          print(format1("%s appending parent d and setting device", candidate.attr("layer_name")));
        }
        candidate.attr("current_parent_d")[slot].attr("append")(error.detach());
        candidate.attr("device") = slot;
      }
    }
  }
  if (setting_flag("extra_verbose")) {
    print(format1("%s completing backward", first.attr("layer_name")));
  }
}

}  // namespace

void check_dendrite_outs(py::handle values, py::handle device_index) {
  if (py::len(values.attr("dendrite_outs")[device_index]) == 0) {
    print(format1("Dendrite does not have output Value for layer %s", values.attr("layer_name")));
    print("This can be caused by your model being in eval mode when you call loss.backwards()");
    debugger_stop();
  }
}

void bind_error_capture(py::module_& m) {
  m.def("filter_backward_xt", &filter_backward_xt, py::arg("val"), py::arg("values"));
  m.def("check_dendrite_outs", &check_dendrite_outs, py::arg("values"), py::arg("device_index"));
}

}  // namespace lumoraxt::dendrite_ops
