// The cascade that segment layers and cascade modules compute: every layer
// sees the neuron's inputs; each dendrite layer's output is added the
// outputs of the dendrite layers before it, each weighted per neuron, and
// activated; the main module's output (the last layer) is added every
// dendrite output, weighted, and is the result.
#pragma once

#include <functional>

#include "common/host.h"

namespace lumoraxt::cascade {

// A dendrite layer's output: with a processor, `processor.pre(*args,
// **kwargs)` gives the layer's (positional, keyword) inputs and
// `processor.post` maps its output. The layer runs through its module call,
// so its hooks run. `layer_index` names the layer in errors.
py::object dendrite_output(py::handle layer, py::handle processor, py::handle args,
                           py::handle kwargs, Py_ssize_t layer_index);

// The main module's output, `call(*args, **kwargs)` (the module itself, or
// its `forward` to skip its hooks), mapped by the neuron processor's `pre`.
py::object main_output(py::handle call, py::handle processor, py::handle args, py::handle kwargs);

// Every layer's output on the caller's inputs, in layer order: each dendrite
// layer through `dendrite_output` with its entry of `processors`, then the
// main module (the last layer) through `main_output` with `main_processor`,
// called as a module when `main_hooks` is set, else through its `forward`.
py::list layer_outputs(const py::list& layers, py::handle processors, py::handle main_processor,
                       bool main_hooks, py::handle args, py::handle kwargs);

// The per-neuron view shape held by a `view_tuple` tensor.
std::vector<int64_t> view_shape(py::handle view_tuple);

// Combines the layer outputs `outs` in place, in layer order: layer o >= 1
// is added, for every earlier layer i, row i of entry (o - entry_shift) of
// `weights` viewed as `view` and moved to the output's device, times layer
// i's combined output; every layer but the last is then passed through
// `activation()` (asked at each use). `owner` names the module in errors.
void combine(py::list outs, const at::Tensor& weights, int64_t entry_shift, at::IntArrayRef view,
             const std::function<py::object()>& activation, const std::string& owner);

// The result: the last layer's combined output, through the neuron
// processor's `post` when there is one.
py::object result(const py::list& outs, py::handle processor);

}  // namespace lumoraxt::cascade
