// Cascade-correlation training at optimizer-step time: every stacked pair of
// candidate output and neuron error becomes a loss whose backward pass drives
// the output to covary with the error; the pair then feeds the candidate's
// statistics. At zero_grad time stale stacked entries are trimmed.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <torch/csrc/autograd/autograd.h>
#include <torch/csrc/autograd/engine.h>
#include <torch/csrc/autograd/functions/accumulate_grad.h>

#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// Whether `into` can take `error - average_error` in place of a new tensor.
bool takes_difference(const at::Tensor& into, const at::Tensor& error, const at::Tensor& average_error) {
  return into.defined() && into.sizes() == error.sizes() && into.device() == error.device() &&
         into.scalar_type() == at::result_type(error, average_error);
}

// Gradient of the summed loss with respect to each output element:
// -sign(cov) * (error - average_error), one pass over the error and one over
// the result (an addcmul over per-neuron factors takes three times longer
// here). Since the sign is -1, 0 or 1, this is exact. Neurons that `spread`
// leaves out get a sign of 0, hence no gradient, without another pass over
// the batch. The result goes into `into` (a spent temporary of the error's
// shape) when it fits, so that no new memory is taken for it.
at::Tensor loss_gradient(const at::Tensor& current_cov, const at::Tensor& error,
                         const at::Tensor& average_error, const Spread& spread,
                         at::Tensor into = at::Tensor()) {
  at::Tensor sign = at::sign(current_cov);
  if (spread.kind == Spread::none) {
    sign.zero_();
  } else if (spread.kind == Spread::some) {
    sign.masked_fill_(spread.varies.logical_not().view(sign.sizes()), 0);
  }
  at::Tensor difference = takes_difference(into, error, average_error)
                              ? at::sub_out(into, error, average_error)
                              : at::sub(error, average_error);
  return difference.mul_(sign.neg_());
}

// ((-output) * sign(cov)) * (error - average_error), element-wise, written as
// the output times its gradient: every element equals the literal product.
at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error,
                           const at::Tensor& average_error, const at::Tensor& output) {
  return output * loss_gradient(current_cov, error, average_error, Spread{});
}

// The oldest stacked pair of a values object and the gradient of its loss.
struct PairLoss {
  at::Tensor error;     // the stacked neuron error, detached
  at::Tensor output;    // the stacked candidate output, still on its forward graph
  at::Tensor gradient;  // d(summed loss) / d(output), free of history
  // Set when `gradient` is taken further, to the input of the sigmoid that
  // made the output: it enters the graph there.
  std::optional<torch::autograd::Edge> sigmoid_input;
  Spread spread;        // which neurons' errors varied over the batch
  py::object math_tuple, view_tuple, full_mult;
  std::vector<int64_t> math, view;
  // The pair's score, when it was asked for or the loss was built from it:
  // the statistics update reuses it instead of scoring the pair again.
  std::optional<Score> score;
  at::Tensor error_sum;  // per neuron, when it came with the score
};

// The oldest stacked pair of a values object with its triple, not scored.
PairLoss oldest_pair(py::handle values) {
  at::NoGradGuard no_grad;
  py::object device = values.attr("device");
  check_dendrite_outs(values, device);
  py::object error_entry = values.attr("current_parent_d")[device][py::int_(0)];
  py::object output_entry = values.attr("dendrite_outs")[device][py::int_(0)];
  PairLoss pair;
  pair.error = tensor_of(error_entry, "current_parent_d entry").detach();
  pair.output = tensor_of(output_entry, "dendrite_outs entry");
  // The stacked error has the shape the triple is taken from.
  py::sequence triple = get_tuples_and_mult(error_entry, values);
  pair.math_tuple = triple[0];
  pair.view_tuple = triple[1];
  pair.full_mult = triple[2];
  pair.math = int_list(pair.math_tuple, "math_tuple");
  pair.view = int_list(pair.view_tuple, "view_tuple");
  return pair;
}

