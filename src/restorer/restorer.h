// lumoraxt.restorer: segment layers become cascade modules, the runnable
// form of a converted neuron module, optionally running each layer on a
// thread of its own.
#pragma once

#include "common/host.h"

namespace lumoraxt::restorer {

// The class LMRModulePyThread and the globals that steer it (cascade_module.cpp).
void bind_cascade_module(py::module_& m);
// refresh_net, refresh_lmr, make_module and the lookups (refresh_walk.cpp).
void bind_refresh_walk(py::module_& m);

}  // namespace lumoraxt::restorer
