// The refresh walk: every segment layer reachable from a network's root is
// replaced in its parent by a cascade module built from it. Segment layers
// are recognised by their class name, so this module needs no import of the
// conversion module.
#include "restorer/restorer.h"

#include "common/module_walk.h"

namespace lumoraxt::restorer {

namespace {

// Must equal the name the segment layer class is created with, "LMRLayer" in segment_layer.cpp. If
// the two differ, the walk finds nothing to replace and raises no error.
constexpr const char* kSegmentLayerName = "LMRLayer";

bool is_segment_layer(py::handle value) {
  return type_name(value) == kSegmentLayerName;
}

void trace_visit(py::handle net, int64_t depth, const std::string& name_so_far) {
  if (!setting_flag("extra_verbose")) {
    return;
  }
  std::string depth_text = std::to_string(depth);
  print("CL calling convert on " + py::str(net).cast<std::string>() + " depth " + depth_text);
  print("CL calling convert on " + name_so_far + ": " + type_name(net) + ", depth " + depth_text);
}

// A child (or list element) already entered and assigned back is a segment
// layer only when it leads back to the visited object; it is replaced here.
void refresh_children(py::module_& m, WalkFrame& frame, py::object net, int64_t depth,
                      const std::string& name_so_far, py::object converted_list) {
  for_each_child(net, [&](const py::str& key, py::handle) {
    py::object get_submodule = net.attr("get_submodule");
    if (!frame.leads_back(get_submodule(key))) {
      std::string name = name_so_far + "[" + key.cast<std::string>() + "]";
      converted_list.attr("append")(name);
      // What the visit returns takes the child's place: the same object, or a cascade module if
      // the child was a segment layer. The test below fetches the child again because this
      // assignment may have changed it.
      py::setattr(net, key, m.attr("refresh_lmr")(get_submodule(key), depth + 1, name, converted_list));
    }
    if (is_segment_layer(get_submodule(key))) {
      py::setattr(net, key, m.attr("make_module")(m.attr("get_pretrained_lmr_var")(net, key)));
    }
  });
}

// A plain list is walked like a sequence container, by index: its module
// elements are entered and segment layers among them replaced in place.
void refresh_list(py::module_& m, WalkFrame& frame, py::list net, int64_t depth,
                  const std::string& name_so_far, py::object converted_list) {
  for (size_t k = 0; k < net.size(); ++k) {
    py::object element = net[k];
    if (is_module(element) && !frame.leads_back(element)) {
      // The index counts all elements, modules or not, so the third element of a list at
      // `.layer_array` has the path `.layer_array[2]`.
      std::string name = name_so_far + "[" + std::to_string(k) + "]";
      converted_list.attr("append")(name);
      net[k] = m.attr("refresh_lmr")(element, depth + 1, name, converted_list);
    }
    if (is_segment_layer(py::object(net[k]))) {
      net[k] = m.attr("make_module")(py::object(net[k]));
    }
  }
}

// Paths start with a dot: the root's member `encoder` is `.encoder`, and a member `act` of that is
// `.encoder.act`. Entries of `module_names_to_not_save` match only in this form, and a match
// leaves the member unvisited under that path.
void refresh_members(py::module_& m, WalkFrame& frame, py::object net, const py::list& names, int64_t depth,
                     const std::string& name_so_far, py::object converted_list) {
  for_each_member(net, names, [&](const py::str& member) {
    std::string member_text = member.cast<std::string>();
    std::string name = name_so_far + "." + member_text;
    py::str name_text(name);
    if (member_text == "device" || member_text == "dtype" ||
        contains(setting("module_names_to_not_save"), name_text)) {
      return;
    }
    // The path so far is empty only at the root, so deeper members are visited even if their path
    // is already in the list.
    if (name_so_far.empty() && contains(converted_list, name_text)) {
      if (setting_flag("extra_verbose")) {
        print(format1("Skipping %s during save", name_text));
      }
      return;
    }
    // `layer_array` is let through whatever its type, because it may be a plain list, which is not
    // a module; refresh_lmr hands such a list to refresh_list. Other members that are not modules
    // are left alone.
    if (is_module(getattr_or_none(net, member)) || member_text == "layer_array") {
      converted_list.attr("append")(name_text);
      if (!frame.leads_back(py::getattr(net, member))) {
        py::setattr(net, member,
                    m.attr("refresh_lmr")(py::getattr(net, member), depth + 1, name_text, converted_list));
      }
    }
    if (is_segment_layer(getattr_or_none(net, member))) {
      py::setattr(net, member, m.attr("make_module")(m.attr("get_pretrained_lmr_attr")(net, member)));
    }
  });
}

// Works from the bottom up: the children are refreshed first, and only then is `net` itself
// wrapped if it is a segment layer, so the cascade module is built from a layer whose own contents
// are already replaced. Callers must store the returned object, which may not be `net`.
py::object refresh_lmr(py::object net, int64_t depth, const std::string& name_so_far,
                       py::object converted_list) {
  WalkFrame frame(net);
  py::module_ m = this_module();
  trace_visit(net, depth, name_so_far);
  // Stops at objects that are cascade modules already. A sequence container held by two members is
  // walked twice, for example; the second walk finds the cascade modules the first one put there
  // and returns them as they are. The test is on the exact type, so a subclass does not count.
  if (py::type::of(net).is(m.attr("ModuleType"))) {
    if (setting_flag("extra_verbose")) {
      print("this is only being called because something in your model is pointed to twice by two "
            "different variables.  Highest thing on the list is one of the duplicates");
    }
    return net;
  }
  py::list names = member_names(net);
  if (PyList_Check(net.ptr())) {
    refresh_list(m, frame, py::reinterpret_borrow<py::list>(net), depth, name_so_far, converted_list);
    return net;
  }
  // This test comes before the one on `modules_to_track`, so a sequence container is walked even
  // if its type is listed there. Any other listed type is returned without its members being
  // entered.
  if (is_sequence_container(net)) {
    refresh_children(m, frame, net, depth, name_so_far, converted_list);
  } else if (contains(setting("modules_to_track"), py::type::of(net))) {
    return net;
  } else {
    refresh_members(m, frame, net, names, depth, name_so_far, converted_list);
  }
  if (is_segment_layer(net)) {
    net = m.attr("make_module")(net);
  }
  return net;
}

// The empty path marks the visit as the root's, and the fresh list keeps one run's paths out of
// the next.
py::object refresh_net(py::object pretrained_dendrite) {
  return this_module().attr("refresh_lmr")(pretrained_dendrite, 0, "", py::list());
}

py::object make_module(py::object module) {
  return this_module().attr("ModuleType")(module);
}

// `get_submodule` takes the string keys that refresh_children passes on, such as "0", and raises
// if there is no such submodule.
py::object submodule_unless_none(py::object pretrained_dendrite, py::object submodule_id) {
  if (pretrained_dendrite.is_none()) {
    return py::none();
  }
  return pretrained_dendrite.attr("get_submodule")(submodule_id);
}

}  // namespace

// The walk looks these functions up by name at run time, so renaming one here without its callers
// still compiles and fails only when the walk reaches the call.
void bind_refresh_walk(py::module_& m) {
  m.def("refresh_net", &refresh_net, py::arg("pretrained_dendrite"),
        "Replaces every segment layer of a network by a cascade module; returns the object to "
        "go on with (a new cascade module when the root itself is a segment layer).");
  m.def("refresh_lmr", &refresh_lmr, py::arg("net"), py::arg("depth"), py::arg("name_so_far"),
        py::arg("converted_list"), "One visit of the refresh walk; returns what takes the place of `net`.");
  m.def("make_module", &make_module, py::arg("module"), "`ModuleType(module)`: a new cascade module.");
  m.def("get_pretrained_lmr_attr", &attr_unless_none, py::arg("pretrained_dendrite"), py::arg("member"),
        "None for None, else `getattr(pretrained_dendrite, member)`.");
  m.def("get_pretrained_lmr_var", &submodule_unless_none, py::arg("pretrained_dendrite"),
        py::arg("submodule_id"), "None for None, else `pretrained_dendrite.get_submodule(submodule_id)`.");
}

}  // namespace lumoraxt::restorer