// Scores the pairs of `values` (one values object each) in the two passes
// when they share their error and all fit them; false, changing nothing,
// otherwise.
bool score_in_two_passes(std::vector<PairLoss>& pairs, const std::vector<py::handle>& values,
                         const ScoreForm& form) {
  std::vector<at::Tensor> outputs;
  std::vector<std::optional<torch::autograd::Edge>> sigmoid_inputs;
  std::vector<bool> through_sigmoid;
  const at::Tensor& error = pairs[0].error;
  for (const PairLoss& pair : pairs) {
    if (pair.error.data_ptr() != error.data_ptr() || pair.error.sizes() != error.sizes() ||
        pair.error.strides() != error.strides() || pair.error.dtype() != error.dtype()) {
      return false;  // errors of their own (accumulated over several backward passes)
    }
    outputs.push_back(pair.output);
    sigmoid_inputs.push_back(sigmoid_input(pair.output));
    through_sigmoid.push_back(sigmoid_inputs.back().has_value());
  }
  std::optional<std::vector<TwoPassPair>> passes = two_pass_pairs(
      outputs, error, pairs[0].math, pairs[0].view, values, form, through_sigmoid);
  if (!passes) {
    return false;
  }
  for (size_t k = 0; k < pairs.size(); ++k) {
    PairLoss& pair = pairs[k];
    TwoPassPair& scored = (*passes)[k];
    pair.spread = std::move(scored.spread);
    pair.gradient = std::move(scored.gradient);
    if (scored.through_sigmoid) {
      pair.sigmoid_input = std::move(sigmoid_inputs[k]);
    }
    pair.error_sum = std::move(scored.error_sum);
    pair.score = score_of(std::move(scored.moments), pair.view, values[k], form);
  }
  return true;
}

// The oldest pair, scored first when `scored` (the gradient then takes the
// memory of the score's spent temporary).
PairLoss oldest_pair_loss(py::handle values, bool scored) {
  std::vector<PairLoss> pairs;
  pairs.push_back(oldest_pair(values));
  PairLoss& pair = pairs[0];
  at::NoGradGuard no_grad;
  const std::vector<int64_t>& view = pair.view;
  const ScoreForm form = score_form(values);
  if (scored && score_in_two_passes(pairs, {values}, form)) {
    return std::move(pair);
  }
  pair.spread = error_spread(pair.error, pair.math);
  const bool running = form.running;
  at::Tensor spent;
  if (scored || !running) {
    pair.score = score_of(batch_moments(pair.output, pair.error, pair.math, form), view, values, form);
    spent = std::exchange(pair.score->spent, at::Tensor());
  }
  if (running) {
    // Centred on the running averages, weighted by the running covariance.
    pair.gradient =
        loss_gradient(values_tensor(values, "prev_dendrite_candidate_correlation").view(view),
                      pair.error, values_tensor(values, "parents_average_d_vector").view(view),
                      pair.spread, spent);
  } else {
    // Centred on the batch's own means, weighted by its own covariance.
    at::Tensor average_error = neuron_mean(pair.error, pair.math, /*keepdim=*/true);
    pair.gradient = loss_gradient(pair.score->covariance.view(view), pair.error,
                                  average_error.view(view), pair.spread, spent);
  }
  return std::move(pair);
}

// Sets the covariance and Pearson correlation of the neurons whose error did
// not vary over the batch to zero: blown up by the deviation's floor, they
// could be infinite. Their gradient is already zero (loss_gradient).
void leave_out_neurons_without_spread(Score& score, const Spread& spread) {
  at::NoGradGuard no_grad;
  const bool none = spread.kind == Spread::none;
  auto left_out = [&](const at::Tensor& t) {
    return none ? at::zeros_like(t) : t.masked_fill(spread.varies.logical_not().view(t.sizes()), 0);
  };
  score.covariance = left_out(score.covariance);
  if (score.pearson.defined()) {
    score.pearson = left_out(score.pearson);
  }
  score.finite = all_finite(score.covariance);
}

