/*
 * Implements the wire primitives the header declares. Bounded varint decoding feeds key decoding,
 * and decoded keys drive skip_field's recursive walk over unknown groups. take_delimited backs the
 * string and bytes merges. A failure returns a DecodeError that holds only its description;
 * readers further out add the context pairs.
 */
#include "crv-proto/wire.h"

#include "base/strings.h"

namespace crv::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for a value outside the six enumerators, such as a WireType cast from an
  // unchecked integer.
  return "?";
}

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // Pairs print in push order, and the innermost reader pushes first, so its pair leads.
  for (const Context& c : stack_) {
    out += c.message;
    out += '.';
    out += c.field;
    out += ": ";
  }
  out += description_;
  return out;
}

// Moving into a local that is destroyed at the closing brace frees the description and the stack
// here rather than in the caller.
void drop_decode_error(DecodeError&& error) { DecodeError released(std::move(error)); }

Error to_error(DecodeError error) {
  // The text is built before the error is moved into the payload, because the move leaves `error`
  // unusable.
  std::string text = error.text();
  return Error::with_payload(std::move(text), std::move(error));
}

DecodeResult<std::uint64_t> decode_varint(Input& in) {
  const std::uint8_t* p = in.data();
  // At most 10 bytes are examined, so a longer run of continuation bytes fails instead of reading
  // on.
  const std::size_t available = in.remaining() < 10 ? in.remaining() : 10;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < available; ++i) {
    const std::uint8_t byte = p[i];
    // The 10th byte lands at bit 63, so only its lowest bit fits in 64 bits; a value of 0x02 or
    // more would overflow.
    if (i == 9 && byte > 1) break;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    // Example: AC 02 gives 0x2C plus 0x02 << 7 = 256, so 300, with two bytes taken and any later
    // byte left unread.
    if (byte < 0x80) {
      in.take(i + 1);
      return value;
    }
  }
  // Reached for an empty or cut-off input, or ten bytes that all have the high bit set; nothing
  // has been taken.
  return decode_failure("invalid varint");
}

DecodeResult<FieldKey> decode_key(Input& in) {
  const auto key = decode_varint(in);
  if (!key) return std::unexpected(key.error());
  // Keys are 32-bit: 80 80 80 80 10 decodes to 2^32 and fails here, with its varint already
  // consumed.
  if (*key > 0xffffffffu) return decode_failure("invalid key value: " + std::to_string(*key));
  const auto wire_type = static_cast<std::uint32_t>(*key & 7);
  if (wire_type > 5) return decode_failure("invalid wire type value: " + std::to_string(wire_type));
  const auto field = static_cast<std::uint32_t>(*key >> 3);
  if (field == 0) return decode_failure("invalid tag value: 0");
  return FieldKey{field, static_cast<WireType>(wire_type)};
}

DecodeResult<void> check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  std::string text = "invalid wire type: ";
  text += wire_type_name(actual);
  text += " (expected ";
  text += wire_type_name(expected);
  text += ')';
  return decode_failure(std::move(text));
}

DecodeResult<void> skip_field(WireType wire_type, std::uint32_t field, Input& in,
                              std::uint32_t budget) {
  if (budget == 0) return decode_failure("recursion limit reached");
  std::uint64_t length = 0;
  switch (wire_type) {
    case WireType::Varint: {
      const auto v = decode_varint(in);
      if (!v) return std::unexpected(v.error());
      break;
    }
    case WireType::SixtyFourBit:
      length = 8;
      break;
    case WireType::ThirtyTwoBit:
      length = 4;
      break;
    case WireType::LengthDelimited: {
      const auto v = decode_varint(in);
      if (!v) return std::unexpected(v.error());
      length = *v;
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        const auto key = decode_key(in);
        if (!key) return std::unexpected(key.error());
        if (key->wire_type == WireType::EndGroup) {
          if (key->field != field) return decode_failure("unexpected end group tag");
          break;
        }
        // Each nested field costs one budget level, so an empty group succeeds at budget 1 but a
        // field inside it needs budget 2.
        if (auto r = skip_field(key->wire_type, key->field, in, budget - 1); !r) return r;
      }
      break;
    case WireType::EndGroup:
      return decode_failure("unexpected end group tag");
  }
  // Varints and groups leave length at 0, so only fixed and length-delimited values are
  // bounds-checked here; a too-long length prefix stays consumed.
  if (length > in.remaining()) return decode_failure("buffer underflow");
  in.take(static_cast<std::size_t>(length));
  return {};
}

namespace {

// Reads the length prefix of a string or bytes field and takes its content.
DecodeResult<std::span<const std::uint8_t>> take_delimited(WireType wire_type, Input& in) {
  if (auto r = check_wire_type(WireType::LengthDelimited, wire_type); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto length = decode_varint(in);
  if (!length) return std::unexpected(length.error());
  if (*length > in.remaining()) return decode_failure("buffer underflow");
  return in.take(static_cast<std::size_t>(*length));
}

}  // namespace

DecodeResult<void> merge_string_field(WireType wire_type, std::string& value, Input& in) {
  // Cleared first so that any failure below leaves the value empty rather than holding its old
  // content.
  value.clear();
  const auto bytes = take_delimited(wire_type, in);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text))
    return decode_failure("invalid string value: data is not UTF-8 encoded");
  value.assign(text);
  return {};
}

DecodeResult<void> merge_bytes_field(WireType wire_type, Bytes& value, Input& in) {
  value.clear();
  const auto bytes = take_delimited(wire_type, in);
  if (!bytes) return std::unexpected(bytes.error());
  value.assign(bytes->begin(), bytes->end());
  return {};
}

DecodeResult<void> merge_empty_message(WireType wire_type, Input& in, std::uint32_t budget) {
  // The callback receives the budget already lowered by merge_delimited, and it skips every field
  // because the message defines none.
  return merge_delimited(wire_type, in, budget, [](FieldKey key, Input& inner, std::uint32_t b) {
    return skip_field(key.wire_type, key.field, inner, b);
  });
}

}  // namespace crv::proto
