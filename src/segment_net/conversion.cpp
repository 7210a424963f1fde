// Conversion of one neuron module into a segment layer: its installed
// dendrite layers and its main module become one layer array, and the
// processors of the dendrites and of the neuron are bound under the two names
// the runnable form calls, `pre` and `post`.
#include "segment_net/segment_net.h"

namespace lumoraxt::segment_net {

namespace {

// Removes the host's flag `wrapped` from every parameter of `model`.
void unwrap_params(py::object model) {
  py::str flag("wrapped");
  for (py::handle parameter : model.attr("parameters")()) {
    if (contains(parameter.attr("__dir__")(), flag)) {
      py::delattr(parameter, flag);
    }
  }
}

// `processor.pre = processor.<pre_name>`, then `processor.post = processor.<post_name>`.
void bind_processor(py::handle processor, const char* pre_name, const char* post_name) {
  processor.attr("pre") = processor.attr(pre_name);
  processor.attr("post") = processor.attr(post_name);
}

// -1 at the neuron dimension and 1 at every other dimension of the output.
py::list view_tuple_of(py::handle dendrite_module) {
  py::object values = dendrite_module.attr("dendrite_values")[py::int_(0)];
  py::object node_index = values.attr("this_node_index");
  Py_ssize_t dimensions = static_cast<Py_ssize_t>(py::len(values.attr("this_output_dimensions")));
  py::list view;
  for (Py_ssize_t d = 0; d < dimensions; ++d) {
    view.append(equals_int(node_index, d) ? -1 : 1);
  }
  return view;
}

py::object convert_to_lmr_layer_block(py::object pretrained_dendrite) {
  py::module_ m = this_module();
  m.attr("unWrap_params")(pretrained_dendrite);
  py::object dendrite_module = pretrained_dendrite.attr("dendrite_module");
  py::object layers = dendrite_module.attr("layers");
  const Py_ssize_t installed = static_cast<Py_ssize_t>(py::len(layers));
  py::list layer_array;
  py::list processor_array;
  for (Py_ssize_t k = 0; k < installed; ++k) {
    layer_array.append(layers[py::int_(k)]);
    py::object processors = dendrite_module.attr("processors");
    if (equal(processors, py::list())) {
      processor_array.append(py::none());
      continue;
    }
    py::object processor = processors[py::int_(k)];
    if (!processor.is_none()) {
      bind_processor(processor, "pre_d", "post_d");
    }
    processor_array.append(processor);
  }
  layer_array.append(pretrained_dendrite.attr("main_module"));
  py::object neuron_processor = pretrained_dendrite.attr("processor");
  if (!neuron_processor.is_none()) {
    bind_processor(neuron_processor, "post_n1", "post_n2");
  }
  processor_array.append(neuron_processor);
  py::list view_tuple = view_tuple_of(dendrite_module);
  py::object sequential = m.attr("nn").attr("Sequential")(*layer_array);
  return m.attr("LMRLayer")(sequential, processor_array, pretrained_dendrite.attr("dendrites_to_top"),
                            dendrite_module.attr("dendrites_to_dendrites"),
                            pretrained_dendrite.attr("this_node_index"), dendrite_module.attr("num_cycles"),
                            view_tuple);
}

}  // namespace

void bind_conversion(py::module_& m) {
  m.def("unWrap_params", &unwrap_params, py::arg("model"),
        "Removes the host's flag `wrapped` from every parameter of `model`.");
  m.def("convert_to_lmr_layer_block", &convert_to_lmr_layer_block, py::arg("pretrained_dendrite"),
        "A new segment layer built from a neuron module and its installed dendrites.");
}

}  // namespace lumoraxt::segment_net
