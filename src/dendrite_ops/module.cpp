#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

py::object host_modules() {
  return this_module().attr("MLM");
}

}  // namespace lumoraxt::dendrite_ops

PYBIND11_MODULE(dendrite_ops, m) {
  using namespace lumoraxt::dendrite_ops;
  lumoraxt::set_this_module(m);
  m.doc() = "Candidate dendrites: wiring, forward and backward capture, and scoring.";

  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
  m.attr("MLM") = lumoraxt::import_host("lumora.modules_lumora");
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
  bind_epoch_pairs(m);
  m.attr("dendrite_loss_fn") = py::none();
  // Accumulators of a gradient-descent dendrite loss, judged per epoch by the
  // training monitor; the host resets them at the start of a training run.
  m.attr("_gd_epoch_loss_sum") = 0.0;
  m.attr("_gd_epoch_loss_count") = 0;
  m.attr("_gd_best_epoch_loss") = 0.0;
}
