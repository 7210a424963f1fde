// A candidate's score: per neuron, the covariance of the candidate's output
// with the error that reached the neuron, over one batch; alongside it the
// batch's Pearson correlation of the same two tensors.
#include <tuple>

#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

at::Tensor values_tensor(py::handle values, const char* name) {
  return tensor_of(values.attr(name), name);
}

std::vector<int64_t> int_list(py::handle sequence, const char* what) {
  try {
    return sequence.cast<std::vector<int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string(what) + " must be a list of ints, got " +
                         py::repr(sequence).cast<std::string>());
  }
}

at::Tensor neuron_mean(const at::Tensor& t, at::IntArrayRef dims, bool keepdim) {
  return dims.empty() ? t : at::mean(t, dims, keepdim);
}

at::Tensor neuron_sum(const at::Tensor& t, at::IntArrayRef dims) {
  return dims.empty() ? t : at::sum(t, dims);
}

// One pass: a sum is finite only when every element is, and it takes a
// third of the time of the minimum and maximum; those are asked only when the
// sum is not finite, which finite elements can also give by overflowing. The
// minimum and maximum are NaN when any element is NaN, and infinite when any
// element is infinite.
bool all_finite(const at::Tensor& t) {
  if (t.numel() == 0 || !at::isFloatingType(t.scalar_type())) {
    return true;
  }
  if (std::isfinite(t.sum().item<double>())) {
    return true;
  }
  if (half_on_cpu(t)) {
    return at::isfinite(t).all().item<bool>();
  }
  auto [low, high] = at::aminmax(t);
  return std::isfinite(low.item<double>()) && std::isfinite(high.item<double>());
}

namespace {

// Population variance per neuron of values already centred on their batch
// means (squared in place: the caller's temporary). Reductions of sums are
// far faster than ATen's deviation kernel over non-contiguous dimensions.
at::Tensor variance_of(at::Tensor& centred, at::IntArrayRef dims) {
  return neuron_mean(centred.square_(), dims);
}

// The standard deviation of a variance (taken over by the root), floored so
// that dividing by it is safe.
at::Tensor deviation(at::Tensor variance) {
  if (half_on_cpu(variance)) {
    return variance.to(at::kFloat).sqrt_().clamp_min_(1e-08).to(at::kHalf);
  }
  return variance.sqrt_().clamp_min_(1e-08);
}

// The error's root-mean-square deviation from the running centre, per
// neuron: its deviation about the batch mean combined with the distance of
// that mean from the centre. Centred on the running average, the covariance
// is divided by the error's spread about that same centre: divided by the
// spread about the batch mean alone, a batch whose error hardly varies but
// lies away from its running average (a small last batch) would score
// without bound, where this way the score stays within the output's spread.
at::Tensor deviation_about_centre(const at::Tensor& std_parent, const at::Tensor& shift) {
  if (half_on_cpu(std_parent)) {
    return deviation_about_centre(std_parent.to(at::kFloat), shift.to(at::kFloat)).to(at::kHalf);
  }
  return shift.square().addcmul_(std_parent, std_parent).sqrt_().clamp_min_(1e-08);
}

// Number of elements reduced per neuron.
int64_t reduced_count(const at::Tensor& t, at::IntArrayRef dims) {
  int64_t count = 1;
  for (int64_t dim : dims) {
    count *= t.size(dim);
  }
  return count;
}

void report_non_finite(py::handle values) {
  // Infinities get the same words: either way the layer's score is unusable.
  print("Covariance contains NaN values.");
  if (!values.is_none()) {  // without a values object the layer is unknown
    py::object layer = values.attr("layer_name");
    print(format1("For layer: %s", layer));
    print("Try not adding dendrites here with GLM.pc.append_module_ids_to_track(['" +
          py::str(layer).cast<std::string>() + "'])");
  }
  debugger_stop("non-finite covariance");
}

}  // namespace

Moments batch_moments(const at::Tensor& dendrite_outs, const at::Tensor& neuron_error,
                      at::IntArrayRef math, const ScoreForm& form) {
  // Centred on the batch means: the batch form's centring, and always the
  // Pearson correlation's and the deviations'. Large temporaries are kept
  // few and reused in place, since fresh memory for a large tensor costs
  // more than the arithmetic on it.
  Moments moments;
  moments.count = reduced_count(neuron_error, math);
  moments.output_mean = neuron_mean(dendrite_outs, math, /*keepdim=*/true);
  moments.error_mean = neuron_mean(neuron_error, math, /*keepdim=*/true);
  at::Tensor centred_out = dendrite_outs - moments.output_mean;
  at::Tensor centred_err = neuron_error - moments.error_mean;
  at::Tensor product = centred_out * centred_err;
  moments.reduced = form.by_mean ? neuron_mean(product, math) : neuron_sum(product, math);
  if (form.storing) {
    moments.product_mean = form.by_mean ? moments.reduced : neuron_mean(product, math);
  }
  if (form.storing || form.normalized) {
    moments.error_variance = variance_of(centred_err, math);
  }
  if (form.storing) {
    moments.output_variance = variance_of(centred_out, math);
  }
  if (!math.empty()) {  // with nothing reduced, the covariance may be the product itself
    moments.spent = std::move(product);
  }
  return moments;
}

ScoreForm score_form(py::handle values) {
  ScoreForm form;
  form.by_mean = setting_flag("correlations_by_mean");
  form.running = setting_flag("running_average_xt");
  form.normalized = setting_flag("normalized_covariance");
  form.storing = !values.is_none();
  if (form.running && !form.storing) {
    throw py::type_error(
        "get_current_covariance needs values, the candidate's values object, while the setting "
        "running_average_xt is on: the covariance is centred on the running averages kept there");
  }
  return form;
}

