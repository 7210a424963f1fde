// The skeleton of every walk over a network's modules: the conversion walk,
// the refresh walk and the gradient printout. Each walk is a module-level
// function that visits one object and calls itself again through its
// module's namespace for what lies below; the walks differ only in how they
// name what they visit and what they skip or replace, which each supplies.
//
//   py::object walk(py::object net, int64_t depth, std::string name, ...) {
//     WalkFrame frame(net);                   // recursion guard, current path
//     py::list names = member_names(net);     // before anything below changes
//     if (is_sequence_container(net)) {
//       for_each_child(net, [&](const py::str& key, py::handle child) {
//         if (!frame.leads_back(child)) { ... recurse, name + "[" + key + "]" ... }
//       });
//     } else {
//       for_each_member(net, names, [&](const py::str& member) {
//         py::object value = getattr_or_none(net, member);
//         if (is_module(value) && !frame.leads_back(value)) { ... recurse ... }
//       });
//     }
//     return net;
//   }
//
// The calling extension module must bind `nn` (torch.nn), which is looked up
// at every use. Each extension module keeps its own record of the current
// path, one per thread.
#pragma once

#include <functional>

#include "common/host.h"

namespace lumoraxt {

// One visit of a walk. While it lives, `net` is on this thread's current
// walk path, and Python's recursion guard counts it, so a network too deep
// for the interpreter raises RecursionError instead of overflowing the stack.
class WalkFrame {
 public:
  explicit WalkFrame(py::handle net);
  ~WalkFrame();
  WalkFrame(const WalkFrame&) = delete;
  WalkFrame& operator=(const WalkFrame&) = delete;

  // True when `value` is the visited object itself (Python `==`, so for torch
  // modules identity) or one of the objects enclosing it on the current walk
  // path (identity): entering it would walk in a circle.
  bool leads_back(py::handle value) const;

 private:
  RecursionGuard guard_;  // entered first, left last
  py::handle net_;
};

// The type of `net` is nn.Sequential or nn.ModuleList, or a subclass.
bool is_sequence_container(py::handle net);

// The type of `value` is nn.Module or a subclass.
bool is_module(py::handle value);

// `net.__dir__()` as a list.
py::list member_names(py::handle net);

// Calls `visit(key, child)` for every pair of `net.named_children()`, read
// as the walk goes, so assignments under earlier keys are seen.
void for_each_child(py::handle net, const std::function<void(const py::str&, py::handle)>& visit);

// Calls `visit(name)` for every name of `names` whose guarded read
// `getattr(net, name, None)` raises nothing: a member whose read raises an
// Exception is passed over silently (an AttributeError reads as None and is
// visited); KeyboardInterrupt and other non-Exception errors propagate.
void for_each_member(py::handle net, const py::list& names,
                     const std::function<void(const py::str&)>& visit);

// Python's `getattr(obj, name)` when `obj` is not None, else None: the
// walks' member lookup function.
py::object attr_unless_none(py::handle obj, py::handle name);

}  // namespace lumoraxt
