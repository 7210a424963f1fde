/*
 * Runs the layers of a cascade on the same inputs and folds their outputs into one result. The
 * list made by layer_outputs goes through combine, which rewrites it in place, and result then
 * reads its last entry. The neuron processor is split across this path: main_output applies its
 * `pre` before the weighted sums, and result applies its `post` after them.
 */
#include "common/cascade.h"

namespace lumoraxt::cascade {

namespace {

std::string layer_name(Py_ssize_t index) {
  return "layer " + std::to_string(index);
}

// `inputs, keywords = pair`, as a processor's `pre` result is unpacked.
std::pair<py::object, py::object> unpack_inputs(py::handle pair, Py_ssize_t layer_index) {
  // Accepts any iterable, as Python unpacking does; on null the Python error is already set.
  py::tuple parts = py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
  if (!parts) {
    throw py::error_already_set();
  }
  if (parts.size() != 2) {
    throw py::value_error("the processor's pre of " + layer_name(layer_index) +
                          " must return (args, kwargs), got " + std::to_string(parts.size()) +
                          " values");
  }
  if (!PyMapping_Check(parts[1].ptr())) {
    throw py::type_error("the processor's pre of " + layer_name(layer_index) +
                         " must return keyword arguments as a mapping, got " +
                         py::repr(parts[1]).cast<std::string>());
  }
  return {parts[0], parts[1]};
}

at::Tensor output_tensor(py::handle out, Py_ssize_t layer_index) {
  if (!THPVariable_Check(out.ptr())) {
    throw py::type_error("the output of " + layer_name(layer_index) +
                         " must be a tensor to be combined, got " + type_name(out));
  }
  return THPVariable_Unpack(out.ptr());
}

at::Tensor weight_row(const at::Tensor& weights, int64_t entry, int64_t row, Py_ssize_t layer_index,
                      const std::string& owner) {
  if (weights.dim() != 3 || entry >= weights.size(0) || row >= weights.size(1)) {
    throw py::index_error(owner + ": " + layer_name(layer_index) + " reads row " + std::to_string(row) +
                          " of entry " + std::to_string(entry) + " of cascade weights of shape " +
                          c10::str(weights.sizes()));
  }
  // The first select drops the entry dimension, so dimension 0 of the second is the row: shape (2,
  // 3, 8) with entry 1 and row 2 gives 8 values.
  return weights.select(0, entry).select(0, row);
}

}  // namespace

py::object dendrite_output(py::handle layer, py::handle processor, py::handle args,
                           py::handle kwargs, Py_ssize_t layer_index) {
  if (processor.is_none()) {
    return call_unpacked(layer, args, kwargs);
  }
  auto [inputs, keywords] = unpack_inputs(call_unpacked(processor.attr("pre"), args, kwargs), layer_index);
  py::object out = call_unpacked(layer, inputs, keywords);
  return processor.attr("post")(out);
}

py::object main_output(py::handle call, py::handle processor, py::handle args, py::handle kwargs) {
  py::object out = call_unpacked(call, args, kwargs);
  if (processor.is_none()) {
    return out;
  }
  return processor.attr("pre")(out);
}

py::list layer_outputs(const py::list& layers, py::handle processors, py::handle main_processor,
                       bool main_hooks, py::handle args, py::handle kwargs) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(layers.size());
  py::list outs;
  // Stops one short because the last layer is the main module: with three layers, `processors` is
  // read at 0 and 1.
  for (Py_ssize_t c = 0; c + 1 < count; ++c) {
    outs.append(dendrite_output(layers[c], processors[py::int_(c)], args, kwargs, c));
  }
  py::object main = layers[count - 1];
  outs.append(main_output(main_hooks ? main : main.attr("forward"), main_processor, args, kwargs));
  return outs;
}

std::vector<int64_t> view_shape(py::handle view_tuple) {
  // The raw pointer read below needs int64 values packed in CPU memory; this local tensor keeps
  // that memory alive until the vector has copied it.
  at::Tensor shape = tensor_of(view_tuple, "view_tuple").to(at::kCPU, at::kLong).contiguous();
  const int64_t* data = shape.data_ptr<int64_t>();
  return std::vector<int64_t>(data, data + shape.numel());
}

void combine(py::list outs, const at::Tensor& weights, int64_t entry_shift, at::IntArrayRef view,
             const std::function<py::object()>& activation, const std::string& owner) {
  const Py_ssize_t layers = static_cast<Py_ssize_t>(outs.size());
  std::vector<at::Tensor> combined;  // the earlier layers' results, as tensors
  for (Py_ssize_t o = 0; o < layers; ++o) {
    py::object current = outs[o];
    if (o > 0) {
      at::Tensor sum = output_tensor(current, o);
      for (Py_ssize_t i = 0; i < o; ++i) {
        // With entry_shift 1, layer 2 reads entry 1, rows 0 and 1, giving out2 + w0 * combined[0]
        // + w1 * combined[1]. The sum is built out of place, so the tensor the layer returned
        // keeps its values.
        at::Tensor w = weight_row(weights, o - entry_shift, i, o, owner).view(view);
        sum = sum + w.to(sum.device()) * combined[i];
      }
      current = py::cast(sum);
    }
    // Later layers are fed the activated value, hence the push after the activation. The last
    // layer skips both, so a lone main module's output passes through unchanged and the weights
    // are never read.
    if (o < layers - 1) {
      current = activation()(current);
      combined.push_back(output_tensor(current, o));
    }
    outs[o] = current;
  }
}

py::object result(const py::list& outs, py::handle processor) {
  py::object out = outs[outs.size() - 1];
  if (processor.is_none()) {
    return out;
  }
  return processor.attr("post")(out);
}

}  // namespace lumoraxt::cascade
