// lumoraxt.segment_net: conversion of a trained network's neuron modules into
// segment layers, which hold the installed dendrite layers, the neuron's own
// layer and their cascade weights in one block.
#pragma once

#include "common/host.h"

namespace lumoraxt::segment_net {

// The class LMRLayer (segment_layer.cpp).
void bind_segment_layer(py::module_& m);
// unWrap_params and convert_to_lmr_layer_block (conversion.cpp).
void bind_conversion(py::module_& m);
// The network walk: lookups, optimize_module, blockwise_network (conversion_walk.cpp).
void bind_conversion_walk(py::module_& m);

}  // namespace lumoraxt::segment_net
