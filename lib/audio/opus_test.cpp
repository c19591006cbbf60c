/*
 * Checks the encoder three ways. The settings read back through opus_encoder_ctl must match the
 * track's values, and a wrong-sized frame must fail with an OpusError payload. One second of the
 * audio thread's output on a synthetic 1 kHz tone must decode with libopus to the same frequency,
 * level and channel balance.
 */
#include "audio/opus.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/loopback.h"
#include "audio/synthetic_source.h"

namespace crv::audio {
namespace {

TEST(AudioEncoder, CarriesTheTrackSettings) {
  auto encoder = AudioEncoder::create(kAudioBitrate);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().chain();
  opus_int32 bitrate = 0, complexity = 0, fec = 0, loss = 0, rate = 0, application = 0;
  ASSERT_EQ(opus_encoder_ctl(encoder->raw(), OPUS_GET_BITRATE(&bitrate)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(encoder->raw(), OPUS_GET_COMPLEXITY(&complexity)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(encoder->raw(), OPUS_GET_INBAND_FEC(&fec)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(encoder->raw(), OPUS_GET_PACKET_LOSS_PERC(&loss)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(encoder->raw(), OPUS_GET_SAMPLE_RATE(&rate)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(encoder->raw(), OPUS_GET_APPLICATION(&application)), OPUS_OK);
  EXPECT_EQ(bitrate, 96'000);
  EXPECT_EQ(complexity, 5);
  EXPECT_EQ(fec, 1);
  EXPECT_EQ(loss, 5);
  EXPECT_EQ(rate, 48'000);
  EXPECT_EQ(application, OPUS_APPLICATION_AUDIO);
}

TEST(AudioEncoder, ErrorsReadAsOpusErrors) {
  EXPECT_EQ(OpusError{-1}.text(), "opus error -1");
  auto encoder = AudioEncoder::create(kAudioBitrate);
  ASSERT_TRUE(encoder.has_value());
  const std::vector<float> short_frame(kFrameValues - 2);
  auto packet = encoder->encode(short_frame);
  ASSERT_FALSE(packet.has_value());
  // A short frame is refused as OPUS_BAD_ARG, whose code is -1.
  EXPECT_EQ(packet.error().text(), "opus error -1");
  ASSERT_NE(packet.error().find<OpusError>(), nullptr);
}

// What the audio thread sends decodes back to the tone it captured: same frequency, same level,
// both channels alike.
TEST(AudioEncoder, PacketsOfTheLoopDecodeBackToTheTone) {
  constexpr double kFrequency = 1'000.0;
  constexpr double kAmplitude = 0.25;
  constexpr int kPackets = 50;  // one second
  std::atomic<bool> stop{false};
  std::atomic<bool> enabled{true};
  int periods = 0;
  LoopbackEnvironment env{
      .open_source = []() -> Result<std::unique_ptr<LoopbackSource>> {
        // Half a frame, 480 pairs, per read, so each packet needs two reads.
        return std::make_unique<SyntheticToneSource>(
            ToneOptions{kFrequency, kAmplitude, kFrameSamples / 2});
      },
      .sleep = [&](std::chrono::milliseconds) { stop = ++periods > 2 * kPackets; },
  };
  auto [tx, rx] = async::make_bounded_queue<AudioPacket>(1000);
  loopback_thread(stop, std::move(tx), enabled, kAudioBitrate, env);

  int error = 0;
  std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(
      opus_decoder_create(kSampleRate, kChannels, &error), opus_decoder_destroy);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> pcm;
  int count = 0;
  while (auto packet = rx.try_receive()) {
    std::vector<float> out(kFrameValues);
    // Each packet must decode to a full 960-frame stereo frame.
    const int n = opus_decode_float(decoder.get(), packet->data.data(),
                                    static_cast<opus_int32>(packet->data.size()), out.data(),
                                    kFrameSamples, 0);
    ASSERT_EQ(n, kFrameSamples);
    pcm.insert(pcm.end(), out.begin(), out.end());
    ++count;
  }
  ASSERT_EQ(count, kPackets);

  // Skip the first 100 ms (the codec's start-up), then measure the left channel: the frequency
  // from the rising zero crossings (interpolated), the level as RMS. Bounds: 0.5 % and 5 %.
  const std::size_t first = kSampleRate / 10;
  const std::size_t frames = pcm.size() / kChannels;
  double first_crossing = -1, last_crossing = -1, sum_squares = 0, channel_difference = 0;
  int crossings = 0;
  for (std::size_t i = first; i < frames; ++i) {
    const double l = pcm[i * 2], r = pcm[i * 2 + 1];
    sum_squares += l * l;
    channel_difference = std::max(channel_difference, std::abs(l - r));
    // Valid because i starts at first, which is above zero.
    const double previous = pcm[(i - 1) * 2];
    if (previous < 0 && l >= 0) {
      // Linear interpolation between frames i − 1 and i: previous −0.1 and l 0.3 put the crossing
      // at i − 1 + 0.25.
      const double at = static_cast<double>(i - 1) + previous / (previous - l);
      if (first_crossing < 0) first_crossing = at;
      last_crossing = at;
      ++crossings;
    }
  }
  ASSERT_GT(crossings, 2);
  // The crossings span crossings − 1 whole cycles: 10 crossings over 432 frames give 9 × 48,000 /
  // 432 = 1,000 Hz.
  const double frequency = (crossings - 1) * kSampleRate / (last_crossing - first_crossing);
  const double rms = std::sqrt(sum_squares / static_cast<double>(frames - first));
  EXPECT_NEAR(frequency, kFrequency, kFrequency * 0.005);
  // A sine of peak 0.25 has an RMS of 0.25 / √2 ≈ 0.177.
  EXPECT_NEAR(rms, kAmplitude / std::numbers::sqrt2, kAmplitude / std::numbers::sqrt2 * 0.05);
  EXPECT_LT(channel_difference, 0.01);
}

}  // namespace
}  // namespace crv::audio
