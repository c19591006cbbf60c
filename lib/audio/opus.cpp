/*
 * Wraps libopus's encoder. create builds a 48 kHz stereo general-audio encoder and applies
 * bitrate, complexity, in-band FEC and expected loss in that order, stopping at the first ctl that
 * fails. encode turns exactly one interleaved 20 ms frame into a packet held in a reused buffer of
 * kMaxPacketBytes. Every failure carries its Opus code as an OpusError payload.
 */
#include "audio/opus.h"

#include <opus.h>

namespace crv::audio {

void AudioEncoder::Destroy::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }

AudioEncoder::AudioEncoder(std::unique_ptr<::OpusEncoder, Destroy> encoder)
    : encoder_(std::move(encoder)), packet_(kMaxPacketBytes) {}

AudioEncoder::~AudioEncoder() = default;

Result<AudioEncoder> AudioEncoder::create(int bitrate) {
  int rc = OPUS_OK;
  std::unique_ptr<::OpusEncoder, Destroy> encoder(
      opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &rc));
  // An encoder reported as OK yet null is turned into OPUS_ALLOC_FAIL, so the error never carries
  // OPUS_OK.
  if (rc != OPUS_OK || !encoder)
    return fail(OpusError{rc == OPUS_OK ? OPUS_ALLOC_FAIL : rc}.to_error());
  ::OpusEncoder* e = encoder.get();
  int result = opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate));
  if (result == OPUS_OK) result = opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kComplexity));
  if (result == OPUS_OK) result = opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  if (result == OPUS_OK) {
    result = opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(kPacketLossPercent));
  }
  if (result != OPUS_OK) return fail(OpusError{result}.to_error());
  return AudioEncoder(std::move(encoder));
}

Result<std::span<const std::uint8_t>> AudioEncoder::encode(std::span<const float> frame) {
  // Any size but kFrameValues, 1,920 values, is refused before libopus sees it; opus_encode_float
  // takes the per-channel count, 960.
  if (frame.size() != kFrameValues) return fail(OpusError{OPUS_BAD_ARG}.to_error());
  const opus_int32 n = opus_encode_float(encoder_.get(), frame.data(), kFrameSamples,
                                         packet_.data(), static_cast<opus_int32>(packet_.size()));
  if (n < 0) return fail(OpusError{n}.to_error());
  return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
}

}  // namespace crv::audio
