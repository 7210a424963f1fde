// lumoraxt.net_tools: checkpoints of whole networks, cleaning a network into
// its runnable form, counting its parameters, and a printout of which modules
// hold trainable parameters. Every module-level name a function uses (the
// host aliases, the other modules of the package, the codec's functions and
// the module's own functions) is looked up on the module at each call.
#pragma once

#include "common/host.h"

namespace lumoraxt::net_tools {

// The runnable form of `net`: what a p phase froze in `net` is unfrozen, its
// neuron modules are converted into segment layers in place
// (`BLM.blockwise_network`), then a host copy of the result has its segment
// layers rebuilt into cascade modules (`CL.refresh_net`), which is returned.
py::object runnable_copy(py::object net);

// The host's network copy cannot carry the parameters of a scripted module
// (torch.jit): a network holding one is refused, before anything is changed
// or copied, with a TypeError that `caller` raises naming the module by its
// path in the conversion walk.
void refuse_scripted_modules(py::handle net, const char* caller);

// check_requires_grad, debug_print_grad_modules (grad_printout.cpp).
void bind_grad_printout(py::module_& m);
// add_future_warning, remove_future_warning, load_net, xt_save_net (checkpoints.cpp).
void bind_checkpoints(py::module_& m);
// clean_net, xt_count_params (cleaning.cpp).
void bind_cleaning(py::module_& m);

}  // namespace lumoraxt::net_tools
