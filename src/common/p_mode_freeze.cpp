#include "common/p_mode_freeze.h"

namespace lumoraxt {

namespace {

// Set on a parameter that the switch to p mode froze; copies of the network
// made by the host carry it, so they are unfrozen alike.
const char* const kFrozenForP = "_xt_frozen_for_p";

}  // namespace

void freeze_for_p_mode(py::handle net) {
  for (py::handle parameter : net.attr("parameters")()) {
    at::Tensor tensor = tensor_of(parameter, "parameter");
    if (tensor.requires_grad() && !has_role(parameter, "candidate")) {
      tensor.requires_grad_(false);
      tensor.mutable_grad() = at::Tensor();
      parameter.attr(kFrozenForP) = true;
    }
  }
}

void unfreeze_after_p_mode(py::handle net) {
  for (py::handle parameter : net.attr("parameters")()) {
    if (take_mark(parameter, kFrozenForP)) {
      tensor_of(parameter, "parameter").requires_grad_(true);
    }
  }
}

}  // namespace lumoraxt