// Summed loss of the oldest pair and its update record (error, output and
// element-wise loss as copies free of history, the values object, and the
// triple), for callers that replace the default work on a pair.
py::tuple get_cc_loss(py::handle values) {
  PairLoss pair = oldest_pair_loss(values, /*scored=*/false);
  if (pair.score) {
    if (pair.spread.kind != Spread::every) {
      leave_out_neurons_without_spread(*pair.score, pair.spread);
    }
    settle_score(*pair.score, values);
  }
  at::Tensor elementwise, summed;
  {
    at::AutoGradMode recording(true);
    elementwise = pair.output * pair.gradient;
    summed = elementwise.sum();
  }
  at::NoGradGuard no_grad;
  py::tuple update_data =
      py::make_tuple(pair.error.clone(), pair.output.detach().clone(), elementwise.detach().clone(),
                     values, pair.math_tuple, pair.full_mult, pair.view_tuple);
  return py::make_tuple(summed, update_data);
}

// The leaf tensors whose gradients a backward pass from `output` would
// accumulate, and whether hooks are attached after any accumulation.
struct Leaves {
  std::vector<at::Tensor> tensors;
  bool hooked_after_accumulation = false;
};

Leaves leaves_behind(const at::Tensor& output) {
  using torch::autograd::Node;
  Leaves leaves;
  std::vector<const Node*> seen;  // a candidate's graph is small
  std::vector<Node*> waiting{output.grad_fn().get()};
  while (!waiting.empty()) {
    Node* node = waiting.back();
    waiting.pop_back();
    if (node == nullptr || std::find(seen.begin(), seen.end(), node) != seen.end()) {
      continue;
    }
    seen.push_back(node);
    if (auto* accumulation = dynamic_cast<torch::autograd::AccumulateGrad*>(node)) {
      leaves.tensors.push_back(accumulation->variable);
      leaves.hooked_after_accumulation |= !accumulation->post_hooks().empty();
      continue;
    }
    for (const torch::autograd::Edge& edge : node->next_edges()) {
      waiting.push_back(edge.function.get());
    }
  }
  return leaves;
}

// Runs the backward pass of `gradient` entering the graph at `root`: into
// the leaves' gradients, or, given `leaves`, returned for them.
std::vector<at::Tensor> run_backward(const torch::autograd::Edge& root, const at::Tensor& gradient,
                                     const std::vector<at::Tensor>& leaves = {}) {
  torch::autograd::edge_list outputs;
  for (const at::Tensor& leaf : leaves) {
    outputs.emplace_back(torch::autograd::impl::try_get_grad_accumulator(leaf), 0);
  }
  // Without the GIL, so that Python hooks on the graph can run from any
  // thread of the autograd engine.
  py::gil_scoped_release no_gil;
  return torch::autograd::Engine::get_default_engine().execute(
      {root}, {gradient}, /*keep_graph=*/false, /*create_graph=*/false,
      /*accumulate_grad=*/leaves.empty(), outputs);
}

