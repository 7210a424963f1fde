// lumoraxt.dendrite_ops: the learning machinery of candidate dendrites.
// Each concept lives in its own file and binds its own functions; module.cpp
// calls the binders in the module's import order.
#pragma once

#include "common/host.h"

namespace lumoraxt::dendrite_ops {

// The dendrite_ops module object, whose replaceable globals are looked up at
// every use.
py::module_ this_module();

// (math_tuple, view_tuple, full_mult) of a neuron-shaped tensor: the reduced
// dimensions, the per-neuron broadcast view shape and the count of elements
// reduced per neuron (shape_tuples.cpp). The host may cache it, so callers
// treat the lists as read-only.
py::object get_tuples_and_mult(py::handle val, py::handle values);

// Reports a missing stacked output for `device_index` and stops in the
// debugger (error_capture.cpp).
void check_dendrite_outs(py::handle values, py::handle device_index);

void bind_registries(py::module_& m);
void bind_grad_cut(py::module_& m);
void bind_candidate_forward(py::module_& m);
void bind_error_capture(py::module_& m);
void bind_shape_tuples(py::module_& m);
void bind_mode_switch(py::module_& m);
void bind_param_roles(py::module_& m);
void bind_cc_training(py::module_& m);
void bind_covariance(py::module_& m);
void bind_running_stats(py::module_& m);
void bind_best_score(py::module_& m);

}  // namespace lumoraxt::dendrite_ops
