// The stages that packets pass between the network and the application, each at a numeric
// position: incoming packets pass them in ascending order, outgoing ones in descending order.
// The stack provides the built-in stages; the application adds its own stages for incoming RTCP,
// which decide what reaches the tracks' RTCP readers. Assembled before the peer connection is
// built; the stack calls custom stages from its own threads, one compound at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace crv::webrtc {

// Keeps sent RTP packets for a short while and sends again those the remote reports lost
// (generic NACK, without a retransmission stream).
struct NackResponder {
  std::size_t history_packets = 1024;
  bool operator==(const NackResponder&) const = default;
};
// Reports gaps in received RTP with generic NACK.
struct NackGenerator {
  std::chrono::milliseconds interval{100};
  bool operator==(const NackGenerator&) const = default;
};
// Sends transport-wide congestion-control feedback for received RTP.
struct TwccReceiver {
  std::chrono::milliseconds interval{100};
  bool operator==(const TwccReceiver&) const = default;
};
struct ReceiverReports {
  std::chrono::milliseconds interval{1000};
  bool operator==(const ReceiverReports&) const = default;
};
struct SenderReports {
  std::chrono::milliseconds interval{1000};
  bool operator==(const SenderReports&) const = default;
};

// An application stage for incoming RTCP. It sees each compound after the stack's own stages
// have processed it, and returns the compound to hand on (possibly with fewer packets) or
// nullopt to consume it. Outgoing RTCP and all RTP pass it untouched.
class RtcpInterceptor {
 public:
  virtual ~RtcpInterceptor() = default;
  virtual std::optional<std::vector<std::uint8_t>> incoming_rtcp(
      std::vector<std::uint8_t> compound) = 0;
};

using Interceptor = std::variant<NackResponder, NackGenerator, TwccReceiver, ReceiverReports,
                                 SenderReports, std::shared_ptr<RtcpInterceptor>>;

class InterceptorChain {
 public:
  // A stage added at a position already taken replaces the earlier one.
  void add(int position, Interceptor interceptor);

  [[nodiscard]] const std::map<int, Interceptor>& stages() const { return stages_; }

  // The built-in stage of type T, if the chain holds one.
  template <typename T>
  [[nodiscard]] const T* find() const {
    for (const auto& [position, stage] : stages_) {
      if (const auto* s = std::get_if<T>(&stage)) return s;
    }
    return nullptr;
  }

  // Runs the application stages in ascending position; nullopt once one consumes the compound.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> incoming_rtcp(
      std::vector<std::uint8_t> compound) const;

 private:
  std::map<int, Interceptor> stages_;
};

}  // namespace crv::webrtc