// Back-propagates `gradient` from `output` (or, given `sigmoid_input`, from
// the input of the sigmoid that made it) into every leaf behind it: what the
// summed loss's backward pass does, without building the loss. Hooks
// attached after a leaf's accumulation are DistributedDataParallel's: it
// would count this step-time pass as a second backward pass of the batch
// (the step itself combines the candidates' gradients over the ranks). With
// such hooks the gradients are taken and then accumulated as autograd
// accumulates them (the leaf's own hooks first), without running them.
void backward(const at::Tensor& output, const at::Tensor& gradient,
              const std::optional<torch::autograd::Edge>& sigmoid_input) {
  using torch::autograd::AccumulateGrad;
  try {
    if (!output.requires_grad()) {
      py::gil_scoped_release no_gil;
      output.backward(gradient);  // raises torch's own error
      return;
    }
    const Leaves leaves = leaves_behind(output);
    const torch::autograd::Edge root =
        sigmoid_input ? *sigmoid_input : torch::autograd::impl::gradient_edge(output);
    if (!leaves.hooked_after_accumulation) {
      run_backward(root, gradient);
      return;
    }
    std::vector<at::Tensor> gradients = run_backward(root, gradient, leaves.tensors);
    at::NoGradGuard no_grad;
    for (size_t k = 0; k < leaves.tensors.size(); ++k) {
      if (!gradients[k].defined()) {
        continue;
      }
      const at::Tensor& leaf = leaves.tensors[k];
      at::Tensor new_gradient = AccumulateGrad::callHooks(leaf, std::move(gradients[k]));
      AccumulateGrad::accumulateGrad(leaf, leaf.mutable_grad(), new_gradient, 1,
                                     [&leaf](at::Tensor&& sum) { leaf.mutable_grad() = std::move(sum); });
    }
  } catch (python_error& error) {  // raised by a Python hook: re-raise it as is
    error.restore();
    throw py::error_already_set();
  }
}

// What the work on one pair did.
enum class PairOutcome {
  trained,
  non_finite,        // nothing: a NaN or inf in the pair
  neurons_left_out,  // trained, if at all, only the neurons whose error varied
};

// The default work on a pair: back-propagate its loss into the candidate,
// then fold the pair into the candidate's statistics. The loss of each pair
// is thus built from the statistics as they stood before that pair. A pair
// holding a NaN or inf does neither: it would make the candidate's weights
// and every running statistic non-finite for the rest of the phase. Neither
// does a neuron whose error did not vary over the batch.
PairOutcome train_on_oldest_pair(py::handle values, std::optional<PairLoss> scored) {
  // Scored before the backward pass, which changes neither tensor of the
  // pair. A NaN or inf in either shows in the covariance, so the elements
  // are looked at only when the covariance is not finite.
  if (!scored) {
    scored = oldest_pair_loss(values, /*scored=*/true);
  }
  PairLoss& pair = *scored;
  if (!pair.score->finite && !(all_finite(pair.error) && all_finite(pair.output))) {
    return PairOutcome::non_finite;
  }
  const Spread& spread = pair.spread;
  if (spread.kind == Spread::none) {
    return PairOutcome::neurons_left_out;
  }
  if (spread.kind == Spread::some) {
    leave_out_neurons_without_spread(*pair.score, spread);
  }
  const Score& score = *pair.score;
  settle_score(score, values);
  backward(pair.output, pair.gradient, pair.sigmoid_input);
  at::NoGradGuard no_grad;
  update_running_averages(pair.error, score.output_mean, values, pair.math_tuple, pair.full_mult,
                          score.covariance, spread, pair.error_sum);
  return spread.kind == Spread::every ? PairOutcome::trained : PairOutcome::neurons_left_out;
}

// An empty batch stacks a pair with no elements to reduce per neuron: its
// means would be NaN, so it gives no gradient and no statistics.
bool is_empty_error(py::handle error) {
  return tensor_of(error, "current_parent_d entry").numel() == 0;
}

void report_non_finite_batches(py::handle values, size_t batches) {
  print("Skipping " + std::to_string(batches) + " candidate training batch(es) of layer " +
        py::str(values.attr("layer_name")).cast<std::string>() +
        ": NaN or inf in the neuron error or a candidate output");
}

// Set on a values object once the neurons left out of its layer were noted.
const char* const kNoSpreadNoted = "_xt_no_spread_noted";

// Said once per p phase: neurons without spread can come with every batch.
void note_neurons_without_spread(py::handle values) {
  if (py::hasattr(values, kNoSpreadNoted)) {
    return;
  }
  values.attr(kNoSpreadNoted) = true;
  print("Layer " + py::str(values.attr("layer_name")).cast<std::string>() +
        ": a neuron whose error has the same value on every sample of a batch (a batch of one "
        "row, or no gradient at all) trains no candidate and changes no statistic with that "
        "batch; said once per phase");
}

