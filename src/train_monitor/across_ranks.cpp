// Candidate training across processes (see common/distributed.h). Each rank
// trains the candidates on the pairs of its own batches; after every p-mode
// step the ranks combine what they did in one collective call, made whether
// or not a rank had pairs to train on, so that the ranks' calls match:
// - the candidates' gradients are averaged over the ranks, a rank without
//   pairs adding zeros, as DistributedDataParallel averages the network's;
// - each candidate's statistics, which make its scores, pick the best
//   candidates and end the phase, become the same on every rank: the values
//   they had before the step plus the ranks' changes, each rank weighed by
//   the batches it folded in. A statistic that no rank changed stays exactly
//   as it was.
// With the same gradients and statistics, the epoch-end tests of every rank
// take the same decisions without a collective call of their own. What the
// add-on cannot keep alike is what DistributedDataParallel trains or
// broadcasts: at every epoch's end one collective call checks that every
// rank's wrapped layers hold the same parameters.
#include "common/distributed.h"
#include "train_monitor/train_monitor.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include <ATen/Parallel.h>

namespace lumoraxt::train_monitor {

namespace {

// What the step-time training changes when it folds a batch into a
// candidate's statistics (its running averages, and in their first phase the
// best scores it holds at zero).
const char* const kFoldedStatistics[] = {
    "normal_pass_average_d", "parents_average_d_vector", "prev_dendrite_candidate_average",
    "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson", "best_score",
    "previous_best_score", "best_pearson_correlation", "running_scalar", "initialized"};

// The statistics of every candidate, in order.
std::vector<at::Tensor> statistics_of(const std::vector<py::object>& candidates) {
  std::vector<at::Tensor> statistics;
  for (const py::object& values : candidates) {
    for (const char* name : kFoldedStatistics) {
      statistics.push_back(tensor_of(values.attr(name), name));
    }
  }
  return statistics;
}

int64_t count(const std::vector<at::Tensor>& tensors) {
  int64_t total = 0;
  for (const at::Tensor& tensor : tensors) {
    total += tensor.numel();
  }
  return total;
}

// A flat buffer of `size` numbers of `options`, kept on the tracker under
// `name` for the steps that follow: fresh memory of a network's gradients'
// size would take page faults at every step.
at::Tensor reused_buffer(py::handle tracker, const char* name, int64_t size,
                         const at::TensorOptions& options) {
  py::object held = getattr_or_none(tracker, py::str(name));
  if (THPVariable_Check(held.ptr())) {
    const at::Tensor& buffer = THPVariable_Unpack(held.ptr());
    if (buffer.numel() >= size && buffer.scalar_type() == options.dtype().toScalarType() &&
        buffer.device() == options.device()) {
      return buffer.narrow(0, 0, size);
    }
  }
  at::Tensor buffer = at::empty({size}, options);
  tracker.attr(name) = py::cast(buffer);
  return buffer;
}

// Copies the tensors, flattened, one after another into `flat`.
void copy_into(const at::Tensor& flat, const std::vector<at::Tensor>& tensors) {
  int64_t offset = 0;
  for (const at::Tensor& tensor : tensors) {
    flat.narrow(0, offset, tensor.numel()).view(tensor.sizes()).copy_(tensor);
    offset += tensor.numel();
  }
}

// Copies consecutive pieces of `flat` into the tensors.
void copy_from(const at::Tensor& flat, const std::vector<at::Tensor>& tensors) {
  int64_t offset = 0;
  for (const at::Tensor& tensor : tensors) {
    tensor.copy_(flat.narrow(0, offset, tensor.numel()).view(tensor.sizes()));
    offset += tensor.numel();
  }
}

// The type the ranks sum in. Gradients are averaged in their own precision,
// as DistributedDataParallel averages the network's; the flags and batch
// counts are small integers, exact in single precision; a statistic's
// change moves it by a fraction of itself per batch, so its weighted mean
// over the ranks, rounded to the statistic's precision once more, is as
// exact as the statistic. Double precision only where the tensors hold it.
at::ScalarType summing_type(const std::vector<at::Tensor>& parameters,
                            const std::vector<at::Tensor>& statistics) {
  at::ScalarType type = at::kFloat;
  for (const auto* tensors : {&parameters, &statistics}) {
    for (const at::Tensor& tensor : *tensors) {
      type = at::promote_types(type, tensor.scalar_type());
    }
  }
  return type;
}

}  // namespace

StepAcrossRanks::StepAcrossRanks(py::handle optimizer, py::handle tracker)
    : tracker_(py::reinterpret_borrow<py::object>(tracker)) {
  std::unordered_set<PyObject*> seen;
  for (py::handle group : optimizer.attr("param_groups")) {
    for (py::handle parameter : group[py::str("params")]) {
      if (has_role(parameter, "candidate") && seen.insert(parameter.ptr()).second) {
        parameters_.push_back(tensor_of(parameter, "parameter"));
      }
    }
  }
  for (py::handle neuron_module : tracker.attr("neuron_module_vector")) {
    for (py::handle values : neuron_module.attr("dendrite_module").attr("dendrite_values")) {
      values.attr(kBatchesFolded) = 0;
      candidates_.push_back(py::reinterpret_borrow<py::object>(values));
    }
  }
  const std::vector<at::Tensor> statistics = statistics_of(candidates_);
  const size_t per_candidate = std::size(kFoldedStatistics);
  for (size_t c = 0; c < candidates_.size(); ++c) {
    statistics_sizes_.push_back(count({statistics.begin() + c * per_candidate,
                                       statistics.begin() + (c + 1) * per_candidate}));
  }
  const at::Device device = statistics.empty() ? at::Device(at::kCPU) : statistics[0].device();
  const at::TensorOptions options =
      at::TensorOptions().dtype(summing_type(parameters_, statistics)).device(device);
  before_ = reused_buffer(tracker, "_xt_statistics_before_step", count(statistics), options);
  at::NoGradGuard no_grad;
  copy_into(before_, statistics);
}

bool StepAcrossRanks::combine(bool trained_here) {
  at::NoGradGuard no_grad;
  const auto candidate_count = static_cast<int64_t>(candidates_.size());
  const auto parameter_count = static_cast<int64_t>(parameters_.size());
  const int64_t gradient_size = count(parameters_);
  const int64_t statistics_size = before_.numel();
  const int64_t tail_size = parameter_count + candidate_count + 1;

  // One flat buffer: the gradients; every candidate's statistics' changes,
  // each times the batches the candidate folded in; then, per parameter,
  // whether it has a gradient, per candidate those batches, and whether this
  // rank trained.
  const at::Tensor buffer = reused_buffer(tracker_, "_xt_step_sums",
                                          gradient_size + statistics_size + tail_size, before_.options());
  const at::Tensor gradients = buffer.narrow(0, 0, gradient_size);
  const at::Tensor changes = buffer.narrow(0, gradient_size, statistics_size);
  std::vector<double> tail;
  int64_t offset = 0;
  for (const at::Tensor& parameter : parameters_) {
    const at::Tensor& gradient = parameter.grad();
    const bool counted = trained_here && gradient.defined();
    at::Tensor slot = gradients.narrow(0, offset, parameter.numel()).view(parameter.sizes());
    counted ? slot.copy_(gradient) : slot.zero_();
    tail.push_back(counted ? 1.0 : 0.0);
    offset += parameter.numel();
  }
  const std::vector<at::Tensor> statistics = statistics_of(candidates_);
  copy_into(changes, statistics);
  offset = 0;
  for (int64_t c = 0; c < candidate_count; ++c) {
    const py::object& values = candidates_[c];
    const double folded = values.attr(kBatchesFolded).cast<double>();
    py::delattr(values, kBatchesFolded);
    tail.push_back(folded);
    const at::Tensor now = changes.narrow(0, offset, statistics_sizes_[c]);
    const at::Tensor before = before_.narrow(0, offset, statistics_sizes_[c]);
    // Equal values change nothing, infinite ones included.
    const at::Tensor unchanged = now == before;
    now.sub_(before).masked_fill_(unchanged, 0.0).mul_(folded);
    offset += statistics_sizes_[c];
  }
  tail.push_back(trained_here ? 1.0 : 0.0);
  buffer.narrow(0, gradient_size + statistics_size, tail_size)
      .copy_(at::tensor(tail, at::kDouble));

  all_reduce_sum(buffer);

  const at::Tensor totals =
      buffer.narrow(0, gradient_size + statistics_size, tail_size).to(at::kCPU, at::kDouble);
  const double* has_gradient = totals.data_ptr<double>();
  const double* batches = has_gradient + parameter_count;
  if (batches[candidate_count] == 0) {
    return false;  // no rank trained: each kept its gradients and statistics, which agree
  }
  gradients.div_(world_size());
  offset = 0;
  for (int64_t i = 0; i < parameter_count; ++i) {
    at::Tensor& parameter = parameters_[i];
    const at::Tensor mean = gradients.narrow(0, offset, parameter.numel()).view(parameter.sizes());
    offset += parameter.numel();
    at::Tensor& gradient = parameter.mutable_grad();
    if (has_gradient[i] == 0) {
      gradient = at::Tensor();  // no rank made one
    } else if (gradient.defined() && gradient.sizes() == parameter.sizes() &&
               gradient.scalar_type() == parameter.scalar_type() && gradient.is_contiguous()) {
      gradient.copy_(mean);
    } else {
      gradient = at::empty_like(parameter, at::MemoryFormat::Contiguous).copy_(mean);
    }
  }
  const size_t per_candidate = std::size(kFoldedStatistics);
  offset = 0;
  for (int64_t c = 0; c < candidate_count; ++c) {
    const at::Tensor combined = changes.narrow(0, offset, statistics_sizes_[c]);
    if (batches[c] != 0) {  // else no rank folded a batch into them
      combined.div_(batches[c]).add_(before_.narrow(0, offset, statistics_sizes_[c]));
      copy_from(combined, {statistics.begin() + c * per_candidate,
                           statistics.begin() + (c + 1) * per_candidate});
    }
    offset += statistics_sizes_[c];
  }
  return true;
}

namespace {

// The weight of the word at `position` of a layer: an odd number drawn from
// the position by splitmix64's mixing function.
inline uint64_t word_weight(uint64_t position) {
  uint64_t z = position + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) | 1;
}

// A checksum of a layer's parameters that depends on where each value lies:
// their bytes, in order, read as one sequence of 32-bit words (each
// tensor's last bytes padded to a whole word), each word times the weight of
// its position, summed modulo 2^64. Two swapped elements or candidates, a
// value one unit in the last place up and another one down, or two flipped
// signs all change it, barring a coincidence of one in 2^33 or less; a sum
// of words is exact and independent of the order of summation, so equal
// layers give equal checksums on every rank.
class LayerChecksum {
 public:
  void add(const at::Tensor& tensor) {
    const at::Tensor bytes = tensor.detach().cpu().contiguous().reshape(-1).view(at::kByte);
    const uint8_t* data = bytes.data_ptr<uint8_t>();
    const int64_t words = (bytes.numel() + 3) / 4;
    const int64_t whole = bytes.numel() / 4;
    const uint64_t first = position_;
    std::atomic<uint64_t> total{0};
    at::parallel_for(0, words, kGrain, [&](int64_t begin, int64_t end) {
      uint64_t sum = 0;
      for (int64_t k = begin; k < end; ++k) {
        uint32_t word = 0;
        std::memcpy(&word, data + 4 * k, k < whole ? 4 : bytes.numel() - 4 * k);
        sum += word * word_weight(first + k);
      }
      total += sum;  // modulo 2^64, in any order
    });
    sum_ += total;
    position_ += words;
  }

