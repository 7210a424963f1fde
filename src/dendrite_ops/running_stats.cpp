// Running statistics of a candidate: each scored batch is folded into moving
// averages of the neuron error, the candidate output, the covariance score and
// the Pearson correlation. The first batches of a phase weigh equally (a
// cumulative mean) while the best scores are held at zero; after that the
// averages are exponential. Every entry point records no autograd history.
#include "common/distributed.h"
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// Weight of the old value in the exponential averages; the new value gets
// 1 - kFactor as computed in double precision.
constexpr double kFactor = 0.99;

// The per-neuron storage shape every statistic holds.
std::vector<int64_t> storage_shape(py::handle values) {
  at::Tensor shape =
      values_tensor(values, "dendrite_storage_shape").to(at::kCPU, at::kLong).contiguous();
  const int64_t* sizes = shape.data_ptr<int64_t>();
  return {sizes, sizes + shape.numel()};
}

// The neurons a batch updates, laid out in the storage shape: those whose
// error varied over the batch; undefined when every neuron is updated.
at::Tensor updated_neurons(const Spread& spread, at::IntArrayRef shape) {
  return spread.kind == Spread::some ? spread.varies.view(shape) : at::Tensor();
}

// `updated` for the updated neurons, the old `average` for the others.
at::Tensor for_updated_neurons(const at::Tensor& neurons, const at::Tensor& updated,
                               const at::Tensor& average) {
  if (!neurons.defined()) {
    return updated;
  }
  return at::where(neurons, updated, average.to(updated.scalar_type()));
}

// Equal-weight phase: average <- (average * n + batch) / (n + 1) in place,
// with n the number of batches averaged so far. The count is the layer's, so
// a neuron left out of a batch keeps its average as the batch's value.
void update_initial(py::handle values, const at::Tensor& output_mean, const at::Tensor& covariance,
                    at::IntArrayRef shape, double n, const at::Tensor& neurons) {
  auto fold = [&](const char* name, const at::Tensor& batch) {
    at::Tensor update = batch.view(shape);  // fails before the average changes
    at::Tensor average = values_tensor(values, name);
    if (!neurons.defined()) {
      average.mul_(n).add_(update).div_(n + 1.0);
      return;
    }
    average.copy_(for_updated_neurons(neurons, average.mul(n).add_(update).div_(n + 1.0), average));
  };
  fold("prev_dendrite_candidate_average", output_mean);
  fold("prev_dendrite_candidate_correlation", covariance);
  fold("prev_dendrite_candidate_pearson", values_tensor(values, "current_batch_pearson"));
  // Scores of a candidate still settling are not kept; a NaN or infinity
  // left over from earlier work is cleared too.
  for (const char* name : {"best_score", "previous_best_score", "best_pearson_correlation"}) {
    values_tensor(values, name).zero_();
  }
  values_tensor(values, "running_scalar").fill_(1.0);
  values_tensor(values, "initialized").add_(1);
}

// Exponential phase: kFactor * average + batch * (1 - kFactor), in this
// order of operations, so that the rounding is the formula's and an infinite
// average stays infinite. The output average is updated in place; the
// covariance and Pearson averages get new data, so views of their old
// storage stay as they were.
at::Tensor exponential_average(const at::Tensor& average, const at::Tensor& batch) {
  return at::add(at::mul(average, kFactor), at::mul(batch, 1.0 - kFactor));
}

void update_regular(py::handle values, const at::Tensor& output_mean, const at::Tensor& covariance,
                    at::IntArrayRef shape, const at::Tensor& neurons) {
  at::Tensor average = values_tensor(values, "prev_dendrite_candidate_average");
  average.copy_(for_updated_neurons(neurons, exponential_average(average, output_mean.view(shape)),
                                    average));
  auto replace = [&](const char* name, const at::Tensor& batch) {
    at::Tensor average = values_tensor(values, name);
    average.set_data(
        for_updated_neurons(neurons, exponential_average(average, batch.view(shape)), average));
  };
  replace("prev_dendrite_candidate_correlation", covariance);
  replace("prev_dendrite_candidate_pearson", values_tensor(values, "current_batch_pearson"));
}

