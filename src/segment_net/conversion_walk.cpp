// The conversion walk: every neuron module reachable from a network's root,
// through the children of sequence containers and the members of every
// other module, is replaced in its parent by its segment layer.
#include "segment_net/segment_net.h"

#include "common/module_walk.h"

namespace lumoraxt::segment_net {

namespace {

// Compares the exact type: an instance of a subclass is not converted but walked like any other
// module.
bool is_neuron_module(py::handle value) {
  return py::type::of(value).is(this_module().attr("LM").attr("LMRNeuronModule"));
}

void trace(const char* pattern, const std::string& path) {
  if (setting_flag("extra_verbose")) {
    print(format1(pattern, py::str(path)));
  }
}

// The parent makes each replacement, and `net` itself is always what comes back. A neuron module
// passed in as the root therefore keeps its type, and only what lies below it is converted.
py::object optimize_module(py::object net, int64_t depth, const std::string& name_so_far,
                           py::object converted_list) {
  WalkFrame frame(net);
  py::list names = member_names(net);
  py::module_ m = this_module();
  if (is_sequence_container(net)) {
    for_each_child(net, [&](const py::str& key, py::handle) {
      std::string path = name_so_far + "[" + key.cast<std::string>() + "]";
      py::object child = net.attr("get_submodule")(key);
      // Tested before the check for self pointers: a neuron module is converted as a whole and not
      // entered, so neuron modules nested inside it are not looked for, and its path is not added
      // to `converted_list`.
      if (is_neuron_module(child)) {
        trace("Seq sub is LMR so optimizing: %s", path);
        // Assigning to an existing key such as "0" swaps the entry without moving it, so the
        // container keeps the order of its children.
        py::setattr(net, key, m.attr("convert_to_lmr_layer_block")(net.attr("get_submodule")(key)));
      } else if (!frame.leads_back(child)) {
        converted_list.attr("append")(path);
        py::setattr(net, key,
                    m.attr("optimize_module")(net.attr("get_submodule")(key), depth + 1, path, converted_list));
      } else {
        trace("%s is a self pointer so skipping", path);
      }
    });
    return net;
  }
  for_each_member(net, names, [&](const py::str& member) {
    std::string path = name_so_far + "." + member.cast<std::string>();
    py::str path_text(path);
    // Unlike in the refresh walk, both lists are checked at every depth. The path has a leading
    // dot, such as `.encoder.act`, and a skipped member is neither converted nor entered.
    if (contains(setting("module_names_to_not_save"), path_text) || contains(converted_list, path_text)) {
      trace("Skipping %s during save", path);
      return;
    }
    if (is_neuron_module(getattr_or_none(net, member))) {
      trace("Sub is in conversion list so initiating optimization for: %s", path);
      py::setattr(net, member, m.attr("convert_to_lmr_layer_block")(py::getattr(net, member)));
    } else if (is_module(getattr_or_none(net, member))) {
      if (!frame.leads_back(py::getattr(net, member))) {
        // The path is recorded before the descent, so the list already holds it while the members
        // below are visited.
        converted_list.attr("append")(path_text);
        py::setattr(net, member,
                    m.attr("optimize_module")(py::getattr(net, member), depth + 1, path_text, converted_list));
      } else {
        trace("%s is a self pointer so skipping", path);
      }
    }
  });
  return net;
}

py::object blockwise_network(py::object net) {
  return this_module().attr("optimize_module")(net, 0, "", py::list());
}

// Indexes with `[]`, so the id must suit the container: an `nn.Sequential` takes an integer here,
// whereas the string keys of the walk above go to `get_submodule`.
py::object item_unless_none(py::object pretrained_dendrite, py::object submodule_id) {
  if (pretrained_dendrite.is_none()) {
    return py::none();
  }
  return pretrained_dendrite[submodule_id];
}

}  // namespace

void bind_conversion_walk(py::module_& m) {
  m.def("get_pretrained_lmr_attr", &attr_unless_none, py::arg("pretrained_dendrite"), py::arg("member"),
        "None for None, else `getattr(pretrained_dendrite, member)`.");
  m.def("get_pretrained_lmr_var", &item_unless_none, py::arg("pretrained_dendrite"),
        py::arg("submodule_id"), "None for None, else `pretrained_dendrite[submodule_id]`.");
  m.def("optimize_module", &optimize_module, py::arg("net"), py::arg("depth"), py::arg("name_so_far"),
        py::arg("converted_list"),
        "Replaces every neuron module below `net` by its segment layer; returns `net`.");
  m.def("blockwise_network", &blockwise_network, py::arg("net"),
        "Converts every neuron module of `net` into a segment layer, in place; returns `net`.");
}

}  // namespace lumoraxt::segment_net
