// System-audio capture for a session: the thread `crv-audio` captures what the default playback
// device plays, encodes it as Opus in 20 ms packets and puts them on the session's packet queue
// without ever waiting on it. Any failure is logged and the capture retried after 1 s, for as long
// as the session runs; each attempt opens the then-default device anew.
//
// The session owns the AudioCapture: it may flip enabled() at any time from any thread (while it
// is false, captured audio is discarded) and destroying the handle sets the stop flag and joins
// the thread (within one 10 ms period, or after the current 1 s wait). The packet queue closes
// when the thread ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "audio/loopback_source.h"
#include "audio/opus.h"
#include "base/async/queue.h"
#include "base/error.h"

namespace crv::audio {

struct AudioPacket {
  std::vector<std::uint8_t> data;  // one Opus packet, at most kMaxPacketBytes
  std::chrono::milliseconds duration = kFrameDuration;
};

// The session's packet queue holds this many packets (320 ms).
inline constexpr std::size_t kPacketQueueCapacity = 16;

inline constexpr std::chrono::milliseconds kCapturePeriod{10};
inline constexpr std::chrono::seconds kRetryDelay{1};

// What the thread body needs from outside: tests hand it a scripted source and a sleep that
// advances their script instead of the time.
struct LoopbackEnvironment {
  std::function<Result<std::unique_ptr<LoopbackSource>>()> open_source =
      open_default_loopback_source;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Body of `crv-audio`; returns when `stop` is seen, dropping `packets`.
void loopback_thread(const std::atomic<bool>& stop, async::BoundedSender<AudioPacket> packets,
                     const std::atomic<bool>& enabled, int bitrate,
                     const LoopbackEnvironment& environment = {});

class AudioCapture {
 public:
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  // Setting it asks the thread to end, without waiting for it.
  [[nodiscard]] std::atomic<bool>& stop() { return state_->stop; }
  [[nodiscard]] std::atomic<bool>& enabled() { return state_->enabled; }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> enabled{true};
  };
  friend Result<AudioCapture> start_audio_capture(async::BoundedSender<AudioPacket>,
                                                  LoopbackEnvironment);
  AudioCapture(std::shared_ptr<State> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  void stop_and_join();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts `crv-audio` at kAudioBitrate on the default playback device, or on what `environment`
// gives. Fails with the operating system's error when the thread cannot be created; `packets` is
// then released.
Result<AudioCapture> start_audio_capture(async::BoundedSender<AudioPacket> packets,
                                         LoopbackEnvironment environment = {});

}  // namespace crv::audio