// A count from Python as the scalar Python arithmetic would use.
at::Scalar python_number(py::handle number) {
  if (PyLong_Check(number.ptr())) {
    return number.cast<int64_t>();
  }
  return number.cast<double>();
}

// normal_pass_average_d <- itself * 0.99 + batch sum * 0.01 / full_mult, the
// batch's mean error per neuron entering with weight 0.01; written only once
// the whole new value exists.
void fold_neuron_error(py::handle values, const at::Tensor& neuron_error, py::handle math_tuple,
                       py::handle full_mult, at::IntArrayRef shape, const Spread& spread,
                       const at::Tensor& error_sum) {
  const at::Tensor sum =
      error_sum.defined() ? error_sum : neuron_sum(neuron_error, int_list(math_tuple, "math_tuple"));
  at::Tensor batch = sum.mul(0.01)
                         .div(python_number(full_mult))
                         .view(shape);
  at::Tensor average = values_tensor(values, "normal_pass_average_d");
  average.copy_(for_updated_neurons(updated_neurons(spread, shape),
                                    at::add(at::mul(average, kFactor), batch), average));
}

// A neuron error that does not fit the statistics means the layer's shape
// description is wrong: explain, stop in the debugger, then end the process.
[[noreturn]] void fail_neuron_error_update(const std::string& message, py::handle values,
                                           const at::Tensor& neuron_error, py::handle math_tuple,
                                           py::handle full_mult) {
  print(message);
  print(format1("Error with type shape in %s", values.attr("layer_name")));
  print(py::cast(neuron_error).attr("shape"));
  print(values.attr("this_node_index"));
  lumoraxt::print(math_tuple);
  lumoraxt::print(full_mult);
  debugger_stop("neuron error update");
  end_process();
}

// Updates the neuron-error average and returns the storage shape.
std::vector<int64_t> update_neuron_error_average(py::handle values, const at::Tensor& neuron_error,
                                                 py::handle math_tuple, py::handle full_mult,
                                                 const Spread& spread, const at::Tensor& error_sum) {
  try {
    std::vector<int64_t> shape = storage_shape(values);
    fold_neuron_error(values, neuron_error, math_tuple, full_mult, shape, spread, error_sum);
    if (setting_flag("dpp_verbose")) {
      print("no error with");
      print(py::cast(neuron_error).attr("shape"));
      print(values.attr("this_node_index"));
      lumoraxt::print(math_tuple);
      lumoraxt::print(full_mult);
    }
    return shape;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;  // KeyboardInterrupt and the like are not failures of the update
    }
    fail_neuron_error_update(py::str(error.value()), values, neuron_error, math_tuple, full_mult);
  } catch (const c10::Error& error) {
    fail_neuron_error_update(error.what_without_backtrace(), values, neuron_error, math_tuple,
                             full_mult);
  } catch (const std::exception& error) {
    fail_neuron_error_update(error.what(), values, neuron_error, math_tuple, full_mult);
  }
}

// The batch's neuron error folded into its average, and for live dendrites
// into the error centre; returns the storage shape.
std::vector<int64_t> fold_error_batch(py::handle values, const at::Tensor& neuron_error,
                                      py::handle math_tuple, py::handle full_mult,
                                      const Spread& spread, const at::Tensor& error_sum) {
  std::vector<int64_t> shape =
      update_neuron_error_average(values, neuron_error, math_tuple, full_mult, spread, error_sum);
  if (setting_flag("learn_dendrites_live")) {
    // Live dendrites centre the error on the average of the normal passes.
    at::Tensor centre = values_tensor(values, "parents_average_d_vector");
    centre.copy_(for_updated_neurons(updated_neurons(spread, shape),
                                     values_tensor(values, "normal_pass_average_d"), centre));
    centre.requires_grad_(false);
  }
  return shape;
}

