/*
 * Fills the Python module when it is imported: aliases of the modules its functions use are set as
 * attributes, then the bind functions add the functions themselves.
 */
#include "net_tools/files.h"
#include "net_tools/net_tools.h"
#include "net_tools/safetensors.h"

PYBIND11_MODULE(net_tools, m) {
  using namespace lumoraxt::net_tools;
  lumoraxt::set_this_module(m);
  m.doc() = "Network tools: checkpoints, cleaning, parameter counts and a gradient printout.";

  // These names are looked up at each call, so an alias renamed here breaks its callers only when
  // they run; an import that fails here fails the whole module's import.
  m.attr("os") = pybind11::module_::import("os");
  m.attr("warnings") = pybind11::module_::import("warnings");
  m.attr("torch") = pybind11::module_::import("torch");
  m.attr("nn") = pybind11::module_::import("torch.nn");
  m.attr("GLM") = lumoraxt::import_host("lumora.globals_lumora");
  m.attr("ULM") = lumoraxt::import_host("lumora.utils_lumora");
  m.attr("CL") = pybind11::module_::import("lumoraxt.restorer");
  m.attr("BLM") = pybind11::module_::import("lumoraxt.segment_net");
  register_file_errors();
  bind_safetensors(m);
  bind_grad_printout(m);
  bind_checkpoints(m);
  bind_cleaning(m);
}
