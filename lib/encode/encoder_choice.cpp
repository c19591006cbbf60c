/*
 * Picks the H.264 encoder from the preference. Software goes straight to OpenH264, and Hardware
 * returns the factory's encoder or its error. Auto asks the factory and, if it fails, logs a
 * warning with the error and falls back to OpenH264. create_video_encoder supplies mf_encoder_new
 * as the factory.
 */
#include "encode/encoder_choice.h"

#include <utility>

#include "base/log.h"
#include "encode/openh264_encoder.h"

namespace crv::encode {
namespace {

capture::CaptureResult<ChosenEncoder> software_encoder(float fps, std::uint32_t kbps) {
  auto encoder = openh264_encoder_new(fps, kbps);
  // An OpenH264 failure is passed on unchanged, so Software and Auto can still fail.
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return ChosenEncoder{std::move(*encoder), kSoftwareEncoderLabel};
}

}  // namespace

capture::CaptureResult<ChosenEncoder> choose_video_encoder(EncoderPreference preference,
                                                           std::uint32_t width,
                                                           std::uint32_t height, float fps,
                                                           std::uint32_t kbps,
                                                           const HardwareFactory& hardware) {
  if (preference == EncoderPreference::Software) return software_encoder(fps, kbps);
  auto chosen = hardware(width, height, fps, kbps);
  if (chosen) return ChosenEncoder{std::move(chosen->encoder), std::move(chosen->name)};
  // Only Auto gets past here; the warning's error field carries the hardware error text.
  if (preference == EncoderPreference::Hardware) return std::unexpected(std::move(chosen.error()));
  log::warn("crv_encode", "hardware encoder unavailable; falling back to OpenH264",
            {{"error", chosen.error().text()}});
  return software_encoder(fps, kbps);
}

capture::CaptureResult<ChosenEncoder> create_video_encoder(EncoderPreference preference,
                                                           std::uint32_t width,
                                                           std::uint32_t height, float fps,
                                                           std::uint32_t kbps) {
  return choose_video_encoder(preference, width, height, fps, kbps, mf_encoder_new);
}

}  // namespace crv::encode
