// The step-time work on a large pair in two passes over its tensors. A
// convolution's output and error reduced per channel over the batch and the
// positions make torch's reductions walk them a dozen times (means, centred
// copies, their product, squares, minimum and maximum, the gradient, the
// error's sum), each time through memory; here the first pass takes the sums
// and the range of every channel, the second the sums of the deviations'
// products and squares while it writes the gradient. The sums are taken in
// double precision, so the statistics agree with torch's up to its rounding;
// the gradient is bit for bit the same.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ATen/Parallel.h>

#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// Independent partial sums per row, so that the compiler can keep them in
// vector registers without reordering any one sum.
constexpr int64_t kLanes = 16;
// Smaller pairs, and rows shorter than kLanes (a dense layer's), go through
// torch's reductions: there the cost is per call, not per element.
constexpr int64_t kSmallestPair = 1 << 14;

// A pair laid out as [outer, neurons, inner], contiguous: the neuron
// dimension `dim` and every other dimension reduced.
struct Layout {
  int64_t outer = 1, neurons = 1, inner = 1;
};

std::optional<Layout> two_pass_layout(const at::Tensor& output, const at::Tensor& error,
                                      at::IntArrayRef math) {
  const at::ScalarType type = error.scalar_type();
  if (!error.is_cpu() || (type != at::kFloat && type != at::kDouble) || output.scalar_type() != type ||
      !output.is_cpu() || output.sizes() != error.sizes() || !output.is_contiguous() ||
      !error.is_contiguous() || error.numel() < kSmallestPair ||
      static_cast<int64_t>(math.size()) + 1 != error.dim()) {
    return std::nullopt;
  }
  int64_t dim = 0;  // the one dimension `math` leaves out
  for (int64_t reduced : math) {
    if (reduced != dim) {
      break;
    }
    ++dim;
  }
  for (size_t k = dim; k < math.size(); ++k) {
    if (math[k] != static_cast<int64_t>(k) + 1) {
      return std::nullopt;
    }
  }
  Layout layout;
  for (int64_t d = 0; d < error.dim(); ++d) {
    (d < dim ? layout.outer : d == dim ? layout.neurons : layout.inner) *= error.size(d);
  }
  if (layout.inner < kLanes) {
    return std::nullopt;
  }
  return layout;
}

// Calls body(i, j) for every element i of a row of `length`, j being its
// lane: whole groups of kLanes first, so that the compiler can vectorize them.
template <typename Body>
[[gnu::always_inline]] inline void over_lanes(int64_t length, Body body) {
  int64_t i = 0;
  for (; i + kLanes <= length; i += kLanes) {
    for (int64_t j = 0; j < kLanes; ++j) {
      body(i + j, j);
    }
  }
  for (int64_t j = 0; i < length; ++i, ++j) {
    body(i, j);
  }
}

// What the two passes give for one neuron of one candidate's pair.
struct NeuronSums {
  double output = 0, error = 0;           // the sums of output and error
  double product = 0, output_squares = 0, error_squares = 0;  // of the deviations
  bool varies = false;                    // the error takes more than one value, or a NaN
};

// What the passes over one neuron read and write: the candidates' outputs
// and gradients, sharing one error.
template <typename T>
struct PassTensors {
  const Layout* layout;
  const T* error;
  std::vector<const T*> outputs;
  std::vector<T*> gradients;
  std::vector<const T*> signs, centres;  // per candidate, per neuron
  std::vector<bool> through_sigmoid;     // per candidate
  double count;
  std::vector<NeuronSums>* sums;         // candidate k, neuron c at k * neurons + c
};

