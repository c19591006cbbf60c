// What the workers produce, carried to the viewer: encoded video and audio onto their tracks,
// one write in flight per track, and the local clipboard text onto "control" while the session
// may use the clipboard.
#include <string>
#include <string_view>

#include "base/log.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/session/session_tasks.h"

namespace crv {
namespace {

// A viewer that has gone without the peer connection noticing yet makes every write fail: three
// seconds of frames at 30 fps are enough to tell that from a passing hiccup.
constexpr std::uint32_t kMaxConsecutiveErrors = 90;
constexpr std::size_t kMaxErrorBytes = 160;

// At most `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back up over the continuation bytes of a character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

boost::asio::awaitable<void> run_video_sender(VideoSenderInputs inputs) {
  auto last_write = inputs.clock->now();
  std::uint32_t consecutive_errors = 0;

  for (;;) {
    auto frame = co_await inputs.frames.receive();
    // The media pipeline stopped: `send_failed` goes unfired with the inputs.
    if (!frame) co_return;

    // Each sample lasts from the start of the previous write to this one, so the RTP clock
    // follows the wall clock on a still screen (one frame a second) as on a busy one.
    const auto now = inputs.clock->now();
    const auto duration = now > last_write ? now - last_write : async::Clock::Duration::zero();
    last_write = now;

    // Named apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    webrtc::Sample sample{.data = std::move(frame->data), .timestamp = now, .duration = duration};
    auto written = co_await inputs.video_track->write_sample(std::move(sample));
    if (written) {
      consecutive_errors = 0;
      continue;
    }
    if (consecutive_errors++ == 0) {
      log::warn(kSessionTarget, "write_sample failed",
                {{"error", cut_utf8(written.error().text(), kMaxErrorBytes)}});
    }
    if (consecutive_errors >= kMaxConsecutiveErrors) {
      log::warn(kSessionTarget, "video sender keeps failing; ending session",
                {{"consecutive_errors", consecutive_errors}});
      inputs.send_failed.send(std::monostate{});
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_audio_sender(AudioSenderInputs inputs) {
  for (;;) {
    auto packet = co_await inputs.packets.receive();
    if (!packet) co_return;
    webrtc::Sample sample{.data = std::move(packet->data),
                          .timestamp = inputs.clock->now(),
                          .duration = packet->duration};
    auto written = co_await inputs.audio_track->write_sample(std::move(sample));
    if (!written) {
      // The session goes on without sound; video and input are not affected.
      log::warn(kSessionTarget, "audio write failed", {{"error", written.error().text()}});
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_clipboard_forwarder(ClipboardForwarderInputs inputs) {
  for (;;) {
    auto text = co_await inputs.local_text.receive();
    if (!text) co_return;
    // Read per text, so a revoked permission holds back the very next copy; what is copied
    // meanwhile is not sent later.
    if (!inputs.permissions.get().value.clipboard) continue;
    auto message = proto::encode_data_message(
        {.seq = 0, .body = proto::ClipboardData{.text = std::move(*text)}});
    (void)co_await inputs.control_channel->send(std::move(message));
  }
}

}  // namespace crv
