// Protobuf wire primitives shared by every decoder and encoder of the agent (data channels,
// session tickets, pipe messages): varints, keys, skipping of unknown fields with a nesting
// budget, the decode error with its field context, and a writer for buffers sized in advance.
// Everything here is stateless and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace crv::proto {

using Bytes = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as decode errors print them.
std::string_view wire_type_name(WireType type);

// Nesting budget of the fields of a top-level message; each enclosing message or group level
// lowers it by one.
inline constexpr std::uint32_t kRecursionLimit = 100;

// Why a decoding failed, with the (message, field) pairs it passed through, innermost first.
// The names are static texts of the message definitions.
class DecodeError {
 public:
  struct Context {
    const char* message;
    const char* field;
  };

  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  void push(const char* message, const char* field) { stack_.push_back({message, field}); }

  [[nodiscard]] const std::string& description() const { return description_; }
  [[nodiscard]] std::span<const Context> stack() const { return stack_; }
  // "failed to decode Protobuf message: " + "Message.field: " per pair + the description.
  [[nodiscard]] std::string text() const;

 private:
  std::string description_;
  std::vector<Context> stack_;
};

template <typename T = void>
using DecodeResult = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_failure(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

// Releases a decode error with everything it owns; readers that discard a message call it and
// do nothing else.
void drop_decode_error(DecodeError&& error);

// The decode error as an error of the generic chain (its text; the DecodeError as payload).
Error to_error(DecodeError error);

// A read position in a borrowed byte buffer.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  explicit Input(std::string_view bytes)
      : Input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  [[nodiscard]] bool empty() const { return pos_ == end_; }
  [[nodiscard]] const std::uint8_t* data() const { return pos_; }
  // The next n bytes (n <= remaining()), consumed.
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::span<const std::uint8_t> out(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

struct FieldKey {
  std::uint32_t field;
  WireType wire_type;
};

// One varint of at most 10 bytes (a 10th byte may only be 0 or 1); the position advances only
// on success. Fails with "invalid varint".
DecodeResult<std::uint64_t> decode_varint(Input& in);

// A field key: key value, wire type and field number checked in that order.
DecodeResult<FieldKey> decode_key(Input& in);

// "invalid wire type: <actual> (expected <expected>)" unless they match.
DecodeResult<void> check_wire_type(WireType expected, WireType actual);

// Skips the value of a field whose key has been read; groups are skipped to their matching end
// with the budget lowered by one per level. A budget of 0 fails at once.
DecodeResult<void> skip_field(WireType wire_type, std::uint32_t field, Input& in,
                              std::uint32_t budget);

// Length-delimited string (must be UTF-8) and bytes fields: the content is replaced. On failure
// the value is left empty. The caller adds the context pair of its field.
DecodeResult<void> merge_string_field(WireType wire_type, std::string& value, Input& in);
DecodeResult<void> merge_bytes_field(WireType wire_type, Bytes& value, Input& in);

// A field whose value is a message without fields: every field inside is skipped and dropped.
// `budget` is that of the enclosing message's fields.
DecodeResult<void> merge_empty_message(WireType wire_type, Input& in,
                                       std::uint32_t budget = kRecursionLimit);

// Decodes one length-delimited nested message: `merge_field(key, in, budget)` runs for each of
// its fields until its length is consumed. The fields are read from the whole remaining input,
// so a field that overruns the nested message is reported as "delimited length exceeded" once it
// has been read, never read beyond the buffer.
template <typename MergeField>
DecodeResult<void> merge_delimited(WireType wire_type, Input& in, std::uint32_t budget,
                                   MergeField&& merge_field) {
  if (auto r = check_wire_type(WireType::LengthDelimited, wire_type); !r) return r;
  if (budget == 0) return decode_failure("recursion limit reached");
  const auto length = decode_varint(in);
  if (!length) return std::unexpected(length.error());
  if (*length > in.remaining()) return decode_failure("buffer underflow");
  const std::size_t limit = in.remaining() - static_cast<std::size_t>(*length);
  while (in.remaining() > limit) {
    const auto key = decode_key(in);
    if (!key) return std::unexpected(key.error());
    if (auto r = merge_field(*key, in, budget - 1); !r) return r;
  }
  if (in.remaining() != limit) return decode_failure("delimited length exceeded");
  return {};
}

// Encoded sizes.
constexpr std::size_t varint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}
constexpr std::size_t key_len(std::uint32_t field) {
  return varint_len(static_cast<std::uint64_t>(field) << 3);
}
// Key, length prefix and content of a length-delimited field.
constexpr std::size_t delimited_len(std::uint32_t field, std::size_t content) {
  return key_len(field) + varint_len(content) + content;
}

// Appends to a buffer whose capacity was reserved at the final encoded size.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void key(std::uint32_t field, WireType type) {
    varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
  }
  void fixed32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void raw(std::string_view bytes) {
    raw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Key and length of a length-delimited field; the caller writes the content.
  void delimited_header(std::uint32_t field, std::size_t length) {
    key(field, WireType::LengthDelimited);
    varint(length);
  }

 private:
  Bytes& out_;
};

}  // namespace crv::proto
