// lumoraxt.dendrite_ops: the learning machinery of candidate dendrites.
// Each concept lives in its own file and binds its own functions; module.cpp
// calls the binders in the module's import order.
#pragma once

#include <optional>

#include <torch/csrc/autograd/edge.h>

#include "common/host.h"

namespace lumoraxt::dendrite_ops {

// The host's modules module, looked up as this module's alias `MLM` at every
// call (this_module() of common/host.h is the dendrite_ops module).
py::object host_modules();

// (math_tuple, view_tuple, full_mult) of a neuron-shaped tensor: the reduced
// dimensions, the per-neuron broadcast view shape and the count of elements
// reduced per neuron (shape_tuples.cpp). The host may cache it, so callers
// treat the lists as read-only.
py::object get_tuples_and_mult(py::handle val, py::handle values);

// Reports a missing stacked output for `device_index` and stops in the
// debugger (error_capture.cpp).
void check_dendrite_outs(py::handle values, py::handle device_index);

// --- Pairing stacked outputs with their own errors (error_capture.cpp) ---
//
// Each p-mode forward pass of a neuron module is represented by a call
// object, registered as a hook on the neuron's output: it lives exactly as
// long as that pass's autograd graph, so while it lives the pass can still be
// back-propagated. The outputs the pass stacked are tagged with a weak
// reference to it, and the hook marks the arriving error with it, so that the
// error joins the output of its own pass. In each slot the first
// len(current_parent_d[d]) outputs are paired with the errors in order; the
// outputs after them wait for their error. Untagged outputs (a host that does
// not route its hook through apply_live_candidate_to_output) pair first in,
// first out.

// Tags the candidate outputs of this forward pass and registers its call
// object as a hook on `returned`, the tensor the host then hooks itself.
void mark_forward_call(py::handle returned, const py::dict& candidate_nonlinear_outs);

enum class OutputTag { untagged, live, dead };
OutputTag output_tag(py::handle output);

// Drops the tagged outputs of one slot that wait for an error: those whose
// forward pass can no longer be back-propagated, and all of them unless
// `keep_live`. Returns how many were dropped.
size_t drop_waiting_outputs(py::handle errors, py::handle outputs, bool keep_live);

// Walks lists, tuples and dicts (exact types) and cuts the gradient of every
// tensor when `killing`; returns (value, device of the last tensor or None).
// Lists and dicts are changed in place, tuples rebuilt (grad_cut.cpp). The
// copies made are appended to `copies` when given.
std::pair<py::object, py::object> killer_recursive(py::handle in_vals, bool killing,
                                                   std::vector<at::Tensor>* copies = nullptr);

// Candidate i's output plus the installed dendrites' outputs `outs`, each
// weighted per neuron by the candidate's cascade weights (candidate_forward.cpp).
py::object add_dendrite_inputs(py::handle dendrite_module, int64_t i, py::object candidate_outs,
                               py::handle outs, py::handle view_tuple, py::handle device);

// The default activation, torch.sigmoid, of a large output that records a
// gradient, with the detached copy the host is given and, when `testing`,
// whether the pre-activation is free of NaN and infinity, all taken block
// by block in one walk over the output (sigmoid_pass.cpp). Nothing for any
// other activation or output, which the activation and a clone serve.
struct ActivatedOutput {
  at::Tensor activated;  // on the autograd graph, as torch.sigmoid's
  at::Tensor copy;       // detached, storage of its own
  bool finite = true;
};
std::optional<ActivatedOutput> sigmoid_with_copy(py::handle activation,
                                                 const at::Tensor& pre_activation, bool testing);

// The edge into the sigmoid that made `output` (torch.sigmoid, or
// sigmoid_with_copy), when the step-time passes can take that sigmoid's
// backward pass themselves: `output` is the sigmoid's own, and nothing hooks
// it (sigmoid_pass.cpp).
std::optional<torch::autograd::Edge> sigmoid_input(const at::Tensor& output);

void bind_registries(py::module_& m);
void bind_grad_cut(py::module_& m);
void bind_candidate_forward(py::module_& m);
void bind_error_capture(py::module_& m);
void bind_shape_tuples(py::module_& m);
void bind_mode_switch(py::module_& m);
void bind_param_roles(py::module_& m);
void bind_cc_training(py::module_& m);
void bind_covariance(py::module_& m);
void bind_running_stats(py::module_& m);
void bind_best_score(py::module_& m);
void bind_epoch_pairs(py::module_& m);

// --- Tensor helpers shared between the files ---

// The tensor attribute `name` of a values object.
at::Tensor values_tensor(py::handle values, const char* name);

// A list of ints from a Python sequence (a shape or a dimension list).
std::vector<int64_t> int_list(py::handle sequence, const char* what);

// Per-neuron reductions over `dims`. An empty list reduces nothing, where
// ATen would reduce every dimension; the result may then be `t` itself, so
// callers never write into it.
at::Tensor neuron_mean(const at::Tensor& t, at::IntArrayRef dims, bool keepdim = false);
at::Tensor neuron_sum(const at::Tensor& t, at::IntArrayRef dims);

// True when no element is NaN or infinite.
bool all_finite(const at::Tensor& t);

// Half precision on the CPU, where this torch lacks several kernels (minimum
// and maximum, square root, clamping, addcmul): such tensors take slower
// paths built from operations it has.
inline bool half_on_cpu(const at::Tensor& t) {
  return t.is_cpu() && t.scalar_type() == at::kHalf;
}

// Per-neuron covariance of a candidate output with a neuron error, free of
// autograd history (covariance.cpp). The batch mean of the output, laid out
// like `view`, comes along whenever it was needed, and the batch Pearson
// correlation whenever a values object is given: always then.
struct Score {
  at::Tensor covariance;
  at::Tensor output_mean;
  at::Tensor pearson;
  bool finite = true;  // no covariance is NaN or infinite
  // A temporary of the pair's shape, spent: its memory can be reused.
  at::Tensor spent;
};
// Scores a pair without changing anything. A NaN or infinity in either
// tensor makes its neuron's covariance non-finite.
Score score_pair(const at::Tensor& dendrite_outs, const at::Tensor& neuron_error,
                 at::IntArrayRef math, at::IntArrayRef view, py::handle values);

// The settings a score is taken with (asked once per score), and whether a
// values object is there to keep it.
struct ScoreForm {
  bool by_mean = true;     // correlations_by_mean
  bool running = true;     // running_average_xt
  bool normalized = true;  // normalized_covariance
  bool storing = true;
};
ScoreForm score_form(py::handle values);

// The per-neuron moments a score is made of: the batch means of output and
// error (laid out like the tensors, reduced dimensions kept), and of the
// products of their deviations from those means the mean, or without
// correlations_by_mean the sum (`reduced`), the mean again for the Pearson
// correlation, and the mean squared deviations (the variances): each only
// when the form needs it.
struct Moments {
  at::Tensor output_mean, error_mean;
  at::Tensor reduced, product_mean;
  at::Tensor error_variance, output_variance;
  int64_t count = 0;  // elements reduced per neuron
  at::Tensor spent;   // a temporary of the pair's shape that is free again
};
// The moments taken over the batch by torch's reductions.
Moments batch_moments(const at::Tensor& dendrite_outs, const at::Tensor& neuron_error,
                      at::IntArrayRef math, const ScoreForm& form);
// The score that `moments` give, centred as the form says.
Score score_of(Moments moments, at::IntArrayRef view, py::handle values, const ScoreForm& form);
// Stores the batch Pearson correlation on `values` as `current_batch_pearson`
// and reports a non-finite covariance.
void settle_score(const Score& score, py::handle values);
// score_pair, then settle_score.
Score current_covariance(const at::Tensor& dendrite_outs, const at::Tensor& neuron_error,
                         at::IntArrayRef math, at::IntArrayRef view, py::handle values);

// Which neurons' errors vary over the samples a batch reduces per neuron
// (the dimensions `math`). An error with the same value on every sample (a
// batch of one row, a neuron that got no gradient) measures nothing: its
// deviation is zero, and centred on the running averages its covariance is
// blown up by the deviation's floor. Such a neuron is left out of the
// candidate's training and statistics for that batch (covariance.cpp).
struct Spread {
  enum Kind { every, some, none } kind = every;
  at::Tensor varies;  // per neuron, reduced shape; set only for `some`
};
// A neuron with a NaN among its errors counts as varying.
Spread error_spread(const at::Tensor& neuron_error, at::IntArrayRef math);

// The step-time work on large pairs of the layout convolutions give (one
// neuron dimension, every other dimension reduced; contiguous CPU tensors
// of single or double precision), done in two passes over their tensors
// (pair_passes.cpp): for each candidate's output, paired with one error and
// with the statistics of `values` (one values object per output), the
// moments of its score taken with the running centring, which neurons'
// errors vary, the error's sum per neuron and the gradient of the loss: with
// `through_sigmoid`, where the output is a sigmoid's output, the gradient at
// that sigmoid's input. Candidates that share their error are scored
// together, reading it once. Nothing when any pair does not fit; torch's
// reductions serve those.
struct TwoPassPair {
  Moments moments;
  Spread spread;
  at::Tensor error_sum;  // per neuron
  at::Tensor gradient;   // d(summed loss) / d(output), or d(...) / d(sigmoid input)
  bool through_sigmoid = false;
};
std::optional<std::vector<TwoPassPair>> two_pass_pairs(const std::vector<at::Tensor>& outputs,
                                                       const at::Tensor& error, at::IntArrayRef math,
                                                       at::IntArrayRef view,
                                                       const std::vector<py::handle>& values,
                                                       const ScoreForm& form,
                                                       const std::vector<bool>& through_sigmoid);

// Folds one batch's neuron error, the per-neuron mean of the candidate
// output and the covariance into the running statistics of `values`
// (running_stats.cpp). An empty batch (`full_mult` 0) changes nothing; with
// `spread` of kind `some` the neurons whose error did not vary keep their
// statistics, and of kind `none` nothing changes. `error_sum`, the error's
// sum per neuron, is taken here when not given.
void update_running_averages(const at::Tensor& neuron_error, const at::Tensor& output_mean,
                             py::handle values, py::handle math_tuple, py::handle full_mult,
                             const at::Tensor& covariance, const Spread& spread,
                             const at::Tensor& error_sum = at::Tensor());

// The step-time training says once per p phase, for the values object that
// names the layer, that neurons whose error did not vary over a batch were
// left out (cc_training.cpp); reinitialize_for_xt, which starts a p phase,
// forgets that it was said.
void forget_note_on_neurons_without_spread(py::handle values);

// The per-epoch record of a layer's pairs, kept on its first values object
// (epoch_pairs.cpp): the backward capture notes a batch's pairs stacked, the
// step-time training (or, with live learning, the release) notes `pairs`
// used, the zero_grad() trimming notes pairs dropped unused, and the start
// of a p phase forgets the record and what the phase showed a step or an
// epoch to hold.
void note_pairs_stacked(py::handle first_values);
void note_pairs_used(py::handle first_values, size_t pairs);
void note_pairs_released(py::handle first_values);
void forget_epoch_pairs(py::handle values);

// The errors waiting on the values object's stack of its last captured
// error, each paired with an output (epoch_pairs.cpp).
size_t pairs_held(py::handle values);

}  // namespace lumoraxt::dendrite_ops
