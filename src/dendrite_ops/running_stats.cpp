#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

void bind_running_stats(py::module_& m) {}

}  // namespace lumoraxt::dendrite_ops