// A replacement of the default work gets only pairs free of NaN and inf in
// which some neuron's error varies over the batch.
PairOutcome run_loss_hook(py::handle work, py::handle values, py::handle error_entry,
                          py::handle output_entry) {
  const at::Tensor error = tensor_of(error_entry, "current_parent_d entry");
  if (!all_finite(error) || !all_finite(tensor_of(output_entry, "dendrite_outs entry"))) {
    return PairOutcome::non_finite;
  }
  py::object math_tuple = py::sequence(get_tuples_and_mult(error_entry, values))[0];
  if (error_spread(error, int_list(math_tuple, "math_tuple")).kind == Spread::none) {
    return PairOutcome::neurons_left_out;
  }
  work(values);
  return PairOutcome::trained;
}

void calculate_and_backwards_dendrite_loss(py::handle values) {
  if (is_empty_error(values.attr("current_parent_d")[values.attr("device")][py::int_(0)])) {
    return;
  }
  switch (train_on_oldest_pair(values, std::nullopt)) {
    case PairOutcome::non_finite:
      report_non_finite_batches(values, 1);
      break;
    case PairOutcome::neurons_left_out:
      note_neurons_without_spread(values);
      break;
    case PairOutcome::trained:
      break;
  }
}

// The values objects of a dendrite module; a module without any is a host
// error.
py::object candidate_values(py::handle dendrite_module) {
  py::object candidates = dendrite_module.attr("dendrite_values");
  if (py::len(candidates) == 0) {
    throw py::index_error(
        format1("dendrite module %s has no values objects", py::repr(dendrite_module)));
  }
  return candidates;
}

// Drops the tagged outputs of every slot that wait for an error (see
// drop_waiting_outputs); returns how many were dropped.
size_t drop_waiting_outputs_in_every_slot(py::handle values, bool keep_live) {
  py::sequence error_slots = values.attr("current_parent_d");
  py::sequence output_slots = values.attr("dendrite_outs");
  size_t dropped = 0;
  for (size_t d = 0; d < py::len(output_slots); ++d) {
    py::object outputs = output_slots[d];
    if (py::len(outputs) != 0) {
      dropped += drop_waiting_outputs(error_slots[d], outputs, keep_live);
    }
  }
  return dropped;
}

// What the work on one values object's pairs left out, and how many pairs
// it took off the stacks.
struct LeftOut {
  size_t non_finite_pairs = 0;
  bool neurons_without_spread = false;
  size_t pairs_taken = 0;
};

// Runs `work` (None: the default work) on every stacked pair of one values
// object, oldest first, removing the pair after each call; `scored` is the
// oldest pair, when it was scored already. Pairs that cannot train are
// removed without any work. Tagged outputs still waiting for an error then
// go: their forward pass was not back-propagated before the step.
LeftOut train_on_stacked_pairs(py::handle values, py::handle work, std::optional<PairLoss> scored) {
  const bool extra_verbose = setting_flag("extra_verbose");
  if (extra_verbose) {
    print(format1("calling apply xt grads for %s", values.attr("layer_name")));
  }
  py::object device = py::getattr(values, "device", py::none());
  if (device.is_none()) {
    print(format1("skipping xt batch for %s", values.attr("layer_name")));
    drop_waiting_outputs_in_every_slot(values, /*keep_live=*/false);
    return {};
  }
  py::object errors = values.attr("current_parent_d")[device];
  py::object outputs = values.attr("dendrite_outs")[device];
  if (extra_verbose) {
    print("with " + std::to_string(py::len(errors)) + "/" + std::to_string(py::len(outputs)) +
          " tensors");
  }
  LeftOut left_out;
  while (py::len(errors) != 0 && py::len(outputs) != 0) {
    py::object error = errors[py::int_(0)];
    if (!is_empty_error(error)) {
      const PairOutcome outcome =
          work.is_none() ? train_on_oldest_pair(values, std::exchange(scored, std::nullopt))
                         : run_loss_hook(work, values, error, outputs[py::int_(0)]);
      left_out.non_finite_pairs += outcome == PairOutcome::non_finite;
      left_out.neurons_without_spread |= outcome == PairOutcome::neurons_left_out;
    }
    if (setting_flag("extra_verbose")) {
      print(format1("%s applied grads and clearing first tensor", values.attr("layer_name")));
      print("with " + std::to_string(py::len(errors)) + " tensors");
    }
    if (PySequence_DelItem(errors.ptr(), 0) != 0 || PySequence_DelItem(outputs.ptr(), 0) != 0) {
      throw py::error_already_set();
    }
    ++left_out.pairs_taken;
  }
  drop_waiting_outputs_in_every_slot(values, /*keep_live=*/false);
  return left_out;
}

