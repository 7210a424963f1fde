/*
 * Sets up the Python module: it registers the module for this_module(), stores the imports under
 * the names the C++ code looks up at call time, such as `LM` and `ULM`, and binds the layer class
 * and conversion functions.
 */
#include "segment_net/segment_net.h"

PYBIND11_MODULE(segment_net, m) {
  using namespace lumoraxt::segment_net;
  lumoraxt::set_this_module(m);
  m.doc() = "Segment conversion: neuron modules with their dendrites become segment layers.";

  m.attr("torch") = pybind11::module_::import("torch");
  m.attr("nn") = pybind11::module_::import("torch.nn");
  m.attr("np") = pybind11::module_::import("numpy");
  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
  m.attr("LM") = lumoraxt::import_host("lumora.modules_lumora");
  m.attr("ULM") = lumoraxt::import_host("lumora.utils_lumora");
  bind_segment_layer(m);
  bind_conversion(m);
  bind_conversion_walk(m);
}
