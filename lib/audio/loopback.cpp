/*
 * Runs the capture thread. start_audio_capture gives a shared State with the stop and enabled
 * flags to a new thread named crv-audio, and returns the handle that owns both. The thread repeats
 * capture attempts, logging each failure and sleeping kRetryDelay, until an attempt ends cleanly
 * or stop is seen. Each attempt drains the source into a FIFO every period, cuts it into frames,
 * skips all-zero frames and encodes the rest without blocking on the queue. Moving into or
 * destroying a handle stops and joins its thread first.
 */
#include "audio/loopback.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace crv::audio {
namespace {

constexpr const char* kTarget = "crv_audio::loopback";

// One capture attempt: open, capture until `stop`, stop. Any failure ends it; whatever was
// obtained is released on the way out, without stopping the stream.
Result<void> capture_attempt(const std::atomic<bool>& stop,
                             async::BoundedSender<AudioPacket>& packets,
                             const std::atomic<bool>& enabled, int bitrate,
                             const LoopbackEnvironment& environment) {
  auto source = environment.open_source();
  if (!source) return fail(std::move(source.error()));
  auto encoder = AudioEncoder::create(bitrate);
  if (!encoder) return fail(std::move(encoder.error()));
  // A failed start returns before stop(); the source is then destroyed as is.
  if (auto started = (*source)->start(); !started) return started;
  log::info(kTarget, "audio loopback capture started");

  // Captured samples not yet encoded: 400 ms of room to start with.
  std::vector<float> fifo;
  // 48000 × 2 × 4 / 10 = 38,400 floats.
  fifo.reserve(kSampleRate * kChannels * 4 / 10);
  while (!stop) {
    environment.sleep(kCapturePeriod);
    if (auto read = (*source)->read(fifo); !read) return read;
    // The source is still read while disabled, so no backlog builds up to be sent once it is
    // re-enabled.
    if (!enabled) {
      fifo.clear();
      continue;
    }
    std::size_t taken = 0;
    // taken never exceeds fifo.size(), so the subtraction cannot wrap. With 2,500 values and
    // 1,920-value frames (20 ms of 48 kHz stereo), one frame is encoded and 580 are kept.
    for (; fifo.size() - taken >= kFrameValues; taken += kFrameValues) {
      const std::span<const float> frame(fifo.data() + taken, kFrameValues);
      // Digital silence (0.0 and -0.0 alike) is not sent at all.
      if (std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.0F; })) continue;
      auto packet = encoder->encode(frame);
      if (!packet) return fail(std::move(packet.error()));
      // A full queue or a gone receiver drops the packet: capture must not fall behind.
      packets.try_send(AudioPacket{{packet->begin(), packet->end()}, kFrameDuration});
    }
    // Moves the incomplete tail to the front for the next period.
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  // Only a clean exit stops the stream; a failing stop() counts as a failed attempt.
  return (*source)->stop();
}

}  // namespace

void loopback_thread(const std::atomic<bool>& stop, async::BoundedSender<AudioPacket> packets,
                     const std::atomic<bool>& enabled, int bitrate,
                     const LoopbackEnvironment& environment) {
  if (stop) return;
  for (;;) {
    auto attempt = capture_attempt(stop, packets, enabled, bitrate, environment);
    if (attempt) return;
    log::warn(kTarget, "audio capture stopped; retrying", {{"error", attempt.error().text()}});
    environment.sleep(kRetryDelay);
    // Checked after the wait, so a stop set during the delay ends the thread without opening the
    // device again.
    if (stop) return;
  }
}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    // The current thread must be joined before a new std::thread is assigned, since assigning over
    // a joinable thread calls std::terminate.
    stop_and_join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioCapture::~AudioCapture() { stop_and_join(); }

void AudioCapture::stop_and_join() {
  // A moved-from handle has a null state_ and no joinable thread.
  if (state_) state_->stop = true;
  if (thread_.joinable()) thread_.join();
}

Result<AudioCapture> start_audio_capture(async::BoundedSender<AudioPacket> packets,
                                         LoopbackEnvironment environment) {
  auto state = std::make_shared<AudioCapture::State>();
  try {
    std::thread thread([state, packets = std::move(packets),
                        environment = std::move(environment)]() mutable {
      name_current_thread("crv-audio");
      loopback_thread(state->stop, std::move(packets), state->enabled, kAudioBitrate, environment);
    });
    return AudioCapture(std::move(state), std::move(thread));
  } catch (const std::system_error& e) {
    return fail(Error::os("starting thread crv-audio: " + e.code().message(), e.code().value()));
  }
}

}  // namespace crv::audio