// The oldest pairs of a layer's candidates, scored together when they share
// the neuron's error and fit the two passes, which then read the error once
// for all of them; nothing otherwise.
std::vector<std::optional<PairLoss>> scored_together(py::handle candidates) {
  std::vector<py::handle> values;
  std::vector<PairLoss> pairs;
  for (py::handle candidate : candidates) {
    py::object device = py::getattr(candidate, "device", py::none());
    if (device.is_none() || py::len(candidate.attr("current_parent_d")[device]) == 0 ||
        py::len(candidate.attr("dendrite_outs")[device]) == 0 ||
        is_empty_error(candidate.attr("current_parent_d")[device][py::int_(0)])) {
      return {};
    }
    values.push_back(candidate);
    pairs.push_back(oldest_pair(candidate));
  }
  if (pairs.size() < 2 || !score_in_two_passes(pairs, values, score_form(values[0]))) {
    return {};
  }
  return {std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end())};
}

// Trains every candidate of a dendrite module on its own stacked pairs. A
// batch with a NaN or inf is reported once for the layer, however many
// candidates it reached; so are neurons left out.
void apply_xt_grads(py::handle self) {
  py::object candidates = candidate_values(self);
  // Chosen once: a hook set meanwhile takes effect at the next call.
  py::object hook = this_module().attr("dendrite_loss_fn");
  py::object first = candidates[py::int_(0)];
  std::vector<std::optional<PairLoss>> scored;
  if (hook.is_none()) {
    scored = scored_together(candidates);
  }
  LeftOut left_out;
  size_t first_pairs_taken = 0;
  size_t index = 0;
  for (py::handle values : candidates) {
    const LeftOut candidate = train_on_stacked_pairs(
        values, hook, index < scored.size() ? std::move(scored[index]) : std::nullopt);
    ++index;
    if (values.is(first)) {
      first_pairs_taken = candidate.pairs_taken;
    }
    left_out.non_finite_pairs = std::max(left_out.non_finite_pairs, candidate.non_finite_pairs);
    left_out.neurons_without_spread |= candidate.neurons_without_spread;
    left_out.pairs_taken += candidate.pairs_taken;
  }
  if (left_out.pairs_taken != 0) {
    note_pairs_used(first, first_pairs_taken);
  }
  if (left_out.non_finite_pairs != 0) {
    report_non_finite_batches(first, left_out.non_finite_pairs);
  }
  if (left_out.neurons_without_spread) {
    note_neurons_without_spread(first);
  }
}

// Whether any output of a slot is tagged with its forward pass.
bool holds_tagged(py::handle outputs) {
  for (py::handle output : outputs) {
    if (output_tag(output) != OutputTag::untagged) {
      return true;
    }
  }
  return false;
}

