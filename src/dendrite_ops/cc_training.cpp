#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

void bind_cc_training(py::module_& m) {}

}  // namespace lumoraxt::dendrite_ops
