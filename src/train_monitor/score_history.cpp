// Per-epoch score histories on the tracker: each neuron module's largest
// best (and optionally current) score magnitude, the mean-best series with
// its improvement flag, the p-mode accuracy filler, and the weight watch of
// flagged modules.
#include <cmath>

#include "common/distributed.h"
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

// Length of the filler table of `p_accuracies`.
constexpr int64_t kFillerLength = 129;

// A score kept by add_scores: `taken` is false while it is still the
// starting integer 0, i.e. no element has been kept.
struct Kept {
  double value = 0.0;
  bool taken = false;
};

// Flattened score tensors of a module's candidates as CPU doubles, fetched
// once each; the candidate count may be read anew for every neuron. The
// values list is held: a host may build it anew at every read.
class CandidateScores {
 public:
  CandidateScores(py::handle values_list, py::handle val_index, py::handle layer)
      : values_list_(py::reinterpret_borrow<py::object>(values_list)),
        val_index_(py::reinterpret_borrow<py::object>(val_index)),
        layer_(py::reinterpret_borrow<py::object>(layer)) {}

  double element(int64_t candidate, int64_t neuron) {
    while (static_cast<int64_t>(scores_.size()) <= candidate) {
      py::object values = values_list_[py::int_(scores_.size())];
      at::Tensor scores = tensor_of(py::getattr(values, val_index_), "score tensor");
      scores_.push_back(scores.detach().flatten().to(at::kCPU, at::kDouble).contiguous());
    }
    const at::Tensor& scores = scores_[candidate];
    if (neuron >= scores.numel()) {
      throw py::index_error(
          py::str("score tensor {} of candidate {} of layer {} has {} elements, fewer than the "
                  "layer's out_channels")
              .format(val_index_, candidate, layer_.attr("name"), scores.numel())
              .cast<std::string>());
    }
    return scores.data_ptr<double>()[neuron];
  }

 private:
  py::object values_list_, val_index_, layer_;
  std::vector<at::Tensor> scores_;
};

// The largest magnitude over all neurons and candidates; among equal
// magnitudes the later candidate and neuron win, NaN never does.
Kept largest_score(py::handle layer, py::handle val_index, int64_t out_channels) {
  CandidateScores scores(layer.attr("dendrite_module").attr("dendrite_values"), val_index, layer);
  Kept layer_value;
  for (int64_t k = 0; k < out_channels; ++k) {
    Kept neuron_value;
    const int64_t candidates = setting("global_candidates").cast<int64_t>();
    for (int64_t c = 0; c < candidates; ++c) {
      const double x = scores.element(c, k);
      if (std::abs(x) >= std::abs(neuron_value.value)) {
        neuron_value = {x, true};
      }
    }
    if (std::abs(neuron_value.value) >= std::abs(layer_value.value)) {
      layer_value = neuron_value;
    }
  }
  return layer_value;
}

// Appends each neuron module's largest score magnitude to its list of
// member_vars[member_list]; returns the sum over modules of the candidate-0
// mean magnitude per neuron.
py::object add_scores(py::object tracker, py::object val_index, py::object member_list) {
  if (py::len(tracker.attr("neuron_module_vector")) == 0) {
    return py::int_(0);  // nothing to record: the history is not read
  }
  py::object history = tracker.attr("member_vars")[member_list];
  double total = 0.0;
  int64_t layer_index = 0;
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    py::object first = layer.attr("dendrite_module").attr("dendrite_values")[py::int_(0)];
    const double module_mean =
        tensor_of(py::getattr(first, val_index), "score tensor").detach().abs().mean().item<double>();
    const int64_t out_channels = layer.attr("out_channels").cast<int64_t>();
    if (out_channels < 1) {
      throw py::value_error(py::str("neuron module {} has out_channels {}; scores need at least one")
                                .format(layer.attr("name"), out_channels)
                                .cast<std::string>());
    }
    Kept layer_value = largest_score(layer, val_index, out_channels);
    if (!layer_value.taken) {
      print("Didn't get any non zero scores or a score is nan or inf.");
      debugger_stop("no usable score");
    }
    history[py::int_(layer_index)].attr("append")(std::abs(layer_value.value));
    total += module_mean / static_cast<double>(out_channels);
    ++layer_index;
  }
  return py::float_(total);
}

// Extends the mean-best series: at the first epoch after a switch the new
// mean is taken as it is; later it must beat the last entry by both margins,
// or the last entry is repeated.
void extend_mean_best(py::handle tracker, double mean) {
  py::object member_vars = tracker.attr("member_vars");
  py::object switch_epochs = member_vars["switch_epochs"];
  py::object epochs_run = global_tracker().attr("member_vars")["num_epochs_run"];
  py::object since_switch =
      py::len(switch_epochs) == 0
          ? epochs_run
          : subtract(subtract(epochs_run, switch_epochs[py::int_(-1)]), py::int_(1));
  py::object series = member_vars["best_mean_scores"];
  // An empty series has nothing to compare with: the mean starts it, as at
  // the first epoch of a phase.
  if (equals_int(since_switch, 0) || py::len(series) == 0) {
    if (setting_flag("verbose")) {
      print("got current best mean LMR " + formatted(mean, "f") + " compared to old 0.0");
    }
    series.attr("append")(mean);
    member_vars["best_mean_score_improved_this_epoch"] = 1;
    return;
  }
  auto last = [&series]() { return series[py::int_(-1)].cast<double>(); };
  const bool improved =
      mean * (1.0 - setting("lmr_improvement_threshold").cast<double>()) - last() > 1e-07 &&
      mean - last() > setting("lmr_improvement_threshold_raw").cast<double>();
  if (setting_flag("verbose")) {
    print(std::string(improved ? "Better" : "Not Better") + " current best mean LMR " +
          formatted(mean, "f") + " compared to old " + formatted(last(), "f"));
  }
  series.attr("append")(improved ? mean : last());
  member_vars["best_mean_score_improved_this_epoch"] = improved ? 1 : 0;
}

