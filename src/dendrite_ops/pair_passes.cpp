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

// What the two passes give for one neuron.
struct NeuronSums {
  double output = 0, error = 0;           // the sums of output and error
  double product = 0, output_squares = 0, error_squares = 0;  // of the deviations
  bool varies = false;                    // the error takes more than one value, or a NaN
};

// The two passes over one neuron's elements, the second right after the
// first, while the neuron's rows are still in the processor's cache. The
// first takes the sums of output and error and the error's range (a NaN is
// left out of the range and makes the error's sum NaN); the second the sums
// of the products and squares of the deviations from the batch means,
// writing the gradient of the loss, sign * (centre - error): bit for bit
// -sign * (error - centre). `sign` is taken as 0 for an error that does not
// vary. `through_sigmoid`: the output is a sigmoid's, and the gradient is
// written as it reaches the sigmoid's input, times (1 - output) * output in
// the order of torch's own sigmoid backward: bit for bit what that pass over
// the tensors would give, without it.
template <typename T, bool through_sigmoid>
[[gnu::always_inline]] inline NeuronSums neuron_passes(const T* output, const T* error, T* gradient,
                                                       const Layout& layout, int64_t c, T sign,
                                                       T centre, double count) {
  const int64_t stride = layout.neurons * layout.inner;
  const T* first_o = output + c * layout.inner;
  const T* first_e = error + c * layout.inner;
  NeuronSums sums;
  T lo[kLanes], hi[kLanes];
  std::fill_n(lo, kLanes, std::numeric_limits<T>::infinity());
  std::fill_n(hi, kLanes, -std::numeric_limits<T>::infinity());
  for (int64_t n = 0; n < layout.outer; ++n) {
    const T* o = first_o + n * stride;
    const T* e = first_e + n * stride;
    T row_o[kLanes] = {}, row_e[kLanes] = {};
    over_lanes(layout.inner, [&](int64_t i, int64_t j) {
      row_o[j] += o[i];
      row_e[j] += e[i];
      lo[j] = e[i] < lo[j] ? e[i] : lo[j];
      hi[j] = e[i] > hi[j] ? e[i] : hi[j];
    });
    for (int64_t j = 0; j < kLanes; ++j) {
      sums.output += row_o[j];
      sums.error += row_e[j];
    }
  }
  sums.varies = *std::min_element(lo, lo + kLanes) != *std::max_element(hi, hi + kLanes) ||
                std::isnan(sums.error);
  const T s = sums.varies ? sign : T(0);
  const T mo = static_cast<T>(sums.output / count), me = static_cast<T>(sums.error / count);
  for (int64_t n = 0; n < layout.outer; ++n) {
    const T* o = first_o + n * stride;
    const T* e = first_e + n * stride;
    T* g = gradient + c * layout.inner + n * stride;
    T ab[kLanes] = {}, aa[kLanes] = {}, bb[kLanes] = {};
    over_lanes(layout.inner, [&](int64_t i, int64_t j) {
      const T a = o[i] - mo, b = e[i] - me;
      ab[j] += a * b;
      aa[j] += a * a;
      bb[j] += b * b;
      const T at_output = s * (centre - e[i]);
      g[i] = through_sigmoid ? (at_output * (T(1) - o[i])) * o[i] : at_output;
    });
    for (int64_t j = 0; j < kLanes; ++j) {
      sums.product += ab[j];
      sums.output_squares += aa[j];
      sums.error_squares += bb[j];
    }
  }
  return sums;
}

// The passes for one neuron, compiled twice: for any x86-64 processor, and
// for those with AVX2, which run them in twice as few instructions. Each lane
// adds in the same order either way (no fused multiply-add), so both give
// the same numbers.
template <typename T>
using NeuronPasses = NeuronSums (*)(const T*, const T*, T*, const Layout&, int64_t, T, T, double);

template <typename T, bool through_sigmoid>
NeuronSums neuron_passes_baseline(const T* output, const T* error, T* gradient, const Layout& layout,
                                  int64_t c, T sign, T centre, double count) {
  return neuron_passes<T, through_sigmoid>(output, error, gradient, layout, c, sign, centre, count);
}

template <typename T, bool through_sigmoid>
[[gnu::target("avx2")]] NeuronSums neuron_passes_avx2(const T* output, const T* error, T* gradient,
                                                      const Layout& layout, int64_t c, T sign,
                                                      T centre, double count) {
  return neuron_passes<T, through_sigmoid>(output, error, gradient, layout, c, sign, centre, count);
}

template <typename T>
NeuronPasses<T> neuron_passes_for(bool through_sigmoid) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (through_sigmoid) {
    return avx2 ? &neuron_passes_avx2<T, true> : &neuron_passes_baseline<T, true>;
  }
  return avx2 ? &neuron_passes_avx2<T, false> : &neuron_passes_baseline<T, false>;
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

template <typename T>
TwoPassPair run_two_passes(const at::Tensor& output, const at::Tensor& error, const Layout& layout,
                           const at::Tensor& running_sign, const at::Tensor& centre,
                           at::IntArrayRef view, const ScoreForm& form, bool through_sigmoid) {
  const int64_t neurons = layout.neurons;
  const double count = static_cast<double>(layout.outer * layout.inner);
  std::vector<NeuronSums> sums(neurons);
  TwoPassPair pair;
  pair.gradient = at::empty_like(error);
  const T* o = output.data_ptr<T>();
  const T* e = error.data_ptr<T>();
  T* g = pair.gradient.data_ptr<T>();
  const T* sign = running_sign.data_ptr<T>();
  const T* centres = centre.data_ptr<T>();
  const NeuronPasses<T> passes = neuron_passes_for<T>(through_sigmoid);
  at::parallel_for(0, neurons, 1, [&](int64_t begin, int64_t end) {
    for (int64_t c = begin; c < end; ++c) {
      sums[c] = passes(o, e, g, layout, c, sign[c], centres[c], count);
    }
  });
  pair.through_sigmoid = through_sigmoid;

  auto gathered = [&](double NeuronSums::*field, double divisor) {
    at::Tensor values = per_neuron(neurons);
    double* data = values.data_ptr<double>();
    for (int64_t c = 0; c < neurons; ++c) {
      data[c] = sums[c].*field / divisor;
    }
    return values.to(error.scalar_type());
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

}  // namespace

std::optional<TwoPassPair> two_pass_pair(const at::Tensor& output, const at::Tensor& error,
                                         at::IntArrayRef math, at::IntArrayRef view,
                                         py::handle values, const ScoreForm& form,
                                         bool through_sigmoid) {
  std::optional<Layout> layout = two_pass_layout(output, error, math);
  if (!layout || !form.running || !form.storing) {
    return std::nullopt;
  }
  const at::ScalarType type = error.scalar_type();
  std::optional<at::Tensor> correlation =
      neuron_values(values, "prev_dendrite_candidate_correlation", layout->neurons, type);
  std::optional<at::Tensor> centre =
      neuron_values(values, "parents_average_d_vector", layout->neurons, type);
  if (!correlation || !centre) {
    return std::nullopt;
  }
  at::NoGradGuard no_grad;
  const at::Tensor output_values = output.detach();
  const at::Tensor running_sign = at::sign(*correlation);
  return type == at::kFloat
             ? run_two_passes<float>(output_values, error, *layout, running_sign, *centre, view, form,
                                     through_sigmoid)
             : run_two_passes<double>(output_values, error, *layout, running_sign, *centre, view, form,
                                      through_sigmoid);
}

}  // namespace lumoraxt::dendrite_ops
