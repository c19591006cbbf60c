// The agent's whole congestion response for video: the viewer's receiver reports move the
// encoder's target down fast on loss and up slowly without it, between a floor and the
// configured bitrate; its picture-loss and full-intra requests ask for a keyframe.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "base/log.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/session/session_tasks.h"

namespace crv {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// kbps x factor in single precision, the fraction dropped, saturating at the ends of u32.
std::uint32_t scaled(std::uint32_t kbps, float factor) {
  const float product = static_cast<float>(kbps) * factor;
  if (!(product > 0.0f)) return 0;
  if (product >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(product);
}

class BitrateController {
 public:
  explicit BitrateController(const BitrateControllerInputs& inputs)
      : inputs_(inputs), current_kbps_(inputs.start_kbps) {}

  // One reception report block about the video stream, with its fraction lost out of 256.
  void on_report(std::uint8_t fraction_lost) {
    const float loss = static_cast<float>(fraction_lost) * (1.0f / 256.0f);
    std::uint32_t candidate = current_kbps_;
    if (loss > 0.1f) {
      candidate = scaled(current_kbps_, 0.7f);
    } else if (loss > 0.02f) {
      candidate = scaled(current_kbps_, 0.9f);
    } else if (loss < 0.01f) {
      // Climbing back is limited to one step a second, whatever the report rate.
      const auto now = inputs_.clock->now();
      if (!last_increase_ ||
          std::chrono::duration_cast<std::chrono::seconds>(now - *last_increase_).count() >= 1) {
        last_increase_ = now;
        const std::uint32_t raised = scaled(current_kbps_, 1.08f);
        candidate = raised > std::numeric_limits<std::uint32_t>::max() - 50
                        ? std::numeric_limits<std::uint32_t>::max()
                        : raised + 50;
      }
    }

    const std::uint32_t next = std::clamp(candidate, inputs_.min_kbps, inputs_.max_kbps);
    if (next == current_kbps_) return;
    current_kbps_ = next;
    log::debug(kSessionTarget, "video bitrate adjusted",
               {{"kbps", next}, {"fraction_lost", fraction_lost}});
    send_media_command(inputs_.media_commands, media::SetBitrate{.kbps = next});
  }

 private:
  const BitrateControllerInputs& inputs_;
  std::uint32_t current_kbps_;
  std::optional<async::Clock::TimePoint> last_increase_;
};

}  // namespace

std::uint32_t bitrate_floor_kbps(std::uint32_t configured_kbps) {
  return std::min(configured_kbps, std::max(configured_kbps / 4, std::uint32_t{500}));
}

boost::asio::awaitable<void> run_bitrate_controller(BitrateControllerInputs inputs) {
  BitrateController controller(inputs);
  for (;;) {
    auto batch = co_await inputs.video_track->read_rtcp();
    // The track's sender is closed: video goes on at the last bitrate.
    if (!batch) co_return;
    for (const auto& feedback : *batch) {
      std::visit(
          Overloaded{
              [&](const webrtc::rtcp::PictureLossIndication&) {
                inputs.keyframe_request->store(true);
              },
              [&](const webrtc::rtcp::FullIntraRequest&) { inputs.keyframe_request->store(true); },
              [&](const webrtc::rtcp::ReceiverReport& report) {
                for (const auto& block : report.reports) {
                  if (block.ssrc == inputs.video_ssrc) controller.on_report(block.fraction_lost);
                }
              },
          },
          feedback);
    }
  }
}

}  // namespace crv