void add_best_scores(py::object tracker) {
  py::object total =
      module_function("add_scores")(tracker, "best_pearson_correlation", "best_scores");
  if (!setting_flag("doing_mean_best")) {
    return;
  }
  const size_t modules = py::len(tracker.attr("neuron_module_vector"));
  if (modules == 0) {
    throw py::value_error("the mean best score needs at least one neuron module in the tracker");
  }
  extend_mean_best(tracker, total.cast<double>() / static_cast<double>(modules));
}

void add_current_scores(py::object tracker) {
  module_function("add_scores")(tracker, "prev_dendrite_candidate_pearson", "current_scores");
}

// Across processes the epoch's end also checks that the replicas still
// agree.
void update_xt_scores(py::object tracker) {
  if (world_size() > 1) {
    require_identical_replicas(tracker);
  }
  py::object global = global_tracker();
  if (equal(global.attr("member_vars")["mode"], py::str("p"))) {
    module_function("add_best_scores")(global);
    if (setting_flag("graphing_current_scores")) {
      module_function("add_current_scores")(global);
    }
  }
  py::list filler;
  global.attr("member_vars")["p_accuracies"] = filler;
  const size_t count = py::len(tracker.attr("member_var_types")["n_accuracies"]);
  for (size_t i = 0; i < count; ++i) {
    filler.append(static_cast<int64_t>(i) % kFillerLength);
  }
}

// Candidate 0's weights with its bias as the last column, as a NumPy array
// [out, in + 1, 1].
py::object weight_snapshot(py::handle layer) {
  py::object candidate = layer.attr("dendrite_module").attr("candidate_module")[py::int_(0)];
  at::Tensor weight = tensor_of(candidate.attr("weight"), "candidate weight").detach().cpu();
  at::Tensor bias = tensor_of(candidate.attr("bias"), "candidate bias").detach().cpu();
  if (weight.dim() != 2 || bias.dim() != 1 || bias.size(0) != weight.size(0)) {
    throw py::value_error(py::str("weight watch of layer {} needs candidate 0 with a 2-d weight and "
                                  "a bias of one entry per row, got weight {} and bias {}")
                              .format(layer.attr("name"), weight.sizes().vec(), bias.sizes().vec())
                              .cast<std::string>());
  }
  at::Tensor snapshot = at::cat({weight, bias.unsqueeze(1)}, 1).unsqueeze(2);
  return py::cast(snapshot).attr("numpy")();
}

void add_current_weights(py::object tracker) {
  py::object np = this_module().attr("np");
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    if (!truthy(layer.attr("debug_lmr_weights")) ||
        !equal(tracker.attr("member_vars")["mode"], py::str("p"))) {
      continue;
    }
    py::object snapshot = weight_snapshot(layer);
    py::object member_vars = tracker.attr("member_vars");
    py::object stored = member_vars["watch_weights"];
    if (PyList_CheckExact(stored.ptr()) && py::len(stored) == 0) {
      member_vars["watch_weights"] = snapshot;
    } else {
      member_vars["watch_weights"] =
          np.attr("concatenate")(py::make_tuple(stored, snapshot), py::arg("axis") = 2);
    }
  }
}

}  // namespace

void bind_score_history(py::module_& m) {
  m.def("update_xt_scores", &update_xt_scores,
        "Epoch end: across processes, first checks in one collective call that every rank's "
        "wrapped layers hold the same parameters (a RuntimeError names those that differ). In p "
        "mode records every neuron module's best scores (and current scores "
        "with graphing_current_scores), extending the mean-best series with doing_mean_best. In "
        "every mode member_vars['p_accuracies'] is then replaced by a synthetic filler series, "
        "not a measurement: entry i is i % 129, one entry per item of "
        "member_var_types['n_accuracies'].",
        py::arg("tracker"));
  m.def("add_scores", &add_scores,
        "Appends each neuron module's largest score magnitude to its list of "
        "member_vars[member_list]; returns the sum over the modules of candidate 0's mean "
        "magnitude per neuron.",
        py::arg("tracker"), py::arg("val_index"), py::arg("member_list"));
  m.def("add_best_scores", &add_best_scores, py::arg("tracker"));
  m.def("add_current_scores", &add_current_scores, py::arg("tracker"));
  m.def("add_current_weights", &add_current_weights,
        "In p mode appends candidate 0's weights and bias of every neuron module with "
        "debug_lmr_weights to member_vars['watch_weights'].",
        py::arg("tracker"));
}

}  // namespace lumoraxt::train_monitor
