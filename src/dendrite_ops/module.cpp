#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {
PyObject* module_object = nullptr;  // kept alive for the life of the process
}

py::module_ this_module() {
  return py::reinterpret_borrow<py::module_>(module_object);
}

}  // namespace lumoraxt::dendrite_ops

PYBIND11_MODULE(dendrite_ops, m) {
  using namespace lumoraxt::dendrite_ops;
  module_object = m.ptr();
  Py_INCREF(module_object);
  m.doc() = "Candidate dendrites: wiring, forward and backward capture, and scoring.";

  m.attr("GLM") = lumoraxt::host_globals();
  m.attr("MLM") = lumoraxt::host_modules();
  // Registries first: they read the host's configuration once, at import.
  bind_registries(m);
  bind_grad_cut(m);
  bind_candidate_forward(m);
  bind_error_capture(m);
  bind_shape_tuples(m);
  bind_mode_switch(m);
  bind_param_roles(m);
  bind_cc_training(m);
  bind_covariance(m);
  bind_running_stats(m);
  bind_best_score(m);
  m.attr("dendrite_loss_fn") = py::none();
}
