// lumoraxt.train_monitor: the optimizer hooks that drive each training step,
// filtering of an optimizer's parameter groups by role, the per-epoch score
// histories and the tests that decide improvement and the end of a p phase.
// Each concept lives in its own file and binds its own functions.
#pragma once

#include "common/host.h"

namespace lumoraxt::train_monitor {

// The host's global tracker `GLM.lmr_tracker`, looked up at every call.
py::object global_tracker();

// `self.<name>` of a module-level function of this module, looked up at the
// moment of use so that a function replaced on the module takes effect.
py::object module_function(const char* name);

// Python's `a <op> b` (op is Py_LT, Py_GE, ...) and `a - b`; errors raised by
// Python propagate.
bool compare(py::handle a, py::handle b, int op);
py::object subtract(py::handle a, py::handle b);

// `format(value, spec)` in Python, e.g. ".6f" or "f"; NaN and infinities are
// written as Python writes them.
std::string formatted(double value, const char* spec);

// A number written as `%d` writes it: the decimal integer of `int(value)`
// (one-element tensors included).
std::string decimal(py::handle value);

// At a p epoch's end, whether the epoch counts toward ending the phase: not
// when no candidate trained on any batch (said in one line, and the epoch is
// left out of the patience count). Pairs stacked that no optimizer step used
// raise a RuntimeError naming the fix. Asked again in the same epoch, gives
// the same answer. True in n mode (epoch_pairs.cpp).
bool p_epoch_counts(py::handle tracker);

// Notes that a step across processes trained the candidates of every rank,
// which then all count the epoch (epoch_pairs.cpp).
void note_trained_across_ranks(py::handle tracker);

// The optimizers set up while `tracker` was the global tracker, a
// weakref.WeakSet, or None before the first (optimizer_hooks.cpp).
py::object set_up_optimizers(py::handle tracker);

// Whether an optimizer set up for `mode` while `tracker` was the global
// tracker still exists (optimizer_hooks.cpp).
bool set_up_for(py::handle tracker, py::handle mode);

// One p-mode step of the candidates across processes (across_ranks.cpp):
// made before the step's training, it notes each candidate's statistics;
// `combine` then averages the gradients of the optimizer's candidates over
// the ranks and makes the statistics the same on every rank, in one
// collective call that every rank makes at every p-mode step. It returns
// whether any rank trained; when none did, every rank's gradients and
// statistics stay as they were. Its buffers are kept on the tracker and
// reused by the next steps.
class StepAcrossRanks {
 public:
  StepAcrossRanks(py::handle optimizer, py::handle tracker);
  bool combine(bool trained_here);

 private:
  py::object tracker_;
  std::vector<at::Tensor> parameters_;  // the candidates' parameters
  std::vector<py::object> candidates_;  // their values objects
  std::vector<int64_t> statistics_sizes_;  // how many numbers each one's statistics hold
  at::Tensor before_;  // every candidate's statistics before the step, flattened
};

// Across processes, raises a RuntimeError naming the layers of `tracker`
// whose parameters differ between the ranks, and the fix; one collective
// call (across_ranks.cpp).
void require_identical_replicas(py::handle tracker);

// Replaces the number `module.<sum>` and the int `module.<count>` by their
// sums over the ranks.
void sum_across_ranks(py::handle module, const char* sum, const char* count);

void bind_optimizer_hooks(py::module_& m);
void bind_param_filter(py::module_& m);
void bind_improvement(py::module_& m);
void bind_score_history(py::module_& m);
void bind_phase_switch(py::module_& m);
void bind_membership(py::module_& m);

}  // namespace lumoraxt::train_monitor
