// Phase-switch tests: whether a p phase has run out of patience, and whether
// it has reached the cap set by the first n phase. Both only read; the host
// acts on the answers.
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

bool history_switch(py::object tracker) {
  py::object member_vars = tracker.attr("member_vars");
  if (!equal(member_vars["mode"], py::str("p"))) {
    return false;
  }
  py::object since_improved =
      subtract(member_vars["num_epochs_run"], member_vars["epoch_last_improved"]);
  return compare(since_improved, setting("p_epochs_to_switch"), Py_GE);
}

bool check_cap_switch(py::object tracker, py::object this_count) {
  py::object member_vars = tracker.attr("member_vars");
  if (!equal(member_vars["switch_mode"], host_globals().attr("pc").attr("DOING_HISTORY")) ||
      !equal(member_vars["mode"], py::str("p")) || !setting_flag("cap_at_n") ||
      !compare(this_count, member_vars["switch_epochs"][py::int_(0)], Py_GE)) {
    return false;
  }
  if (!setting_flag("silent")) {
    print("cap_at_n is True");
  }
  return true;
}

}  // namespace

void bind_phase_switch(py::module_& m) {
  m.def("history_switch", &history_switch,
        "In p mode, whether p_epochs_to_switch epochs have passed since the last improvement.",
        py::arg("tracker"));
  m.def("check_cap_switch", &check_cap_switch,
        "With the history switch policy and cap_at_n on, in p mode, whether this_count has "
        "reached the epoch of the first mode switch.",
        py::arg("tracker"), py::arg("this_count"));
}

}  // namespace lumoraxt::train_monitor
