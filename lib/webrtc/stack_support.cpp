#include "webrtc/stack_support.h"

#include <algorithm>
#include <random>

namespace crv::webrtc {

SampleTrackBase::SampleTrackBase(RtpCodec codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)), rtcp_([this] {
        auto [sender, receiver] = async::make_queue<RtcpBatch>();
        unbound_sender_.emplace(std::move(sender));
        return std::move(receiver);
      }()) {}

boost::asio::awaitable<Result<std::vector<rtcp::Feedback>>> SampleTrackBase::read_rtcp() {
  {
    std::lock_guard lock(mutex_);
    if (unbound_sender_) co_return fail("the track is not sent on a peer connection");
  }
  auto batch = co_await rtcp_.receive();
  if (!batch) co_return fail("the track's RTP sender is closed");
  co_return std::move(*batch);
}

std::optional<async::Sender<RtcpBatch>> SampleTrackBase::take_rtcp_sender() {
  std::lock_guard lock(mutex_);
  return std::exchange(unbound_sender_, std::nullopt);
}

std::uint32_t random_ssrc() {
  static thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> dist(1, 0xFFFFFFFFu);
  return dist(rng);
}

std::vector<std::pair<std::uint32_t, RtcpBatch>> feedback_by_ssrc(
    std::span<const std::uint8_t> compound) {
  std::vector<std::pair<std::uint32_t, RtcpBatch>> out;
  const auto packets = rtcp::split_compound(compound);
  if (!packets) return out;
  for (const auto& packet : *packets) {
    auto feedback = rtcp::parse_feedback(packet);
    if (!feedback) continue;
    auto ssrcs = rtcp::destination_ssrcs(*feedback);
    std::ranges::sort(ssrcs);
    const auto [first, last] = std::ranges::unique(ssrcs);
    ssrcs.erase(first, last);
    for (auto ssrc : ssrcs) {
      auto it = std::ranges::find(out, ssrc, &std::pair<std::uint32_t, RtcpBatch>::first);
      if (it == out.end()) {
        out.emplace_back(ssrc, RtcpBatch{});
        it = out.end() - 1;
      }
      it->second.push_back(*feedback);
    }
  }
  return out;
}

}  // namespace crv::webrtc
