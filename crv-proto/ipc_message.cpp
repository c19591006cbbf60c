#include "crv-proto/ipc_message.h"

#include <algorithm>

namespace crv::proto {

std::size_t ipc_message_encoded_len(const IpcMessage& message) { return encoded_len(message); }

void encode_ipc_message(const IpcMessage& message, Bytes& out) {
  const std::size_t needed = out.size() + encoded_len(message);
  // Exact when the buffer is fresh; geometric when a caller appends many messages to one buffer.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  Writer writer(out);
  encode_fields(message, writer);
}

Bytes ipc_frame(const IpcMessage& message) {
  const std::size_t n = encoded_len(message);
  Bytes out;
  out.reserve(4 + n);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  Writer writer(out);
  encode_fields(message, writer);
  return out;
}

DecodeResult<IpcMessage> decode_ipc_message(std::span<const std::uint8_t> bytes) {
  return decode_message<IpcMessage>(Input(bytes));
}

}  // namespace crv::proto
