// The safetensors file format: an 8-byte little-endian header length, a JSON
// header naming every tensor's dtype, shape and byte range (and an optional
// "__metadata__" object of text to text), padded with spaces to a multiple of
// 8 bytes, then the tensors' bytes packed in little-endian order.
//
// safetensors_header.cpp turns headers into entries and back; safetensors.cpp
// does the file I/O and binds the Python interface.
#pragma once

#include "common/host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumoraxt::net_tools {

// Largest header accepted when reading: a damaged length field must not make
// the reader allocate or parse an arbitrary amount.
constexpr uint64_t kMaxHeaderBytes = 100'000'000;

// Most dimensions a stored tensor may have.
constexpr size_t kMaxDims = 64;

struct TensorEntry {
  std::string name;
  at::ScalarType dtype;
  std::vector<int64_t> shape;
  uint64_t begin;  // byte range in the data section, end exclusive
  uint64_t end;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Header {
  std::vector<TensorEntry> tensors;  // in the header's order
  std::optional<Metadata> metadata;  // absent when the file has no "__metadata__"
};

// `text` as a JSON string literal: quotes, backslashes and control characters
// escaped, everything else (UTF-8 included) kept as it is. Messages quote
// tensor names this way too.
std::string json_string(std::string_view text);

// The format's name of a dtype ("F32", "BOOL", ...); ValueError naming
// `tensor` when the format has none for it.
const char* dtype_name(at::ScalarType dtype, const std::string& tensor);

// Parses and checks a header read from `file` whose data section holds
// `data_bytes` bytes: every entry's dtype, shape and offsets must be valid and
// the entries must tile the data section exactly, without gaps or overlaps.
// Every fault is a ValueError naming `file` and, where there is one, the tensor.
Header parse_header(std::string_view text, uint64_t data_bytes, const std::string& file);

// The header text for `tensors` (whose offsets are already laid out), padded
// with spaces to a multiple of 8 bytes. Metadata is written only when given.
std::string serialize_header(const std::vector<TensorEntry>& tensors,
                             const std::optional<Metadata>& metadata);

void bind_safetensors(py::module_& m);

}  // namespace lumoraxt::net_tools
