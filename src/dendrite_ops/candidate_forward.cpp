#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

void bind_candidate_forward(py::module_& m) {}

}  // namespace lumoraxt::dendrite_ops