  int64_t value() const { return static_cast<int64_t>(sum_); }

 private:
  static constexpr int64_t kGrain = 1 << 16;
  uint64_t sum_ = 0;
  uint64_t position_ = 0;
};

}  // namespace

void require_identical_replicas(py::handle tracker) {
  std::vector<int64_t> sums;
  std::vector<std::string> names;
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    LayerChecksum checksum;
    for (py::handle parameter : layer.attr("parameters")()) {
      checksum.add(tensor_of(parameter, "parameter"));
    }
    sums.push_back(checksum.value());
    names.push_back(py::str(layer.attr("name")).cast<std::string>());
  }
  if (sums.empty()) {
    return;
  }
  // The maxima of the checksums and of their complements (which give the
  // minima, where negation could overflow), in one call.
  const at::Tensor mine = at::tensor(sums, at::kLong);
  at::Tensor extremes = at::cat({mine, at::bitwise_not(mine)}).to(collective_device());
  all_reduce_max(extremes);
  extremes = extremes.cpu();
  const auto count = static_cast<int64_t>(sums.size());
  const at::Tensor differs = extremes.narrow(0, 0, count) != at::bitwise_not(extremes.narrow(0, count, count));
  std::string layers;
  for (int64_t l = 0; l < count; ++l) {
    if (differs[l].item<bool>()) {
      layers += (layers.empty() ? "'" : ", '") + names[l] + "'";
    }
  }
  if (layers.empty()) {
    return;
  }
  throw std::runtime_error(
      "epoch " + decimal(tracker.attr("member_vars")["num_epochs_run"]) +
      ": the ranks' replicas differ in the parameters of layer(s) " + layers +
      ". A DistributedDataParallel made before the last mode switch knows neither the candidates "
      "that a switch to p mode draws anew nor the parameters that an installed dendrite adds: it "
      "does not start them alike on every rank and does not average their gradients. Make a new "
      "DistributedDataParallel(model, ...) after every switch, after tracker.set_mode(...) and "
      "after an end_epoch() that returns True. To go on from here, make a new one and set up a "
      "new optimizer (tracker.setup_optimizer(...)): every rank then starts again from rank 0's "
      "parameters and a fresh optimizer state.");
}

void sum_across_ranks(py::handle module, const char* sum, const char* count) {
  const std::vector<double> local = {module.attr(sum).cast<double>(),
                                     module.attr(count).cast<double>()};
  at::Tensor totals = at::tensor(local, at::kDouble).to(collective_device());
  all_reduce_sum(totals);
  totals = totals.cpu();
  module.attr(sum) = totals[0].item<double>();
  module.attr(count) = static_cast<int64_t>(totals[1].item<double>());
}

}  // namespace lumoraxt::train_monitor
