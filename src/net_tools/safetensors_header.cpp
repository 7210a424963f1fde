// The safetensors header: a strict reader that refuses every malformed or
// inconsistent header with a ValueError, and the writer of the same layout.
#include "net_tools/safetensors.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace lumoraxt::net_tools {

namespace {

// One row of the table below. Reading searches it by name and writing by dtype, so both directions
// share one list of supported types.
struct DtypeName {
  const char* name;
  at::ScalarType dtype;
};

// The format's dtypes that exist in PyTorch. Its unsigned 16-, 32- and 64-bit
// integers and 8-bit floats have no PyTorch counterpart, so files holding them
// are refused like unknown dtypes.
constexpr DtypeName kDtypes[] = {
    {"F64", at::kDouble}, {"F32", at::kFloat}, {"F16", at::kHalf}, {"BF16", at::kBFloat16},
    {"I64", at::kLong},   {"I32", at::kInt},   {"I16", at::kShort}, {"I8", at::kChar},
    {"U8", at::kByte},    {"BOOL", at::kBool},
};

// The match is exact and case-sensitive: "F32" is found, "f32" gives nullopt, which parse_tensor
// turns into an error.
std::optional<at::ScalarType> dtype_from_name(std::string_view name) {
  for (const auto& known : kDtypes) {
    if (name == known.name) {
      return known.dtype;
    }
  }
  return std::nullopt;
}

std::string supported_dtypes() {
  std::string names;
  for (const auto& known : kDtypes) {
    names += names.empty() ? "" : ", ";
    names += known.name;
  }
  return names;
}

// Comma-separated without spaces, because serialize_header puts the result straight into the JSON
// as well. No numbers give an empty string, so a scalar's shape becomes "[]".
template <typename Numbers>
std::string join(const Numbers& numbers) {
  std::string out;
  for (auto number : numbers) {
    out += out.empty() ? "" : ",";
    out += std::to_string(number);
  }
  return out;
}

// Never returns, so callers need no return statement or else branch after it.
[[noreturn]] void invalid(const std::string& file, const std::string& what) {
  throw py::value_error("invalid safetensors file " + file + ": " + what);
}

// Offset of the first byte that does not belong to well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos.
size_t invalid_utf8_at(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    // The lowest code point that needs a sequence of this length; anything below it is an overlong
    // form.
    uint32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      return i;
    }
    // i is below text.size() here, so the subtraction cannot wrap. The check has to come before
    // the loop, which reads the continuation bytes without a bounds test of its own.
    if (text.size() - i < length) {
      return i;
    }
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return i;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // The masks above let some bad sequences through, and they are caught here: C0 80 decodes to
    // 0, below 0x80; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// The caller passes only what parse_code_point returns, which is no surrogate and at most
// 0x10FFFF, so the output stays well-formed. 0xE9 takes the second branch and becomes C3 A9.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A JSON reader for exactly the header's schema: an object of tensor entries
// and an optional metadata object. Anything else is refused, naming the byte
// of the header where reading stopped.
class HeaderParser {
 public:
  // Both the text and the file name are held by reference, not copied, so they must outlive the
  // parser.
  HeaderParser(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  Header parse() {
    // No whitespace is skipped first: a header that starts with a space is refused, although plain
    // JSON would allow it.
    if (text_.empty() || text_[0] != '{') {
      fail("the header does not start with '{'");
    }
    Header header;
    // The callback runs with pos_ on the first byte of the value and must consume exactly that
    // value. A second "__metadata__" is refused by parse_object like a repeated tensor name.
    parse_object("entry", [&](std::string name) {
      if (name == "__metadata__") {
        header.metadata = parse_metadata();
      } else {
        header.tensors.push_back(parse_tensor(std::move(name)));
      }
    });
    // Accepts the trailing spaces that serialize_header pads with.
    skip_space();
    if (pos_ != text_.size()) {
      fail("unexpected text after the header object");
    }
    return header;
  }

 private:
  // Reports the current pos_, which is already past the offending character where the caller
  // advanced before testing it, as parse_string does.
  [[noreturn]] void fail(const std::string& what) const {
    invalid(file_, "header byte " + std::to_string(pos_) + ": " + what);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches none of the characters that callers compare with, so they can test
  // peek() without checking for the end first.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool consume(char c) {
    if (at_end() || peek() != c) {
      return false;
    }
    ++pos_;
    return true;
  }

  void expect(char c) {
    if (!consume(c)) {
      fail(std::string("expected '") + c + "'" + (at_end() ? " before the end of the header" : ""));
    }
  }

  // `{ "name": <value read by on_member>, ... }` with names that differ
  // (`what` names them in the error); returns the names.
  template <typename OnMember>
  std::unordered_set<std::string> parse_object(const std::string& what, OnMember&& on_member) {
    std::unordered_set<std::string> names;
    expect('{');
    skip_space();
    if (consume('}')) {
      return names;
    }
    while (true) {
      // Also reached after a comma, where a name must follow: a trailing comma as in {"a":1,}
      // fails on the '}'.
      skip_space();
      if (peek() != '"') {
        fail("expected a quoted name");
      }
      std::string name = parse_string();
      // Inserts a copy, since the name is still needed for the error message and for on_member.
      if (!names.insert(name).second) {
        fail("duplicate " + what + " " + json_string(name));
      }
      skip_space();
      expect(':');
      skip_space();
      on_member(std::move(name));
      skip_space();
      if (!consume(',')) {
        expect('}');
        return names;
      }
    }
  }

  uint32_t parse_hex4() {
    // pos_ never exceeds text_.size(), so the difference cannot wrap. Checking all four digits at
    // once lets the loop index the text directly.
    if (text_.size() - pos_ < 4) {
      fail("truncated \\u escape");
    }
    uint32_t code = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_++];
      int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) {
        fail("invalid \\u escape");
      }
      // For "00e9" code goes 0, 0, 14, 233, which is 0xE9.
      code = code * 16 + digit;
    }
    return code;
  }

  std::string parse_string() {
    expect('"');
    std::string out;
    while (true) {
      if (at_end()) {
        fail("unterminated string");
      }
      char c = text_[pos_++];
      if (c == '"') {
        return out;
      }
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
      // and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character inside a string");
      }
      if (c != '\\') {
        // Bytes of multi-byte characters are copied one at a time without a check, because
        // parse_header has validated the whole text as UTF-8 beforehand.
        out += c;
        continue;
      }
      if (at_end()) {
        fail("unterminated string");
      }
      char escape = text_[pos_++];
      switch (escape) {
        case '"': case '\\': case '/': out += escape; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': append_utf8(out, parse_code_point()); break;
        // Needs no break, as fail does not return.
        default: fail("invalid escape in a string");
      }
    }
  }

  // The code point of a \u escape (its "\u" already read), joining a
  // surrogate pair; a lone surrogate is no text.
  uint32_t parse_code_point() {
    uint32_t code = parse_hex4();
    // A low surrogate is valid only as the second half of a pair, which is read further down, so
    // one found first stands alone.
    if (code >= 0xDC00 && code <= 0xDFFF) {
      fail("unpaired surrogate in a \\u escape");
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Near the end of the text substr returns fewer than two characters, so the comparison fails
      // instead of reading past the end.
      if (text_.substr(pos_, 2) != "\\u") {
        fail("unpaired surrogate in a \\u escape");
      }
      pos_ += 2;
      uint32_t low = parse_hex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        fail("unpaired surrogate in a \\u escape");
      }
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    return code;
  }

  // Reads an unsigned decimal integer at pos_ and stops at the first character that is not a
  // digit, leaving it to the caller; `what` opens each error message.
  uint64_t parse_count(const std::string& what) {
    if (peek() == '-') {
      fail(what + " is negative");
    }
    if (peek() < '0' || peek() > '9') {
      fail(what + " is not a non-negative integer");
    }
    size_t start = pos_;
    uint64_t value = 0;
    while (peek() >= '0' && peek() <= '9') {
      uint64_t digit = peek() - '0';
      // Tests before multiplying, so value never wraps. With value 1844674407370955161 a final
      // digit 5 is accepted, giving the uint64 maximum, and a 6 is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        fail(what + " is too large");
      }
      value = value * 10 + digit;
      ++pos_;
    }
    // A lone "0" passes, while "00" and "07" are refused.
    if (text_[start] == '0' && pos_ - start > 1) {
      fail(what + " has a leading zero");
    }
    // Without this, "1.5" or "1e3" would return 1 and fail later with a less helpful message about
    // a missing ']' or comma.
    if (peek() == '.' || peek() == 'e' || peek() == 'E') {
      fail(what + " is not an integer");
    }
    return value;
  }

  std::vector<uint64_t> parse_counts(const std::string& what, size_t most) {
    if (!consume('[')) {
      fail(what + " must be a list of integers");
    }
    std::vector<uint64_t> counts;
    skip_space();
    if (consume(']')) {
      return counts;
    }
    while (true) {
      skip_space();
      // Tested before the next entry is read, so the vector never grows beyond `most`, however
      // long the list is.
      if (counts.size() == most) {
        fail(what + " has more than " + std::to_string(most) + " entries");
      }
      counts.push_back(parse_count("an entry of " + what));
      skip_space();
      if (!consume(',')) {
        expect(']');
        return counts;
      }
    }
  }

  TensorEntry parse_tensor(std::string name) {
    // Built before the name is moved into the entry below; the error messages in the rest of the
    // method use this copy.
    const std::string tensor = "tensor " + json_string(name);
    if (peek() != '{') {
      fail("the entry of " + tensor + " is not an object");
    }
    // The dtype and offsets are placeholders. All three fields are required below, so each is
    // overwritten before the entry is returned.
    TensorEntry entry{std::move(name), at::kFloat, {}, 0, 0};
    // Fields may come in any order, and parse_object refuses a repeated one. The returned set of
    // names serves the completeness check after it.
    auto fields = parse_object(tensor + " field", [&](std::string field) {
      if (field == "dtype") {
        if (peek() != '"') {
          fail("the dtype of " + tensor + " is not a string");
        }
        std::string dtype = parse_string();
        auto known = dtype_from_name(dtype);
        if (!known) {
          fail(tensor + " has the unsupported dtype " + json_string(dtype) + " (supported: " +
               supported_dtypes() + ")");
        }
        entry.dtype = *known;
      } else if (field == "shape") {
        for (uint64_t size : parse_counts("the shape of " + tensor, kMaxDims)) {
          // Shapes are stored as int64, so a larger uint64 value would turn negative in the cast.
          if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            fail("the shape of " + tensor + " has a dimension that is too large");
          }
          entry.shape.push_back(static_cast<int64_t>(size));
        }
      } else if (field == "data_offsets") {
        auto offsets = parse_counts("the data_offsets of " + tensor, 2);
        // parse_counts has refused a third offset already; this catches lists of none or one.
        // Whether the two are in order is left to check_layout.
        if (offsets.size() != 2) {
          fail("the data_offsets of " + tensor + " do not hold two offsets");
        }
        entry.begin = offsets[0];
        entry.end = offsets[1];
      } else {
        fail(tensor + " has the unknown field " + json_string(field));
      }
    });
    for (const char* field : {"dtype", "shape", "data_offsets"}) {
      if (!fields.count(field)) {
        fail(tensor + " has no " + field);
      }
    }
    return entry;
  }

  Metadata parse_metadata() {
    if (peek() != '{') {
      fail("__metadata__ is not an object of text to text");
    }
    Metadata metadata;
    // Pairs are appended as they are read, so the metadata keeps the order of the header.
    parse_object("metadata key", [&](std::string key) {
      if (peek() != '"') {
        fail("metadata must map text to text, but " + json_string(key) + " maps to something else");
      }
      metadata.emplace_back(std::move(key), parse_string());
    });
    return metadata;
  }

  std::string_view text_;
  const std::string& file_;
  // Offset of the next unread byte. It only moves forward, so a parser can be used for one parse
  // only.
  size_t pos_ = 0;
};