// The first pass over the error's elements of neuron c: its sum and its
// range (a NaN is left out of the range and makes the sum NaN).
template <typename T>
[[gnu::always_inline]] inline void error_pass(const T* error, const Layout& layout, int64_t c,
                                              NeuronSums& sums) {
  const int64_t stride = layout.neurons * layout.inner;
  T lo[kLanes], hi[kLanes];
  std::fill_n(lo, kLanes, std::numeric_limits<T>::infinity());
  std::fill_n(hi, kLanes, -std::numeric_limits<T>::infinity());
  for (int64_t n = 0; n < layout.outer; ++n) {
    const T* e = error + c * layout.inner + n * stride;
    T row[kLanes] = {};
    over_lanes(layout.inner, [&](int64_t i, int64_t j) {
      row[j] += e[i];
      lo[j] = e[i] < lo[j] ? e[i] : lo[j];
      hi[j] = e[i] > hi[j] ? e[i] : hi[j];
    });
    for (int64_t j = 0; j < kLanes; ++j) {
      sums.error += row[j];
    }
  }
  sums.varies = *std::min_element(lo, lo + kLanes) != *std::max_element(hi, hi + kLanes) ||
                std::isnan(sums.error);
}

// The first pass over an output's elements of neuron c: their sum.
template <typename T>
[[gnu::always_inline]] inline double output_pass(const T* output, const Layout& layout, int64_t c) {
  const int64_t stride = layout.neurons * layout.inner;
  double sum = 0;
  for (int64_t n = 0; n < layout.outer; ++n) {
    const T* o = output + c * layout.inner + n * stride;
    T row[kLanes] = {};
    over_lanes(layout.inner, [&](int64_t i, int64_t j) { row[j] += o[i]; });
    for (int64_t j = 0; j < kLanes; ++j) {
      sum += row[j];
    }
  }
  return sum;
}

// The second pass over neuron c, right after the first, while its rows are
// still in the processor's cache: the sums of the products and squares of
// the deviations from the batch means (the error's squares only when
// `error_squares`: they are the same for every candidate), writing the
// gradient of the loss, sign * (centre - error): bit for bit
// -sign * (error - centre). `through_sigmoid`: the output is a sigmoid's,
// and the gradient is written as it reaches the sigmoid's input, times
// (1 - output) * output in the order of torch's own sigmoid backward: bit
// for bit what that pass over the tensors would give, without it.
template <typename T, bool through_sigmoid, bool error_squares>
[[gnu::always_inline]] inline void deviation_pass(const T* output, const T* error, T* gradient,
                                                  const Layout& layout, int64_t c, T sign,
                                                  T centre, T mo, T me, NeuronSums& sums) {
  const int64_t stride = layout.neurons * layout.inner;
  for (int64_t n = 0; n < layout.outer; ++n) {
    const int64_t row_start = c * layout.inner + n * stride;
    const T* o = output + row_start;
    const T* e = error + row_start;
    T* g = gradient + row_start;
    T ab[kLanes] = {}, aa[kLanes] = {}, bb[kLanes] = {};
    over_lanes(layout.inner, [&](int64_t i, int64_t j) {
      const T a = o[i] - mo, b = e[i] - me;
      ab[j] += a * b;
      aa[j] += a * a;
      if (error_squares) {
        bb[j] += b * b;
      }
      const T at_output = sign * (centre - e[i]);
      g[i] = through_sigmoid ? (at_output * (T(1) - o[i])) * o[i] : at_output;
    });
    for (int64_t j = 0; j < kLanes; ++j) {
      sums.product += ab[j];
      sums.output_squares += aa[j];
      if (error_squares) {
        sums.error_squares += bb[j];
      }
    }
  }
}

