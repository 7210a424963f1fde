#include "common/host.h"

PYBIND11_MODULE(train_monitor, m) {
  lumoraxt::set_this_module(m);
  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
}
