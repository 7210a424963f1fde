#include "net_tools/safetensors.h"

PYBIND11_MODULE(net_tools, m) {
  lumoraxt::set_this_module(m);
  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
  lumoraxt::net_tools::bind_safetensors(m);
}
