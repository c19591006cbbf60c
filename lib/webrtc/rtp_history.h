// The last sent RTP packets of one stream by sequence number, so that packets the remote reports
// lost can be sent again. Holds at most `capacity` packets (rounded up to a power of two); a
// newer packet takes the place of the one 'capacity' numbers before it. Not thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace crv::webrtc {

template <typename Packet>
class RtpHistory {
 public:
  explicit RtpHistory(std::size_t capacity)
      : slots_(std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity)) {}

  void record(std::uint16_t sequence, Packet packet) {
    auto& slot = slots_[sequence & (slots_.size() - 1)];
    slot.sequence = sequence;
    slot.packet = std::move(packet);
  }

  // The packet sent with this number, if it is still held.
  [[nodiscard]] const Packet* find(std::uint16_t sequence) const {
    const auto& slot = slots_[sequence & (slots_.size() - 1)];
    if (!slot.packet || slot.sequence != sequence) return nullptr;
    return &*slot.packet;
  }

  [[nodiscard]] std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    std::optional<Packet> packet;
  };
  std::vector<Slot> slots_;
};

}  // namespace crv::webrtc
