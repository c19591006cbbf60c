/*
 * Binds the generic encode_message and decode_message templates to DataMessage, with one decode
 * entry for byte spans and one for string views.
 */
#include "crv-proto/data_message.h"

namespace crv::proto {

Bytes encode_data_message(const DataMessage& message) { return encode_message(message); }

DecodeResult<DataMessage> decode_data_message(std::span<const std::uint8_t> payload) {
  return decode_message<DataMessage>(Input(payload));
}

DecodeResult<DataMessage> decode_data_message(std::string_view payload) {
  return decode_message<DataMessage>(Input(payload));
}

}  // namespace crv::proto