// Bytes a tensor of `entry`'s dtype and shape takes. Shapes whose byte count
// (zero-sized dimensions aside) does not fit in int64 are refused, so that
// neither that count nor strides computed from the shape can overflow.
uint64_t expected_bytes(const TensorEntry& entry, const std::string& file) {
  const uint64_t width = c10::elementSize(entry.dtype);
  // The largest element count whose bytes still fit in int64. Dividing here keeps the
  // multiplication in the loop from overflowing.
  const uint64_t limit = std::numeric_limits<int64_t>::max() / width;
  uint64_t extent = 1;
  bool empty = false;
  for (int64_t size : entry.shape) {
    // The loop goes on after a zero, so the other dimensions are still checked. It also keeps the
    // division below from dividing by zero.
    if (size == 0) {
      empty = true;
    } else if (extent > limit / static_cast<uint64_t>(size)) {
      invalid(file, "the shape [" + join(entry.shape) + "] of tensor " + json_string(entry.name) +
                        " is too large");
    } else {
      extent *= static_cast<uint64_t>(size);
    }
  }
  // F32 with shape [2,3] needs 6 * 4 = 24 bytes. A scalar has no dimensions, so extent stays 1 and
  // it needs one element's width.
  return empty ? 0 : extent * width;
}

// The entries must tile the data section: each one's byte count matches its
// dtype and shape and, in offset order, each begins where the previous ended.
void check_layout(const std::vector<TensorEntry>& tensors, uint64_t data_bytes,
                  const std::string& file) {
  for (const auto& entry : tensors) {
    const std::string tensor = "tensor " + json_string(entry.name);
    const std::string offsets = "[" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) + "]";
    // Must come before the byte count is compared, as end - begin is unsigned and would wrap.
    if (entry.begin > entry.end) {
      invalid(file, "the data_offsets " + offsets + " of " + tensor + " are not in order");
    }
    if (entry.end > data_bytes) {
      invalid(file, "the data_offsets " + offsets + " of " + tensor +
                        " lie beyond the data section of " + std::to_string(data_bytes) + " bytes");
    }
    uint64_t wanted = expected_bytes(entry, file);
    if (entry.end - entry.begin != wanted) {
      invalid(file, tensor + " holds " + std::to_string(entry.end - entry.begin) +
                        " bytes, but its shape [" + join(entry.shape) + "] of dtype " +
                        dtype_name(entry.dtype, entry.name) + " needs " + std::to_string(wanted));
    }
  }
  // Sorts indices instead of entries, so the tensors keep the order they have in the header.
  std::vector<size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), 0);
  // The end breaks ties for empty tensors: [8, 8) has to come before [8, 12). The other way round,
  // covered would be 12 when the empty one is reached, and it would be reported as an overlap.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(tensors[a].begin, tensors[a].end) < std::tie(tensors[b].begin, tensors[b].end);
  });
  uint64_t covered = 0;
  const TensorEntry* previous = nullptr;
  for (size_t index : order) {
    const auto& entry = tensors[index];
    // previous is not null here: for the first entry covered is 0, and an unsigned begin cannot be
    // less.
    if (entry.begin < covered) {
      invalid(file, "tensor " + json_string(entry.name) + " overlaps tensor " + json_string(previous->name));
    }
    if (entry.begin > covered) {
      invalid(file, "a gap of " + std::to_string(entry.begin - covered) + " bytes lies before tensor " +
                        json_string(entry.name));
    }
    covered = entry.end;
    previous = &entry;
  }
  // Every end was checked against data_bytes, so the subtraction cannot wrap. With no tensors
  // covered stays 0, and only an empty data section passes.
  if (covered != data_bytes) {
    invalid(file, std::to_string(data_bytes - covered) + " bytes of the data section belong to no tensor");
  }
}

}  // namespace