// The passes over neuron c of every candidate: the error's first pass once,
// then each candidate's two passes, the error's rows staying in the cache.
// `sign` is taken as 0 for an error that does not vary.
template <typename T>
[[gnu::always_inline]] inline void neuron_passes(const PassTensors<T>& t, int64_t c) {
  const Layout& layout = *t.layout;
  NeuronSums error_sums;
  error_pass(t.error, layout, c, error_sums);
  const T me = static_cast<T>(error_sums.error / t.count);
  for (size_t k = 0; k < t.outputs.size(); ++k) {
    NeuronSums& sums = (*t.sums)[k * layout.neurons + c];
    sums = error_sums;
    sums.output = output_pass(t.outputs[k], layout, c);
    const T mo = static_cast<T>(sums.output / t.count);
    const T sign = error_sums.varies ? t.signs[k][c] : T(0);
    const T centre = t.centres[k][c];
    auto pass = [&](auto through_sigmoid, auto error_squares) {
      deviation_pass<T, decltype(through_sigmoid)::value, decltype(error_squares)::value>(
          t.outputs[k], t.error, t.gradients[k], layout, c, sign, centre, mo, me, sums);
    };
    if (t.through_sigmoid[k]) {
      k == 0 ? pass(std::true_type{}, std::true_type{}) : pass(std::true_type{}, std::false_type{});
    } else {
      k == 0 ? pass(std::false_type{}, std::true_type{}) : pass(std::false_type{}, std::false_type{});
    }
  }
  for (size_t k = 1; k < t.outputs.size(); ++k) {
    (*t.sums)[k * layout.neurons + c].error_squares = (*t.sums)[c].error_squares;
  }
}

// The passes over the neurons from `begin` to `end`, compiled twice: for any
// x86-64 processor, and for those with AVX2, which run them in half the
// instructions. Each lane adds in the same order either way (no fused
// multiply-add), so both give the same numbers.
template <typename T>
void neurons_baseline(const PassTensors<T>& t, int64_t begin, int64_t end) {
  for (int64_t c = begin; c < end; ++c) {
    neuron_passes(t, c);
  }
}

template <typename T>
[[gnu::target("avx2")]] void neurons_avx2(const PassTensors<T>& t, int64_t begin, int64_t end) {
  for (int64_t c = begin; c < end; ++c) {
    neuron_passes(t, c);
  }
}

template <typename T>
void run_neuron_passes(const PassTensors<T>& t, int64_t neurons) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  at::parallel_for(0, neurons, 1, [&](int64_t begin, int64_t end) {
    avx2 ? neurons_avx2(t, begin, end) : neurons_baseline(t, begin, end);
  });
}

at::Tensor per_neuron(int64_t neurons) {
  return at::empty({neurons}, at::TensorOptions().dtype(at::kDouble));
}

// A per-neuron statistic of the values object as `neurons` contiguous
// values; nothing when it holds another number of them or another type than
// the pair (torch's arithmetic would then promote).
std::optional<at::Tensor> neuron_values(py::handle values, const char* name, int64_t neurons,
                                        at::ScalarType type) {
  at::Tensor statistic = values_tensor(values, name);
  if (statistic.numel() != neurons || !statistic.is_cpu() || statistic.scalar_type() != type) {
    return std::nullopt;
  }
  return statistic.reshape({neurons}).contiguous();
}

// The pair's moments, spread, error sum and gradient from its sums.
TwoPassPair gathered_pair(const NeuronSums* sums, int64_t neurons, const Layout& layout,
                          at::Tensor gradient, at::ScalarType type, at::IntArrayRef view,
                          const ScoreForm& form) {
  const double count = static_cast<double>(layout.outer * layout.inner);
  TwoPassPair pair;
  pair.gradient = std::move(gradient);
  auto gathered = [&](double NeuronSums::*field, double divisor) {
    at::Tensor values = per_neuron(neurons);
    double* data = values.data_ptr<double>();
    for (int64_t c = 0; c < neurons; ++c) {
      data[c] = sums[c].*field / divisor;
    }
    return values.to(type);
  };
  at::Tensor varies = at::empty({neurons}, at::TensorOptions().dtype(at::kBool));
  for (int64_t c = 0; c < neurons; ++c) {
    varies.data_ptr<bool>()[c] = sums[c].varies;
  }
  if (!varies.all().item<bool>()) {
    pair.spread.kind = varies.any().item<bool>() ? Spread::some : Spread::none;
    pair.spread.varies = varies;
  }
  Moments& moments = pair.moments;
  moments.count = layout.outer * layout.inner;
  moments.output_mean = gathered(&NeuronSums::output, count).view(view);
  moments.error_mean = gathered(&NeuronSums::error, count).view(view);
  moments.product_mean = gathered(&NeuronSums::product, count);
  moments.reduced = form.by_mean ? moments.product_mean : gathered(&NeuronSums::product, 1.0);
  moments.error_variance = gathered(&NeuronSums::error_squares, count);
  moments.output_variance = gathered(&NeuronSums::output_squares, count);
  pair.error_sum = gathered(&NeuronSums::error, 1.0);
  return pair;
}

