// Where system audio comes from: the mix that the default playback device plays, as interleaved
// 32-bit float stereo at 48 kHz. One source per capture attempt, used by the audio thread only;
// destroying it releases the device without stopping the stream first.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"

namespace crv::audio {

class LoopbackSource {
 public:
  LoopbackSource() = default;
  LoopbackSource(const LoopbackSource&) = delete;
  LoopbackSource& operator=(const LoopbackSource&) = delete;
  virtual ~LoopbackSource() = default;

  virtual Result<void> start() = 0;
  // Appends every buffer that is ready now (possibly none) to `samples`; buffers the device flags
  // as silent are appended as zeros.
  virtual Result<void> read(std::vector<float>& samples) = 0;
  virtual Result<void> stop() = 0;
};

// Opens the current default playback device for loopback capture. Windows: Core Audio (WASAPI)
// loopback. Linux: the monitor of the default PulseAudio/PipeWire sink where a sound server runs,
// otherwise a synthetic tone paced by the clock.
Result<std::unique_ptr<LoopbackSource>> open_default_loopback_source();

}  // namespace crv::audio
