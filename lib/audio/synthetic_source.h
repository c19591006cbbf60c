// A known tone as system audio: the source of the audio tests, and of the Linux receiver when no
// sound server runs. The same sine on both channels, continuous across reads.
#pragma once

#include <chrono>
#include <cstddef>

#include "audio/loopback_source.h"

namespace crv::audio {

struct ToneOptions {
  double frequency = 1'000.0;  // Hz
  double amplitude = 0.25;     // peak, of full scale 1.0
  // Sample pairs appended per read; 0: as many as the steady clock says have played since start.
  std::size_t frames_per_read = 0;
};

class SyntheticToneSource final : public LoopbackSource {
 public:
  explicit SyntheticToneSource(ToneOptions options) : options_(options) {}

  Result<void> start() override;
  Result<void> read(std::vector<float>& samples) override;
  Result<void> stop() override { return {}; }

 private:
  ToneOptions options_;
  std::chrono::steady_clock::time_point started_;
  std::size_t produced_ = 0;  // sample pairs
};

}  // namespace crv::audio
