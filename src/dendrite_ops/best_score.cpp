// Best-score tracking: per neuron, the best magnitude of a candidate's
// running covariance score, the best at the last accepted improvement, and
// the flag and counters the epoch-end test reads.
#include <algorithm>
#include <cctype>

#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// Element-wise maximum of the stored best score and the current score
// magnitude, with 1 where the magnitude is strictly larger: on a tie the
// stored best, index 0, wins, so a tie is no improvement.
std::tuple<at::Tensor, at::Tensor> new_best(py::handle saved_values) {
  at::Tensor magnitude =
      values_tensor(saved_values, "prev_dendrite_candidate_correlation").detach().abs();
  at::Tensor best = values_tensor(saved_values, "best_score");
  return at::max(at::stack({best, magnitude}), 0);
}

// Neurons that beat their old score by both margins, relative and absolute.
at::Tensor margins_met(const at::Tensor& new_score, const at::Tensor& old_score) {
  const double relative = setting("lmr_improvement_threshold").cast<double>();
  at::Tensor relative_met = new_score * (1.0 - relative) > old_score;
  const double raw = setting("lmr_improvement_threshold_raw").cast<double>();
  at::Tensor raw_met = (new_score - raw) > old_score;
  return relative_met & raw_met;
}

bool mentions_gpu_timeout(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text.find("timeout") != std::string::npos || text.find("launch") != std::string::npos;
}

// The errors raised in Python as RuntimeError: every c10 error but these.
bool is_runtime_error(const c10::Error& error) {
  return dynamic_cast<const c10::IndexError*>(&error) == nullptr &&
         dynamic_cast<const c10::ValueError*>(&error) == nullptr &&
         dynamic_cast<const c10::TypeError*>(&error) == nullptr;
}

// After a GPU timeout the test is repeated with the final reduction on the CPU.
py::object cpu_checked_beats(const at::Tensor& new_score, const at::Tensor& old_score) {
  print(
      "Warning: GPU timeout detected in dendrite_score_beats_current_best, falling back to "
      "CPU-synchronized check");
  return py::bool_(margins_met(new_score, old_score).cpu().any().item<bool>());
}

// Whether any neuron beat its old score by both margins: a 0-dim bool tensor
// on the scores' device, whose truth the caller tests, or a Python bool after
// a GPU timeout.
py::object dendrite_score_beats_current_best(const at::Tensor& new_score,
                                             const at::Tensor& old_score) {
  try {
    return py::cast(margins_met(new_score, old_score).any());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError) ||
        !mentions_gpu_timeout(py::str(error.value()).cast<std::string>())) {
      throw;
    }
  } catch (const c10::Error& error) {
    if (!is_runtime_error(error) || !mentions_gpu_timeout(error.what_without_backtrace())) {
      throw;
    }
  }
  return cpu_checked_beats(new_score, old_score);
}

// "Score from P to B for <layer> with initialized I", for the neuron whose
// best score moved most (the first such neuron in flattened order).
void print_improvement(py::handle saved_values, const at::Tensor& best, const at::Tensor& previous,
                       const at::Tensor& initialized) {
  const int64_t k = (best - previous).abs().flatten().argmax().item<int64_t>();
  py::str sixteen("{:.16f}");
  print("Score from " + sixteen.format(previous.flatten()[k].item<double>()).cast<std::string>() +
        " to " + sixteen.format(best.flatten()[k].item<double>()).cast<std::string>() + " for " +
        py::str(saved_values.attr("layer_name")).cast<std::string>() + " with initialized " +
        std::to_string(static_cast<int64_t>(initialized.item<double>())));
}

// Raises the best score, and accepts an improvement when it beats the best at
// the last acceptance by both margins, or while no batch has been averaged.
void check_new_best_score(py::handle saved_values) {
  at::NoGradGuard no_grad;
  auto [new_best_score, best_indices] = new_best(saved_values);
  at::Tensor best = values_tensor(saved_values, "best_score");
  if ((new_best_score > best).any().item<bool>()) {
    values_tensor(saved_values, "nodes_improved_any").add_(best_indices);
  }
  best.copy_(new_best_score);
  at::Tensor previous = values_tensor(saved_values, "previous_best_score");
  at::Tensor initialized = values_tensor(saved_values, "initialized");
  const bool beat_best = py::bool_(dendrite_score_beats_current_best(best, previous));
  if (!beat_best && initialized.item<double>() != 0) {
    return;
  }
  at::Tensor improved = tensor_of(saved_values.attr("best_score_improved_this_epoch")[py::int_(0)],
                                  "best_score_improved_this_epoch[0]");
  if (improved.item<double>() == 0 && setting_flag("verbose")) {
    print_improvement(saved_values, best, previous, initialized);
  }
  improved.fill_(1);
  at::Tensor indexes = values_tensor(saved_values, "indexes_of_best");
  indexes.copy_(best_indices);
  values_tensor(saved_values, "nodes_best_improved_this_epoch").add_(indexes);
  previous.copy_(at::maximum(best, previous));
  at::Tensor best_pearson = values_tensor(saved_values, "best_pearson_correlation");
  best_pearson.copy_(at::maximum(
      best_pearson, values_tensor(saved_values, "prev_dendrite_candidate_pearson").abs()));
}

}  // namespace

void bind_best_score(py::module_& m) {
  m.def("check_new_best_score", &check_new_best_score, py::arg("saved_values"));
  m.def("new_best", &new_best, py::arg("saved_values"));
  m.def("dendrite_score_beats_current_best", &dendrite_score_beats_current_best,
        py::arg("new_score"), py::arg("old_score"));
}

}  // namespace lumoraxt::dendrite_ops