// Drops entries left on one values object's stacks since earlier batches.
// Tagged outputs pair with their own errors: the pairs (accumulated but never
// stepped) go, and so do outputs whose forward pass ended without a backward
// pass, while outputs of live passes stay for the backward pass that follows.
// Untagged outputs pair first in, first out: equal counts are discarded
// together; with more outputs than errors the newest output stays for the
// backward pass that follows; with more errors nothing is dropped until the
// next step.
void trim_stacks(py::handle values) {
  py::object device = py::getattr(values, "device", py::none());
  if (device.is_none()) {
    drop_waiting_outputs_in_every_slot(values, /*keep_live=*/true);
    return;
  }
  if (setting_flag("extra_verbose")) {
    print("clearing out values in zero_grad");
  }
  py::object errors = values.attr("current_parent_d")[device];
  py::object outputs = values.attr("dendrite_outs")[device];
  std::string cleared;  // one "1" per dropped error, then one "2" per dropped output
  const size_t error_count = py::len(errors);
  if (holds_tagged(outputs)) {
    const size_t pairs = std::min(error_count, py::len(outputs));
    cleared.append(error_count, '1');
    errors.attr("clear")();
    if (PySequence_DelSlice(outputs.ptr(), 0, static_cast<Py_ssize_t>(pairs)) != 0) {
      throw py::error_already_set();
    }
    cleared.append(pairs, '2');
  } else if (error_count != 0) {
    if (error_count == py::len(outputs)) {
      cleared.append(error_count, '1');
      errors.attr("clear")();
      cleared.append(py::len(outputs), '2');
      outputs.attr("clear")();
    }
    if (py::len(errors) < py::len(outputs)) {
      cleared.append(py::len(errors), '1');
      errors.attr("clear")();
      cleared.append(py::len(outputs) - 1, '2');
      py::object newest = outputs[py::int_(-1)];
      outputs.attr("clear")();
      outputs.attr("append")(newest);
      if (setting_flag("verbose")) {
        print(format1("%s retaining::dendrite_outs", values.attr("layer_name")));
      }
    }
  }
  cleared.append(drop_waiting_outputs_in_every_slot(values, /*keep_live=*/true), '2');
  if (setting_flag("verbose")) {
    print(py::str(values.attr("layer_name")).cast<std::string>() + " cleared:: " + cleared);
    print("dendrite_outs and current_parent_d lenghts are now: " +
          std::to_string(py::len(outputs)) + "/" + std::to_string(py::len(errors)));
  }
}

// Trims the stacks of every candidate of a dendrite module. Live candidates
// learn from the loss itself: releasing their pairs here is using them;
// other pairs that go here were never used.
void apply_xt_zero(py::handle self) {
  py::object candidates = candidate_values(self);
  py::object first = candidates[py::int_(0)];
  const size_t held = pairs_held(first);
  const bool live = setting_flag("learn_dendrites_live");
  if (held != 0 && live) {
    note_pairs_used(first, held);
  }
  for (py::handle values : candidates) {
    trim_stacks(values);
  }
  if (!live && pairs_held(first) < held) {
    note_pairs_released(first);
  }
}

}  // namespace

void forget_note_on_neurons_without_spread(py::handle values) {
  if (py::hasattr(values, kNoSpreadNoted) &&
      PyObject_DelAttrString(values.ptr(), kNoSpreadNoted) != 0) {
    throw py::error_already_set();
  }
}

void bind_cc_training(py::module_& m) {
  m.def("covariance_loss", &covariance_loss, py::arg("current_cov"), py::arg("error"),
        py::arg("average_error"), py::arg("output"));
  m.def("get_cc_loss", &get_cc_loss, py::arg("dendrite_values"));
  m.def("calculate_and_backwards_dendrite_loss", &calculate_and_backwards_dendrite_loss,
        py::arg("values"));
  m.def("apply_xt_grads", &apply_xt_grads, py::arg("self"));
  m.def("apply_xt_zero", &apply_xt_zero, py::arg("self"));
}

}  // namespace lumoraxt::dendrite_ops