// Copies the stretches between escaped characters in one piece each, rather than byte by byte.
std::string json_string(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  size_t copied = 0;  // text before this offset is in `out` already
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.substr(copied, i - copied));
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(copied));
  out += '"';
  return out;
}

// The returned pointer refers to a string literal in the table and stays valid for the whole run.
// check_layout passes only dtypes that came from the table, so the error arises for callers that
// write.
const char* dtype_name(at::ScalarType dtype, const std::string& tensor) {
  for (const auto& known : kDtypes) {
    if (dtype == known.dtype) {
      return known.name;
    }
  }
  throw py::value_error("tensor " + json_string(tensor) + " has dtype " + c10::toString(dtype) +
                        ", which a safetensors file cannot hold (supported: " + supported_dtypes() + ")");
}

// The order matters: the parser relies on valid UTF-8, and the layout check needs the complete
// entries.
Header parse_header(std::string_view text, uint64_t data_bytes, const std::string& file) {
  size_t bad = invalid_utf8_at(text);
  if (bad != std::string_view::npos) {
    invalid(file, "header byte " + std::to_string(bad) + ": the header is not UTF-8 text");
  }
  Header header = HeaderParser(text, file).parse();
  check_layout(header.tensors, data_bytes, file);
  return header;
}

std::string serialize_header(const std::vector<TensorEntry>& tensors,
                             const std::optional<Metadata>& metadata) {
  std::string out = "{";
  // Puts a comma before every member but the first: out is longer than "{" as soon as something
  // has been written, be it metadata or a tensor.
  auto separate = [&out] {
    if (out.size() > 1) {
      out += ',';
    }
  };
  // Metadata that is given but empty is written as {}, so reading it back yields an empty list
  // rather than none.
  if (metadata) {
    out += "\"__metadata__\":{";
    bool first = true;
    for (const auto& [key, value] : *metadata) {
      out += first ? "" : ",";
      out += json_string(key) + ":" + json_string(value);
      first = false;
    }
    out += "}";
  }
  for (const auto& entry : tensors) {
    separate();
    out += json_string(entry.name) + ":{\"dtype\":\"" + dtype_name(entry.dtype, entry.name) +
           "\",\"shape\":[" + join(entry.shape) + "],\"data_offsets\":[" + std::to_string(entry.begin) +
           "," + std::to_string(entry.end) + "]}";
  }
  out += "}";
  // A length of 13 gets 3 spaces. The outer modulo turns the 8 that a length of 16 would give into
  // 0.
  out.append((8 - out.size() % 8) % 8, ' ');
  return out;
}

}  // namespace lumoraxt::net_tools
