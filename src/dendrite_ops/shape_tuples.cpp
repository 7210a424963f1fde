// Shape triple of a neuron-shaped tensor: which dimensions per-neuron
// statistics reduce, how a per-neuron vector broadcasts back, and how many
// elements each per-neuron value folds together.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// With fixed input sizes the triple is converted from the host's cache
// tensors once and kept as a plain attribute. Returns None when the caches
// are not filled yet. It serves only tensors it fits (a data loader's last
// batch may be smaller); the others get their own triple.
py::object cached_triple(py::handle values) {
  if (py::hasattr(values, "_tuples_py_cache")) {
    return values.attr("_tuples_py_cache");
  }
  py::object full_mult = values.attr("full_mult_cache")[py::int_(0)].attr("item")();
  if (!(full_mult > py::int_(0))) {
    return py::none();
  }
  py::list math_tuple;
  for (py::handle dim : values.attr("math_tuple_cache").attr("tolist")()) {
    if (dim >= py::int_(0)) {
      math_tuple.append(dim);
    }
  }
  py::object view_tuple = values.attr("view_tuple_cache").attr("tolist")();
  values.attr("_tuples_py_cache") = py::make_tuple(math_tuple, view_tuple, full_mult);
  return py::make_tuple(math_tuple, view_tuple, full_mult);
}

// A neuron output must have one dimension per entry of the layer's
// this_output_dimensions (a Linear given 3-D input does not): say so here,
// where the output is first compared with it.
void check_output_dimensions(py::handle values, const at::Tensor& output, py::handle kept) {
  const size_t described = py::len(kept);
  if (described == static_cast<size_t>(output.dim())) {
    return;
  }
  py::object layer = py::getattr(values, "layer_name", py::repr(values));
  throw py::value_error("layer " + py::str(layer).cast<std::string>() + ": the neuron output has " +
                        std::to_string(output.dim()) + " dimensions, shape " +
                        py::str(py::tuple(py::cast(output.sizes().vec()))).cast<std::string>() +
                        ", but this_output_dimensions " + py::repr(kept).cast<std::string>() +
                        " describes " + std::to_string(described));
}

py::tuple computed_triple(py::handle val, py::handle values) {
  at::Tensor tensor = tensor_of(val, "val");
  at::IntArrayRef sizes = tensor.sizes();
  py::object node_index = values.attr("this_node_index");
  py::object kept = values.attr("this_output_dimensions");
  check_output_dimensions(values, tensor, kept);
  py::list math_tuple;
  py::list view_tuple;
  int64_t full_mult = 1;
  for (int64_t i = 0; i < static_cast<int64_t>(sizes.size()); ++i) {
    if (equals_int(node_index, i)) {
      view_tuple.append(-1);
    } else if (equals_int(kept[py::int_(i)], 1)) {
      view_tuple.append(sizes[i]);
    } else {
      full_mult *= sizes[i];
      math_tuple.append(i);
      view_tuple.append(1);
    }
  }
  return py::make_tuple(math_tuple, view_tuple, full_mult);
}

// Whether a cached triple describes `val`: one view entry per dimension, the
// kept dimensions' sizes, and as many elements folded into each per-neuron
// value. A smaller last batch folds fewer, and the cached count would
// misstate every per-neuron mean of that batch.
bool fits(py::handle triple, py::handle val) {
  const at::IntArrayRef sizes = tensor_of(val, "val").sizes();
  py::sequence parts = py::reinterpret_borrow<py::sequence>(triple);
  py::sequence view = parts[1];
  if (py::len(view) != sizes.size()) {
    return false;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t entry = view[i].cast<int64_t>();
    if (entry > 1 && entry != sizes[i]) {
      return false;
    }
  }
  int64_t folded = 1;
  for (py::handle dim : py::reinterpret_borrow<py::sequence>(parts[0])) {
    const int64_t d = dim.cast<int64_t>();
    if (d < 0 || d >= static_cast<int64_t>(sizes.size())) {
      return false;
    }
    folded *= sizes[d];
  }
  return equals_int(parts[2], folded);
}

}  // namespace

py::object get_tuples_and_mult(py::handle val, py::handle values) {
  if (setting_flag("fixed_input_sizes") && py::hasattr(values, "full_mult_cache")) {
    py::object cached = cached_triple(values);
    if (!cached.is_none() && fits(cached, val)) {
      return cached;
    }
  }
  return computed_triple(val, values);
}

void bind_shape_tuples(py::module_& m) {
  m.def("get_tuples_and_mult", &get_tuples_and_mult, py::arg("val"), py::arg("values"));
}

}  // namespace lumoraxt::dendrite_ops