Score score_of(Moments moments, at::IntArrayRef view, py::handle values, const ScoreForm& form) {
  at::NoGradGuard no_grad;
  Score score;
  score.output_mean = moments.output_mean;
  const at::Tensor& reduced = moments.reduced;
  at::Tensor covariance = reduced;
  at::Tensor err_shift;  // per neuron: the batch's mean error less the running centre
  if (form.running) {
    // Centred on the running averages instead, every product gains the
    // per-neuron shift (mean_out - centre_out) * (mean_err - centre_err),
    // while the cross terms vanish since batch-centred values sum to zero.
    at::Tensor err_centre = values_tensor(values, "parents_average_d_vector").view(view);
    at::Tensor out_centre = values_tensor(values, "prev_dendrite_candidate_average").view(view);
    err_shift = moments.error_mean - err_centre;
    at::Tensor shift = (moments.output_mean - out_centre) * err_shift;
    if (!form.by_mean) {
      shift.mul_(moments.count);
    }
    covariance = reduced + shift.view_as(reduced);
  }

  at::Tensor std_parent;
  if (form.storing || form.normalized) {
    std_parent = deviation(std::move(moments.error_variance));
  }
  if (form.storing) {
    score.pearson = moments.product_mean / (std_parent * deviation(std::move(moments.output_variance)));
  }
  if (form.normalized) {
    // Only the error's deviation divides: the score keeps the output's scale.
    covariance = covariance / (form.running ? deviation_about_centre(std_parent, err_shift.view_as(std_parent))
                                            : std_parent);
  }
  score.covariance = covariance;
  score.finite = all_finite(covariance);
  score.spent = std::move(moments.spent);
  return score;
}

Score score_pair(const at::Tensor& dendrite_outs, const at::Tensor& neuron_error,
                 at::IntArrayRef math, at::IntArrayRef view, py::handle values) {
  // The inputs are only read, never written, so no copy is needed; with
  // recording off no result carries their autograd history.
  at::NoGradGuard no_grad;
  const ScoreForm form = score_form(values);
  return score_of(batch_moments(dendrite_outs, neuron_error, math, form), view, values, form);
}

void settle_score(const Score& score, py::handle values) {
  if (!values.is_none()) {
    values.attr("current_batch_pearson") = score.pearson;
  }
  if (!score.finite) {
    report_non_finite(values);
  }
}

Spread error_spread(const at::Tensor& neuron_error, at::IntArrayRef math) {
  Spread spread;
  if (reduced_count(neuron_error, math) <= 1) {
    spread.kind = Spread::none;  // one sample per neuron
    return spread;
  }
  at::NoGradGuard no_grad;
  // Exact comparison: the deviation of equal values, taken about their
  // rounded mean, need not be exactly zero.
  const at::Tensor error = half_on_cpu(neuron_error) ? neuron_error.to(at::kFloat) : neuron_error;
  // Two reductions: ATen's aminmax over a dimension is several times slower
  // than amin and amax together.
  at::Tensor varies = at::amax(error, math).ne(at::amin(error, math));
  if (varies.all().item<bool>()) {
    return spread;
  }
  if (varies.any().item<bool>()) {
    spread.kind = Spread::some;
    spread.varies = varies;
  } else {
    spread.kind = Spread::none;
  }
  return spread;
}

Score current_covariance(const at::Tensor& dendrite_outs, const at::Tensor& neuron_error,
                         at::IntArrayRef math, at::IntArrayRef view, py::handle values) {
  Score score = score_pair(dendrite_outs, neuron_error, math, view, values);
  settle_score(score, values);
  return score;
}

namespace {

at::Tensor get_current_covariance(const at::Tensor& dendrite_outs,
                                  const at::Tensor& new_neuron_error, py::handle math_tuple,
                                  py::handle view_tuple, py::handle values) {
  return current_covariance(dendrite_outs, new_neuron_error, int_list(math_tuple, "math_tuple"),
                            int_list(view_tuple, "view_tuple"), values)
      .covariance;
}

// Diagnostic dump of one scoring step; stops at the first tensor holding a NaN.
void print_correlation_values(py::handle values, py::handle dendrite_outs, py::handle covariance,
                              py::handle loss, py::handle new_neuron_error) {
  print("Correlation Values:");
  lumoraxt::print("Last Dendrite Outs:", dendrite_outs);
  lumoraxt::print("New Neuron Error:", new_neuron_error);
  lumoraxt::print("Current Correlations:", covariance);
  lumoraxt::print("Loss:", loss);
  print("Initialized:", values.attr("initialized"));
  const std::pair<py::handle, const char*> checked[] = {{dendrite_outs, "dendrite_outs"},
                                                        {covariance, "covariance"},
                                                        {loss, "loss"},
                                                        {new_neuron_error, "new_neuron_error"}};
  for (const auto& [object, name] : checked) {
    if (at::isnan(tensor_of(object, name)).any().item<bool>()) {
      print("got a nan in correlation function");
      debugger_stop("NaN in correlation values");
      return;
    }
  }
}

}  // namespace

void bind_covariance(py::module_& m) {
  m.def("get_current_covariance", &get_current_covariance, py::arg("dendrite_outs"),
        py::arg("new_neuron_error"), py::arg("math_tuple"), py::arg("view_tuple"),
        py::arg("values") = py::none());
  m.def("print_correlation_values", &print_correlation_values, py::arg("values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"),
        py::arg("new_neuron_error"));
}

}  // namespace lumoraxt::dendrite_ops