template <typename T>
std::vector<TwoPassPair> run_two_passes(const std::vector<at::Tensor>& outputs, const at::Tensor& error,
                                        const Layout& layout, const std::vector<at::Tensor>& signs,
                                        const std::vector<at::Tensor>& centres,
                                        const std::vector<bool>& through_sigmoid,
                                        at::IntArrayRef view, const ScoreForm& form) {
  const int64_t neurons = layout.neurons;
  const size_t candidates = outputs.size();
  std::vector<NeuronSums> sums(candidates * neurons);
  std::vector<at::Tensor> gradients;
  PassTensors<T> t;
  t.layout = &layout;
  t.error = error.data_ptr<T>();
  t.through_sigmoid = through_sigmoid;
  t.count = static_cast<double>(layout.outer * layout.inner);
  t.sums = &sums;
  for (size_t k = 0; k < candidates; ++k) {
    gradients.push_back(at::empty_like(error));
    t.outputs.push_back(outputs[k].data_ptr<T>());
    t.gradients.push_back(gradients[k].data_ptr<T>());
    t.signs.push_back(signs[k].data_ptr<T>());
    t.centres.push_back(centres[k].data_ptr<T>());
  }
  run_neuron_passes(t, neurons);
  std::vector<TwoPassPair> pairs;
  for (size_t k = 0; k < candidates; ++k) {
    pairs.push_back(gathered_pair(sums.data() + k * neurons, neurons, layout, std::move(gradients[k]),
                                  error.scalar_type(), view, form));
    pairs.back().through_sigmoid = through_sigmoid[k];
  }
  return pairs;
}

}  // namespace

std::optional<std::vector<TwoPassPair>> two_pass_pairs(const std::vector<at::Tensor>& outputs,
                                                       const at::Tensor& error, at::IntArrayRef math,
                                                       at::IntArrayRef view,
                                                       const std::vector<py::handle>& values,
                                                       const ScoreForm& form,
                                                       const std::vector<bool>& through_sigmoid) {
  if (!form.running || !form.storing) {
    return std::nullopt;
  }
  std::optional<Layout> layout;
  const at::ScalarType type = error.scalar_type();
  std::vector<at::Tensor> output_values, signs, centres;
  for (size_t k = 0; k < outputs.size(); ++k) {
    layout = two_pass_layout(outputs[k], error, math);
    if (!layout) {
      return std::nullopt;
    }
    std::optional<at::Tensor> correlation =
        neuron_values(values[k], "prev_dendrite_candidate_correlation", layout->neurons, type);
    std::optional<at::Tensor> centre =
        neuron_values(values[k], "parents_average_d_vector", layout->neurons, type);
    if (!correlation || !centre) {
      return std::nullopt;
    }
    at::NoGradGuard no_grad;
    output_values.push_back(outputs[k].detach());
    signs.push_back(at::sign(*correlation));
    centres.push_back(*centre);
  }
  if (!layout) {
    return std::nullopt;
  }
  at::NoGradGuard no_grad;
  return type == at::kFloat ? run_two_passes<float>(output_values, error, *layout, signs, centres,
                                                    through_sigmoid, view, form)
                            : run_two_passes<double>(output_values, error, *layout, signs, centres,
                                                     through_sigmoid, view, form);
}

}  // namespace lumoraxt::dendrite_ops
