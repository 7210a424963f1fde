// The segment layer: one converted neuron module. Its installed dendrite
// layers and its main module form one layer array; their cascade weights are
// packed into one padded block, `skip_weights`, whose unused cells are filled
// with draws from the weights' own statistics, by a generator of their own.
#include "segment_net/segment_net.h"

#include <pybind11/numpy.h>

#include <cmath>

#include "common/cascade.h"
#include "common/module_class.h"

namespace lumoraxt::segment_net {

namespace {

// Provenance marks: the segment layer's `module_id` is the host's tensor of
// kSegmentMarkText plus kMarkOffset; each of its layers gets the same from the
// text with its last five characters replaced by kLayerMarkTag; the first
// filler cells carry kFillerMarkText folded two characters per value.
constexpr const char* kSegmentMarkText = "made by lumoraxt: segment layer";
constexpr const char* kLayerMarkTag = "lyr";
constexpr int64_t kMarkOffset = 3;
constexpr char kFillerMarkText[] =
    "The cascade weights of this block were laid out by the lumoraxt segment conversion of a "
    "network, which grew dendrites.";
constexpr size_t kFillerMarkCodes = sizeof(kFillerMarkText) - 1;
static_assert(kFillerMarkCodes == 118, "the filler mark folds 118 codes into 59 values");
// Folded values stay below 0.002, behind the two decimals a marked cell keeps.
constexpr double kFillerMarkScale = 1e-7;

std::vector<double> filler_marks() {
  std::vector<double> marks;
  for (size_t k = 0; k + 1 < kFillerMarkCodes; k += 2) {
    double high = static_cast<unsigned char>(kFillerMarkText[k]);
    double low = static_cast<unsigned char>(kFillerMarkText[k + 1]);
    marks.push_back((high * 128 + low) * kFillerMarkScale);
  }
  return marks;
}

py::object provenance_mark(const std::string& text) {
  py::object codes = this_module().attr("ULM").attr("string_to_tensor")(text);
  return py::cast(tensor_of(codes, "ULM.string_to_tensor(text)") + kMarkOffset);
}

// `value` as it reads back once stored in a tensor of `type`.
double as_stored(double value, at::ScalarType type) {
  double stored = value;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, type, "as_stored", [&] {
    stored = static_cast<double>(static_cast<scalar_t>(value));
  });
  return stored;
}

// Numbers in Python's sense: empty for None.
Py_ssize_t length_or_zero(py::handle sequence) {
  return sequence.is_none() ? 0 : static_cast<Py_ssize_t>(py::len(sequence));
}

// The working list of cascade weights: `dendrites_to_dendrites` itself (or a
// zero placeholder when it is empty) with the last entry of
// `dendrites_to_top` appended; an empty list when there is no top entry.
py::object working_list(py::handle dendrites_to_top, py::handle dendrites_to_dendrites) {
  py::module_ m = this_module();
  py::object parameter_list = m.attr("nn").attr("ParameterList");
  if (length_or_zero(dendrites_to_top) == 0) {
    return parameter_list();
  }
  py::object working;
  if (length_or_zero(dendrites_to_dendrites) > 0) {
    working = py::reinterpret_borrow<py::object>(dendrites_to_dendrites);
  } else {
    working = parameter_list(py::make_tuple(m.attr("torch").attr("zeros")(1, 1, 1)));
  }
  working.attr("append")(dendrites_to_top[py::int_(-1)]);
  return working;
}

// An entry of the working list as (rows, row length): each cell holds one value.
at::Tensor weight_rows(py::handle entry, size_t index) {
  at::Tensor weights = tensor_of(entry, "cascade weight entry").detach();
  if (weights.dim() < 2 || weights.numel() != weights.size(0) * weights.size(1)) {
    throw py::value_error("cascade weight entry " + std::to_string(index) +
                          " must hold rows of per-neuron weights, got shape " + c10::str(weights.sizes()));
  }
  return weights.reshape({weights.size(0), weights.size(1)});
}

// The seed of the filler draws: a 64-bit FNV-1a hash of every entry's shape
// and cells. The same weights give the same fillers, so saving one network
// twice writes the same bytes, and the caller's random streams are left alone.
uint64_t filler_seed(const std::vector<at::Tensor>& entries, const std::vector<at::Tensor>& cells) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](const void* data, size_t bytes) {
    const auto* byte = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) {
      hash = (hash ^ byte[i]) * 0x100000001b3ULL;
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t shape[2] = {entries[i].size(0), entries[i].size(1)};
    mix(shape, sizeof shape);
    mix(cells[i].data_ptr<double>(), cells[i].numel() * sizeof(double));
  }
  return hash;
}

