// What a p phase freezes. In p mode only the candidates train, so from the
// switch to p mode until the switch back every other parameter of the
// network computes no gradient: the backward pass then carries only the
// neurons' errors, and DistributedDataParallel, rebuilt after the switch,
// reduces nothing of the frozen network.
#pragma once

#include "common/host.h"

namespace lumoraxt {

// Turns requires_grad off for every parameter of `net` that p mode does not
// train (any role but "candidate", none included) and has it on, marks each
// such parameter, and drops its gradient: the gradient of the last n-mode
// batch would otherwise stay in memory all phase, and an optimizer that
// still holds the parameter would keep stepping with it. Parameters already
// frozen are left alone, so that they stay frozen after the phase.
void freeze_for_p_mode(py::handle net);

// Turns requires_grad back on for exactly the parameters of `net` that
// freeze_for_p_mode marked, and takes the marks off.
void unfreeze_after_p_mode(py::handle net);

}  // namespace lumoraxt
