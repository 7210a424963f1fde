/*
 * Sets up the Python module `restorer`: it registers the module and fills in its imports, among
 * them the `Thread` that threaded forward passes look up, then runs the binders.
 */
#include "restorer/restorer.h"

PYBIND11_MODULE(restorer, m) {
  using namespace lumoraxt::restorer;
  lumoraxt::set_this_module(m);
  m.doc() = "Network restoring: segment layers become runnable cascade modules.";

  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
  m.attr("torch") = pybind11::module_::import("torch");
  m.attr("nn") = pybind11::module_::import("torch.nn");
  m.attr("Thread") = pybind11::module_::import("threading").attr("Thread");
  bind_cascade_module(m);
  bind_refresh_walk(m);
}