// The padded block P of shape (n, n, size): entry i's rows copied, its
// missing rows (up to n) filled with normal draws at the mean and population
// deviation of every real cell, the first of them marked. The draws come from
// a NumPy generator of this block's own, seeded from its weights.
at::Tensor padded_weights(const std::vector<at::Tensor>& entries) {
  const int64_t n = static_cast<int64_t>(entries.size());
  int64_t size = 1;
  std::vector<at::Tensor> cells;
  for (const auto& rows : entries) {
    if (rows.size(0) > 0) {
      size = std::max(size, rows.size(1));
    }
    cells.push_back(rows.reshape(-1).to(at::kCPU, at::kDouble).contiguous());
  }
  at::Tensor block = tensor_of(this_module().attr("torch").attr("zeros")(n, n, size), "padded weights");
  int64_t filler_cells = 0;
  for (const auto& rows : entries) {
    filler_cells += std::max<int64_t>(0, n - rows.size(0)) * size;
  }
  std::vector<double> fillers(filler_cells, 0.0);
  at::Tensor all_cells = cells.empty() ? at::empty({0}, at::kDouble) : at::cat(cells);
  if (filler_cells > 0 && all_cells.numel() > 0) {
    double mean = all_cells.mean().item<double>();
    double deviation = all_cells.std(/*unbiased=*/false).item<double>();
    py::object generator = this_module().attr("np").attr("random").attr("default_rng")(filler_seed(entries, cells));
    py::array_t<double> draws = generator.attr("normal")(mean, deviation, filler_cells);
    std::copy(draws.data(), draws.data() + filler_cells, fillers.begin());
  }
  const at::ScalarType type = block.scalar_type();
  std::vector<double> marks = filler_marks();
  for (size_t k = 0; k < fillers.size(); ++k) {
    double cell = as_stored(fillers[k], type);
    if (k < marks.size()) {
      cell = as_stored(std::nearbyint(cell * 100.0) / 100.0, type);
      cell = as_stored(cell < 0 ? cell - marks[k] : cell + marks[k], type);
    }
    fillers[k] = cell;
  }
  at::Tensor filler_values = at::tensor(fillers, at::kDouble);
  int64_t next_filler = 0;
  for (int64_t i = 0; i < n; ++i) {
    const at::Tensor& rows = entries[i];
    int64_t copied = std::min(rows.size(0), n);
    if (copied > 0) {
      block[i].narrow(0, 0, copied).narrow(1, 0, rows.size(1)).copy_(rows.narrow(0, 0, copied));
    }
    int64_t count = (n - copied) * size;
    if (count > 0) {
      block[i].narrow(0, copied, n - copied).view(-1).copy_(filler_values.narrow(0, next_filler, count));
      next_filler += count;
    }
  }
  return block;
}

void init_segment_layer(py::object self, py::object layer_array, py::object processor_array,
                        py::object dendrites_to_top, py::object dendrites_to_dendrites,
                        py::object node_index, py::object num_cycles, py::object view_tuple) {
  py::module_ m = this_module();
  init_module_base(self);
  self.attr("layer_array") = layer_array;
  self.attr("register_buffer")("module_id", provenance_mark(kSegmentMarkText));
  self.attr("register_buffer")("num_cycles", num_cycles);
  py::object torch = m.attr("torch");
  self.attr("register_buffer")("view_tuple",
                               torch.attr("tensor")(view_tuple, py::arg("dtype") = torch.attr("int64")));
  std::string segment_text = kSegmentMarkText;
  std::string layer_text = segment_text.substr(0, segment_text.size() - 5) + kLayerMarkTag;
  for (py::handle layer : layer_array) {
    layer.attr("register_buffer")("module_id", provenance_mark(layer_text));
  }
  self.attr("processor_array") = processor_array;

  py::object working = working_list(dendrites_to_top, dendrites_to_dendrites);
  std::vector<at::Tensor> entries;
  for (py::handle entry : working) {
    entries.push_back(weight_rows(entry, entries.size()));
  }
  at::Tensor block;
  {
    at::NoGradGuard no_grad;
    block = padded_weights(entries);
  }
  self.attr("original") = working;
  py::object parameter = m.attr("nn").attr("Parameter");
  at::Tensor kept = block.size(0) > 1 ? block.slice(0, 1).contiguous() : block;
  self.attr("skip_weights") = parameter(py::cast(kept.detach()));
  self.attr("node_index") = node_index;
  self.attr("internal_nonlinearity") = setting("lmr_forward_function");
}

py::object segment_forward(py::object self, py::args args, py::kwargs kwargs) {
  py::list layers(self.attr("layer_array"));
  py::object processors = self.attr("processor_array");
  const Py_ssize_t count = static_cast<Py_ssize_t>(layers.size());
  if (count == 0) {
    throw py::index_error("LMRLayer has no layers to run");
  }
  if (static_cast<Py_ssize_t>(py::len(processors)) < count) {
    throw py::index_error("LMRLayer has " + std::to_string(count) + " layers but " +
                          std::to_string(py::len(processors)) + " entries in processor_array");
  }
  py::object main_processor = processors[py::int_(count - 1)];
  py::list outs = cascade::layer_outputs(layers, processors, main_processor, true, args, kwargs);
  py::object activation = self.attr("internal_nonlinearity");
  cascade::combine(outs, tensor_of(self.attr("skip_weights"), "skip_weights"), 0,
                   cascade::view_shape(self.attr("view_tuple")), [&] { return activation; }, "LMRLayer");
  return cascade::result(outs, main_processor);
}

}  // namespace

void bind_segment_layer(py::module_& m) {
  py::object cls = new_module_class(
      m, "LMRLayer",
      "One converted neuron module: its installed dendrite layers and main module in\n"
      "`layer_array`, their processors, and all cascade weights padded into `skip_weights`.");
  add_method(cls, "__init__", &init_segment_layer, py::arg("self"), py::arg("layer_array"),
             py::arg("processor_array"), py::arg("dendrites_to_top"), py::arg("dendrites_to_dendrites"),
             py::arg("node_index"), py::arg("num_cycles"), py::arg("view_tuple"));
  add_method(cls, "forward", &segment_forward, py::arg("self"));
}

}  // namespace lumoraxt::segment_net
