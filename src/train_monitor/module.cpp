/*
 * Initialises the extension module and defines small helpers over the Python C API for the rest of
 * the namespace. Libraries, status constants and hooks are published as module attributes, and the
 * C++ code looks many of them up again at call time. A function replaced on the module therefore
 * takes effect wherever it is reached through module_function.
 */
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

// Looked up at every call, so a newly assigned tracker is followed at once.
py::object global_tracker() {
  return host_globals().attr("lmr_tracker");
}

py::object module_function(const char* name) {
  return this_module().attr(name);
}

bool compare(py::handle a, py::handle b, int op) {
  py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  if (!result) {
    throw py::error_already_set();
  }
  // Rich comparison may return a non-bool, such as a tensor, hence the truth test.
  return truthy(result);
}

py::object subtract(py::handle a, py::handle b) {
  py::object result = py::reinterpret_steal<py::object>(PyNumber_Subtract(a.ptr(), b.ptr()));
  if (!result) {
    throw py::error_already_set();
  }
  return result;
}

std::string formatted(double value, const char* spec) {
  return py::module_::import("builtins").attr("format")(value, spec).cast<std::string>();
}

std::string decimal(py::handle value) {
  // Integer conversion drops the fraction: 3.7 gives "3".
  return py::str(py::int_(py::reinterpret_borrow<py::object>(value))).cast<std::string>();
}

}  // namespace lumoraxt::train_monitor

PYBIND11_MODULE(train_monitor, m) {
  using namespace lumoraxt::train_monitor;
  lumoraxt::set_this_module(m);
  m.doc() = "Training monitor: optimizer hooks, parameter filtering by role, score histories "
            "and the epoch-end improvement and phase-switch tests.";

  m.attr("torch") = py::module_::import("torch");
  m.attr("np") = py::module_::import("numpy");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("matplotlib") = py::module_::import("matplotlib");
  // Non-interactive back end for the whole process: training runs headless.
  m.attr("matplotlib").attr("use")("Agg");
  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
  m.attr("MXT") = py::module_::import("lumoraxt.dendrite_ops");

  // lmr_zero_grad stores STEP_CLEARED in step_status; lmr_step stores STEP_CALLED.
  m.attr("STEP_CLEARED") = 0;
  m.attr("STEP_CALLED") = 1;
  // Layers already named by the improvement test as getting no training batch.
  m.attr("_layers_without_batches_warned") = py::module_::import("weakref").attr("WeakSet")();
  bind_optimizer_hooks(m);
  bind_param_filter(m);
  bind_improvement(m);
  bind_score_history(m);
  bind_phase_switch(m);
  bind_membership(m);
  // Must follow the binders, since the attribute has to exist; rebinding either name later leaves
  // the other unchanged.
  m.attr("best_lmr_score_improved_this_epoch_fn") = m.attr("best_cascor_score_improved_this_epoch");
}