// Equal weights until `initial_correlation_batches` batches were averaged.
void update_saved_values(py::handle values, const at::Tensor& output_mean,
                         const at::Tensor& covariance, at::IntArrayRef shape,
                         const at::Tensor& neurons) {
  const double n = values_tensor(values, "initialized").item<double>();
  if (n < setting("initial_correlation_batches").cast<double>()) {
    update_initial(values, output_mean, covariance, shape, n, neurons);
  } else {
    update_regular(values, output_mean, covariance, shape, neurons);
  }
}

// Counts the batch for a step across ranks that asked for the count.
void count_folded_batch(py::handle values) {
  if (py::hasattr(values, kBatchesFolded)) {
    values.attr(kBatchesFolded) = py::object(values.attr(kBatchesFolded)) + py::int_(1);
  }
}

at::Tensor output_mean_of(const at::Tensor& dendrite_outs, py::handle math_tuple) {
  return neuron_mean(dendrite_outs, int_list(math_tuple, "math_tuple"));
}

}  // namespace

void update_running_averages(const at::Tensor& neuron_error, const at::Tensor& output_mean,
                             py::handle values, py::handle math_tuple, py::handle full_mult,
                             const at::Tensor& covariance, const Spread& spread,
                             const at::Tensor& error_sum) {
  if (equals_int(full_mult, 0) || spread.kind == Spread::none) {
    return;  // an empty batch, or no neuron error that measures anything
  }
  at::NoGradGuard no_grad;
  const std::vector<int64_t> shape =
      fold_error_batch(values, neuron_error, math_tuple, full_mult, spread, error_sum);
  update_saved_values(values, output_mean, covariance, shape, updated_neurons(spread, shape));
  count_folded_batch(values);
}

void bind_running_stats(py::module_& m) {
  // The batch's per-element loss and error are accepted from callers and not needed.
  m.def(
      "update_running_averages",
      [](const at::Tensor& new_neuron_error, const at::Tensor& dendrite_outs, py::handle loss,
         py::handle values, py::handle math_tuple, py::handle full_mult,
         const at::Tensor& covariance) {
        update_running_averages(new_neuron_error, output_mean_of(dendrite_outs, math_tuple), values,
                                math_tuple, full_mult, covariance,
                                error_spread(new_neuron_error, int_list(math_tuple, "math_tuple")));
      },
      py::arg("new_neuron_error"), py::arg("dendrite_outs"), py::arg("loss"), py::arg("values"),
      py::arg("math_tuple"), py::arg("full_mult"), py::arg("covariance"));
  m.def(
      "update_saved_values_averages_initial",
      [](py::handle saved_values, const at::Tensor& dendrite_outs, const at::Tensor& covariance,
         py::handle loss, py::handle last_parent_d, py::handle math_tuple) {
        at::NoGradGuard no_grad;
        const double n = values_tensor(saved_values, "initialized").item<double>();
        update_initial(saved_values, output_mean_of(dendrite_outs, math_tuple), covariance,
                       storage_shape(saved_values), n, at::Tensor());
      },
      py::arg("saved_values"), py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"),
      py::arg("last_parent_d"), py::arg("math_tuple"));
  m.def(
      "update_saved_values_averages",
      [](py::handle saved_values, const at::Tensor& dendrite_outs, const at::Tensor& covariance,
         py::handle loss, py::handle last_parent_d, py::handle math_tuple) {
        at::NoGradGuard no_grad;
        update_regular(saved_values, output_mean_of(dendrite_outs, math_tuple), covariance,
                       storage_shape(saved_values), at::Tensor());
      },
      py::arg("saved_values"), py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"),
      py::arg("last_parent_d"), py::arg("math_tuple"));
}

}  // namespace lumoraxt::dendrite_ops
