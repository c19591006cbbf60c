/*
 * Produces the tone as interleaved stereo, counting sample pairs in produced_ so each read
 * continues the sine's phase. A fixed frames_per_read appends that many pairs per read; with 0 a
 * read appends what the steady clock says has played since start, less what was already produced.
 */
#include "audio/synthetic_source.h"

#include <cmath>
#include <numbers>

#include "audio/opus.h"

namespace crv::audio {

Result<void> SyntheticToneSource::start() {
  started_ = std::chrono::steady_clock::now();
  return {};
}

Result<void> SyntheticToneSource::read(std::vector<float>& samples) {
  std::size_t frames = options_.frames_per_read;
  if (frames == 0) {
    const auto played = std::chrono::steady_clock::now() - started_;
    // Example: 25 ms after start, 1,200 pairs are due; with 960 produced, 240 are appended. A
    // clock at or behind produced_ appends none.
    const auto due = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(played).count() * kSampleRate /
        1'000'000);
    frames = due > produced_ ? due - produced_ : 0;
  }
  const double step = 2.0 * std::numbers::pi * options_.frequency / kSampleRate;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(options_.amplitude *
                                          std::sin(step * static_cast<double>(produced_ + i)));
    samples.push_back(value);
    samples.push_back(value);
  }
  produced_ += frames;
  return {};
}

}  // namespace crv::audio
