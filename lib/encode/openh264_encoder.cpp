/*
 * Encodes captured BGRA frames to H.264 with the OpenH264 library. Each frame is size-checked,
 * cropped to even dimensions and converted into a reusable I420 buffer. The library is initialised
 * or reconfigured whenever that size changes, and the NAL units of all layers are joined into one
 * unit with a keyframe flag. A bitrate change replaces the library instance and clears the size
 * and buffer state, so the next frame initialises the new instance at the new rate. Any encode
 * error drops the buffer.
 */
#include "encode/openh264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "encode/colour_convert.h"

namespace crv::encode {
namespace {

using capture::CaptureError;
using capture::CaptureResult;

// The error text names the library call and its return code.
std::unexpected<CaptureError> library_error(std::string_view call, int code) {
  return std::unexpected(
      CaptureError::os("openh264: " + std::string(call) + " returned " + std::to_string(code)));
}

// A new library instance; the caller takes ownership at once.
CaptureResult<ISVCEncoder*> create_library_instance() {
  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  if (rc != 0) return library_error("WelsCreateSVCEncoder", rc);
  // A zero return code without an instance is treated as a failure too.
  if (raw == nullptr) {
    return std::unexpected(CaptureError::os("openh264: WelsCreateSVCEncoder gave no encoder"));
  }
  return raw;
}

}  // namespace

// Also runs for an instance that was never initialised, when an encoder is destroyed or replaced
// before its first frame.
void OpenH264Encoder::InstanceDeleter::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

CaptureResult<std::unique_ptr<OpenH264Encoder>> openh264_encoder_new(float fps,
                                                                     std::uint32_t kbps) {
  auto instance = create_library_instance();
  if (!instance) return std::unexpected(std::move(instance.error()));
  // The raw instance is wrapped at once, so it is released on every later path.
  return std::unique_ptr<OpenH264Encoder>(
      new OpenH264Encoder(OpenH264Encoder::Instance(*instance), fps, kbps));
}

// No library setup happens here. It waits for the first frame, when the size is known.
OpenH264Encoder::OpenH264Encoder(Instance instance, float fps, std::uint32_t kbps)
    : encoder_(std::move(instance)), fps_(fps), kbps_(kbps) {}

OpenH264Encoder::~OpenH264Encoder() = default;

CaptureResult<std::optional<EncodedFrame>> OpenH264Encoder::encode(const capture::Frame& frame,
                                                                   bool force_keyframe) {
  // Checked on the frame's own size and on every call, so an oversized frame is refused even
  // when its even part matches the size the instance already runs at.
  if (std::max(frame.width, frame.height) > kOpenH264MaxLong ||
      std::min(frame.width, frame.height) > kOpenH264MaxShort) {
    picture_.reset();
    return std::unexpected(CaptureError::os(std::string("openh264: ") + kOpenH264SizeLimitText));
  }
  // Clearing the low bit rounds each side down to even, so 1921x1081 is encoded as 1920x1080, the
  // halving that I420 chroma needs.
  auto unit = encode_picture(frame, Size{frame.width & ~1u, frame.height & ~1u}, force_keyframe);
  if (!unit) picture_.reset();
  return unit;
}

CaptureResult<std::optional<EncodedFrame>> OpenH264Encoder::encode_picture(
    const capture::Frame& frame, Size size, bool force_keyframe) {
  // The buffer is reallocated only when the even size changes, or after an error has dropped it.
  if (!picture_ || picture_->size != size) {
    picture_ = Picture{size, std::vector<std::uint8_t>(picture_size_420(size.width, size.height))};
  }
  // The conversion reads the even part of the rows in place, so odd sizes need no cropped copy.
  if (auto converted = convert_bgra_to_i420(best_convert_path(), nullptr, frame.data, frame.stride,
                                            size.width, size.height, picture_->i420);
      !converted) {
    return std::unexpected(CaptureError::os("I420 conversion: " + converted.error().text()));
  }

  if (force_keyframe) encoder_->ForceIntraFrame(true);  // fails harmlessly before initialisation
  // initialised_ is empty before the first initialisation and after a bitrate change. Either that
  // or a new size sends the frame through initialise.
  if (initialised_ != size) {
    if (auto ready = initialise(size); !ready) return std::unexpected(std::move(ready.error()));
  }

  const std::uint32_t chroma_stride = size.width / 2;
  std::uint8_t* y = picture_->i420.data();
  // The planes are contiguous: Y is width*height bytes, then U and V are (width/2)*(height/2)
  // bytes each. At 1920x1080, U starts at 2'073'600 and V at 2'592'000.
  std::uint8_t* u = y + std::size_t{size.width} * size.height;
  std::uint8_t* v = u + std::size_t{chroma_stride} * (size.height / 2);
  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iStride[0] = static_cast<int>(size.width);
  source.iStride[1] = static_cast<int>(chroma_stride);
  source.iStride[2] = static_cast<int>(chroma_stride);
  source.pData[0] = y;
  source.pData[1] = u;
  source.pData[2] = v;
  source.iPicWidth = static_cast<int>(size.width);
  source.iPicHeight = static_cast<int>(size.height);
  // The library receives the timestamp in whole milliseconds. The returned unit keeps the frame's
  // full-precision timestamp.
  source.uiTimeStamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(frame.timestamp).count();

  SFrameBSInfo info{};
  if (const int rc = encoder_->EncodeFrame(&source, &info); rc != 0) {
    return library_error("EncodeFrame", rc);
  }

  EncodedFrame unit;
  switch (info.eFrameType) {
    // With frame skipping enabled the library may encode nothing for a frame. That comes back as
    // success with no unit.
    case videoFrameTypeSkip:
    case videoFrameTypeInvalid:
      return std::nullopt;
    case videoFrameTypeIDR:
    case videoFrameTypeI:
      unit.keyframe = true;
      break;
    default:
      unit.keyframe = false;
      break;
  }

  // The layer count is clamped to the array bound before indexing sLayerInfo.
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t length = 0;
    // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the span to
    // copy.
    for (int n = 0; n < layer.iNalCount; ++n) {
      length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    unit.data.insert(unit.data.end(), layer.pBsBuf, layer.pBsBuf + length);
  }
  if (unit.data.empty()) return std::nullopt;
  // openh264 writes 42 C0: constraint_set0 and set1 only.
  mark_constrained_baseline(unit.data);
  unit.timestamp = frame.timestamp;
  return unit;
}

CaptureResult<void> OpenH264Encoder::initialise(Size size) {
  // The product is computed in 64 bits so that overflow can be checked. For example, 3'000'000
  // kbps gives 3e9 bit/s, above INT_MAX (2'147'483'647), and is refused.
  const std::uint64_t bitrate = std::uint64_t{kbps_} * 1000;
  if (bitrate > INT_MAX) {
    // The library takes the rate as an int; refuse rather than hand it a wrapped value.
    return std::unexpected(CaptureError::os("openh264: target bitrate " + std::to_string(bitrate) +
                                            " bit/s out of range, code " +
                                            std::to_string(cmInitParaError)));
  }

  SEncParamExt params;
  // The struct is zeroed before the library fills in its defaults, and the fields below override
  // those defaults.
  std::memset(&params, 0, sizeof params);
  if (const int rc = encoder_->GetDefaultParams(&params); rc != 0) {
    return library_error("GetDefaultParams", rc);
  }
  params.iUsageType = SCREEN_CONTENT_REAL_TIME;
  params.iPicWidth = static_cast<int>(size.width);
  params.iPicHeight = static_cast<int>(size.height);
  params.iTargetBitrate = static_cast<int>(bitrate);
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = fps_;
  params.bEnableFrameSkip = true;
  params.iMinQp = 0;
  params.iMaxQp = 51;
  params.iComplexityMode = LOW_COMPLEXITY;
  params.uiIntraPeriod = 0;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.iMultipleThreadIdc = 0;
  params.bEnableDenoise = false;
  params.bEnableBackgroundDetection = false;
  params.bEnableAdaptiveQuant = false;
  params.bEnableLongTermReference = false;
  params.bEnableSceneChangeDetect = true;
  params.iLoopFilterDisableIdc = 0;
  params.iLtrMarkPeriod = 30;
  params.iTemporalLayerNum = 1;
  params.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(size.width);
  layer.iVideoHeight = static_cast<int>(size.height);
  layer.fFrameRate = fps_;
  layer.iSpatialBitrate = static_cast<int>(bitrate);
  layer.iMaxSpatialBitrate = static_cast<int>(bitrate);
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  layer.bVideoSignalTypePresent = false;
  layer.bColorDescriptionPresent = false;

  // The first initialisation uses InitializeExt, then quiets logging and sets the I420 input
  // format. A later size change reconfigures the running instance and forces an intra frame, so
  // the stream at the new size starts with one.
  if (!initialised_) {
    if (const int rc = encoder_->InitializeExt(&params); rc != 0) {
      return library_error("InitializeExt", rc);
    }
    int trace = WELS_LOG_QUIET;
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
      return library_error("SetOption(trace level)", rc);
    }
    int format = videoFormatI420;
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
      return library_error("SetOption(data format)", rc);
    }
  } else {
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
      return library_error("SetOption(encode parameters)", rc);
    }
    if (const int rc = encoder_->ForceIntraFrame(true); rc != 0) {
      return library_error("ForceIntraFrame", rc);
    }
  }
  // The size is recorded only after every call has succeeded, so a failure retries initialisation
  // on the next frame.
  initialised_ = size;
  return {};
}

CaptureResult<void> OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
  // An unchanged rate keeps the running instance.
  if (kbps == kbps_) return {};
  auto fresh = create_library_instance();
  // If no new instance can be created, the old instance and rate stay in place.
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Assigning the new instance runs the deleter on the old one.
  encoder_ = Instance(*fresh);
  initialised_.reset();
  picture_.reset();
  kbps_ = kbps;
  return {};
}

}  // namespace crv::encode
