// The hardware H.264 encoder on a Media Foundation encoder transform (MFT).
// initguid.h and windows.h must come first.
// clang-format off
#include <initguid.h>  // the Media Foundation GUIDs used here are defined in this unit
#include <windows.h>
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>
#include <strmif.h>  // ICodecAPI
// clang-format on

#include "encode/mf_encoder_win.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/wide.h"
#include "capture/capture_error_win.h"
#include "encode/colour_convert.h"
#include "encode/mf_encoder.h"
#include "encode/mf_platform_win.h"
#include "encode/poll_timer_win.h"

namespace crv::encode {
namespace {

using capture::CaptureError;
using capture::CaptureResult;
using std::chrono::steady_clock;

constexpr const char* kLog = "crv_encode::mf";
constexpr auto kEventWait = std::chrono::milliseconds(100);
constexpr auto kEventPoll = std::chrono::microseconds(500);

// The one owner of a COM reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adopts a reference the caller already holds.
  explicit ComPtr(T* p) : p_(p) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  // For out-parameters: drops the current reference first.
  T** put() {
    reset();
    return &p_;
  }
  [[nodiscard]] T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  template <typename U>
  HRESULT query(REFIID iid, ComPtr<U>& out) const {
    return p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
  }

 private:
  T* p_ = nullptr;
};

std::unexpected<CaptureError> failed(const char* step, HRESULT hr) {
  return std::unexpected(capture::os_error(step, hr));
}
// A call that reported success but handed back no object.
std::unexpected<CaptureError> no_object(const char* step) { return failed(step, E_POINTER); }
std::unexpected<CaptureError> unsupported(const char* text) {
  return std::unexpected(CaptureError::unsupported(text));
}

std::uint64_t pack_pair(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

std::uint32_t bits_per_second(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(bps);
}

HRESULT set_codec_u32(ICodecAPI* api, const GUID& property, std::uint32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return api->SetValue(&property, &v);
}

HRESULT set_codec_bool(ICodecAPI* api, const GUID& property, bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return api->SetValue(&property, &v);
}

// One MFStartup, paired with its MFShutdown; the platform calls made while it lasts go through
// its table.
class MfSession {
 public:
  static CaptureResult<MfSession> start(const MfPlatform& mf) {
    if (const HRESULT hr = mf.MFStartup(MF_VERSION, MFSTARTUP_LITE); FAILED(hr)) {
      return failed("MFStartup", hr);
    }
    return MfSession(mf);
  }
  MfSession(MfSession&& other) noexcept
      : mf_(other.mf_), active_(std::exchange(other.active_, false)) {}
  MfSession& operator=(MfSession&&) = delete;
  ~MfSession() {
    if (active_) mf_.MFShutdown();
  }

  [[nodiscard]] const MfPlatform& mf() const { return mf_; }

 private:
  explicit MfSession(const MfPlatform& mf) : mf_(mf) {}
  MfPlatform mf_;
  bool active_ = true;
};

// A transform to try: an activation object of the system, or a transform already made.
struct Candidate {
  std::string name;
  ComPtr<IMFActivate> activate;
  ComPtr<IMFTransform> transform;
};

std::string friendly_name(IMFActivate* activate) {
  wchar_t* text = nullptr;
  UINT32 length = 0;
  if (FAILED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) ||
      text == nullptr) {
    return "unknown";
  }
  std::string name = narrow(std::wstring_view(text, length));
  CoTaskMemFree(text);
  return name;
}

CaptureResult<std::vector<Candidate>> hardware_candidates(const MfPlatform& mf) {
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  const HRESULT hr =
      mf.MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                   nullptr, &output, &activates, &count);
  if (FAILED(hr)) return failed("MFTEnumEx", hr);
  std::vector<Candidate> candidates;
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<IMFActivate> activate(activates[i]);
    if (!activate) continue;
    std::string name = friendly_name(activate.get());
    candidates.push_back({std::move(name), std::move(activate), {}});
  }
  CoTaskMemFree(activates);
  if (candidates.empty()) return unsupported(kNoHardwareEncoder);
  return candidates;
}

// A transform configured and streaming. Destroying it ends the stream and releases its
// MFStartup last.
struct Transform {
  MfSession session;
  std::string name;
  ComPtr<IMFActivate> activate;  // absent for a transform handed in ready-made
  ComPtr<IMFTransform> transform;
  ComPtr<IMFMediaEventGenerator> events;
  ComPtr<ICodecAPI> codec_api;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t output_buffer_size = 0;
  bool provides_samples = false;
  std::uint32_t pending_inputs = 0;
  std::vector<std::uint8_t> nv12;
  bool streaming = false;  // begin-streaming was accepted: the end needs announcing

  explicit Transform(MfSession s) : session(std::move(s)) {}
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  ~Transform() {
    if (transform && streaming) {
      // Nothing is awaited: the stream is abandoned, not flushed out.
      transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
      transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
      transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    }
    codec_api.reset();
    events.reset();
    // An asynchronous transform runs threads of its own that only a shutdown ends; released
    // without one it keeps them (and its hardware session) until the process ends.
    if (transform) {
      ComPtr<IMFShutdown> shutdown;
      if (SUCCEEDED(transform.query(IID_IMFShutdown, shutdown)) && shutdown) shutdown->Shutdown();
    }
    transform.reset();
    if (activate) activate->ShutdownObject();
    activate.reset();
  }
};

struct Settings {
  std::uint32_t width;
  std::uint32_t height;
  float fps;
  std::uint32_t kbps;
};

CaptureResult<void> set_output_type(const MfPlatform& mf, IMFTransform* transform,
                                    const Settings& s) {
  ComPtr<IMFMediaType> type;
  if (const HRESULT hr = mf.MFCreateMediaType(type.put()); FAILED(hr)) {
    return failed("MFCreateMediaType", hr);
  }
  if (!type) return no_object("MFCreateMediaType");
  const std::uint64_t frame_size = pack_pair(s.width, s.height);
  const std::uint64_t frame_rate = pack_pair(mf_frame_rate(s.fps), 1);
  HRESULT hr;
  if (FAILED(hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video))) {
    return failed("out major", hr);
  }
  if (FAILED(hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264))) {
    return failed("out subtype", hr);
  }
  if (FAILED(hr = type->SetUINT32(MF_MT_AVG_BITRATE, bits_per_second(s.kbps)))) {
    return failed("out bitrate", hr);
  }
  if (FAILED(hr = type->SetUINT64(MF_MT_FRAME_SIZE, frame_size))) {
    return failed("out frame size", hr);
  }
  if (FAILED(hr = type->SetUINT64(MF_MT_FRAME_RATE, frame_rate))) {
    return failed("out frame rate", hr);
  }
  if (FAILED(hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive))) {
    return failed("out interlace", hr);
  }
  if (FAILED(hr = type->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_ConstrainedBase))) {
    return failed("out profile", hr);
  }
  if (FAILED(hr = transform->SetOutputType(0, type.get(), 0))) return failed("SetOutputType", hr);
  return {};
}

CaptureResult<void> set_input_type(IMFTransform* transform, const Settings& s) {
  ComPtr<IMFMediaType> type;
  for (DWORD index = 0;; ++index) {
    if (FAILED(transform->GetInputAvailableType(0, index, type.put())) || !type) {
      return unsupported("encoder does not accept NV12");
    }
    GUID subtype{};
    if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) break;
  }
  HRESULT hr;
  if (FAILED(hr = type->SetUINT64(MF_MT_FRAME_SIZE, pack_pair(s.width, s.height)))) {
    return failed("in frame size", hr);
  }
  if (FAILED(hr = type->SetUINT64(MF_MT_FRAME_RATE, pack_pair(mf_frame_rate(s.fps), 1)))) {
    return failed("in frame rate", hr);
  }
  if (FAILED(hr = transform->SetInputType(0, type.get(), 0))) return failed("SetInputType", hr);
  return {};
}

// Activates one candidate and brings it to streaming with our configuration.
CaptureResult<void> configure(Transform& t, Candidate& candidate, const Settings& s) {
  HRESULT hr;
  if (candidate.transform) {
    t.transform = std::move(candidate.transform);
  } else {
    t.activate = std::move(candidate.activate);
    if (FAILED(hr = t.activate->ActivateObject(IID_IMFTransform,
                                               reinterpret_cast<void**>(t.transform.put())))) {
      return failed("ActivateObject", hr);
    }
    if (!t.transform) return no_object("ActivateObject");
  }

  ComPtr<IMFAttributes> attributes;
  if (FAILED(hr = t.transform->GetAttributes(attributes.put()))) {
    return failed("GetAttributes", hr);
  }
  if (!attributes) return no_object("GetAttributes");
  UINT32 async = 0;
  if (FAILED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) || async == 0) {
    return unsupported("synchronous encoder MFT");
  }
  if (FAILED(hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE))) {
    return failed("MF_TRANSFORM_ASYNC_UNLOCK", hr);
  }
  attributes->SetUINT32(MF_LOW_LATENCY, TRUE);  // a hint; transforms without it still work

  // Rate control through ICodecAPI is best effort: what a driver refuses keeps its default.
  if (SUCCEEDED(t.transform.query(IID_ICodecAPI, t.codec_api)) && t.codec_api) {
    ICodecAPI* api = t.codec_api.get();
    set_codec_bool(api, CODECAPI_AVLowLatencyMode, true);
    set_codec_u32(api, CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR);
    set_codec_u32(api, CODECAPI_AVEncCommonMeanBitRate, bits_per_second(s.kbps));
    set_codec_u32(api, CODECAPI_AVEncMPVDefaultBPictureCount, 0);
    // No periodic keyframes: the viewer asks for one when it needs it.
    set_codec_u32(api, CODECAPI_AVEncMPVGOPSize, 0x7FFFFFFF);
  } else {
    t.codec_api.reset();
  }

  if (auto out = set_output_type(t.session.mf(), t.transform.get(), s); !out) return out;
  if (auto in = set_input_type(t.transform.get(), s); !in) return in;

  MFT_OUTPUT_STREAM_INFO info{};
  if (FAILED(hr = t.transform->GetOutputStreamInfo(0, &info))) {
    return failed("GetOutputStreamInfo", hr);
  }
  t.output_buffer_size = mf_output_buffer_size(info.cbSize);
  t.provides_samples = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;

  if (FAILED(hr = t.transform.query(IID_IMFMediaEventGenerator, t.events)))
    return failed("event generator", hr);
  if (!t.events) return no_object("event generator");

  if (FAILED(hr = t.transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0))) {
    return failed("flush", hr);
  }
  if (FAILED(hr = t.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0))) {
    return failed("begin streaming", hr);
  }
  t.streaming = true;
  if (FAILED(hr = t.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) {
    return failed("start of stream", hr);
  }
  return {};
}

// Tries the candidates in order; the first that takes the configuration is kept.
CaptureResult<std::unique_ptr<Transform>> open_candidates(MfSession session,
                                                          std::vector<Candidate> candidates,
                                                          const Settings& s) {
  std::optional<MfSession> held(std::move(session));
  std::optional<CaptureError> last_error;
  for (Candidate& candidate : candidates) {
    auto t = std::make_unique<Transform>(std::move(*held));
    held.reset();
    t->name = candidate.name;
    t->width = s.width;
    t->height = s.height;
    auto configured = configure(*t, candidate, s);
    if (configured) {
      log::info(kLog, "hardware H.264 encoder ready",
                {{"encoder", t->name},
                 {"width", s.width},
                 {"height", s.height},
                 {"fps", s.fps},
                 {"bitrate_kbps", s.kbps}});
      t->nv12.assign(picture_size_420(s.width, s.height), 0);
      t->pending_inputs = 0;
      return t;
    }
    log::warn(kLog, "hardware encoder rejected configuration",
              {{"encoder", candidate.name}, {"error", configured.error().text()}});
    last_error = std::move(configured.error());
    // The MFStartup carries over to the next candidate; the failed transform is shut down now.
    held.emplace(std::move(t->session));
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  return unsupported("no usable hardware H.264 encoder");
}

// Media Foundation that could not be loaded fails here, as a failed MFStartup does.
CaptureResult<MfSession> start_media_foundation(const CaptureResult<MfPlatform>& platform) {
  // The worker thread joins the multithreaded apartment for good; an earlier join is fine.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!platform) return std::unexpected(platform.error());
  return MfSession::start(*platform);
}

Settings even(const Settings& requested) {
  return {requested.width & ~1u, requested.height & ~1u, requested.fps, requested.kbps};
}

// A failure drops `session` (or the transform holding it): MFShutdown.
CaptureResult<std::unique_ptr<Transform>> open_transform(MfSession session,
                                                         const Settings& requested) {
  auto candidates = hardware_candidates(session.mf());
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  return open_candidates(std::move(session), std::move(*candidates), even(requested));
}

class MfEncoder final : public VideoEncoder {
 public:
  MfEncoder(std::unique_ptr<Transform> t, float fps, std::uint32_t kbps)
      : t_(std::move(t)), fps_(fps), kbps_(kbps) {}

  CaptureResult<std::optional<EncodedFrame>> encode(const capture::Frame& frame,
                                                    bool force_keyframe) override {
    return mf_encode(frame, force_keyframe);
  }
  CaptureResult<void> set_bitrate(std::uint32_t kbps) override { return mf_set_bitrate(kbps); }

 private:
  CaptureResult<std::optional<EncodedFrame>> mf_encode(const capture::Frame& frame,
                                                       bool force_keyframe);
  CaptureResult<void> submit(const capture::Frame& frame, bool force_keyframe);
  CaptureResult<void> mf_set_bitrate(std::uint32_t kbps);
  // The next event type of the transform, or nothing once the deadline has passed.
  CaptureResult<std::optional<MediaEventType>> mf_next_event(steady_clock::time_point deadline);
  CaptureResult<std::optional<EncodedFrame>> mf_process_output();

  // The unit an encode call holds back until it has a newer one; dropping one puts the encoder
  // in debt of a keyframe.
  class Held {
   public:
    explicit Held(bool& key_owed) : key_owed_(key_owed) {}
    void replace(EncodedFrame unit) {
      if (unit_) key_owed_ = true;
      unit_ = std::move(unit);
    }
    std::optional<EncodedFrame> take() { return std::exchange(unit_, std::nullopt); }
    std::unexpected<CaptureError> fail(CaptureError error) {
      if (unit_) key_owed_ = true;
      unit_.reset();
      return std::unexpected(std::move(error));
    }

   private:
    bool& key_owed_;
    std::optional<EncodedFrame> unit_;
  };

  std::unique_ptr<Transform> t_;
  float fps_;
  std::uint32_t kbps_;
  bool key_owed_ = false;  // a unit was dropped: the next submitted frame is a keyframe
  PollTimer poll_timer_;
};

CaptureResult<std::optional<EncodedFrame>> MfEncoder::mf_encode(const capture::Frame& frame,
                                                                bool force_keyframe) {
  if ((frame.width & ~1u) != t_->width || (frame.height & ~1u) != t_->height) {
    // This thread has joined the apartment already; the new transform has an MFStartup of its own.
    auto session = MfSession::start(t_->session.mf());
    if (!session) return std::unexpected(std::move(session.error()));
    auto rebuilt = open_transform(std::move(*session), {frame.width, frame.height, fps_, kbps_});
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    t_ = std::move(*rebuilt);
    key_owed_ = false;  // a new stream begins with a keyframe anyway
  }

  // Wait for the transform to ask for input; output that arrives meanwhile is kept (the newest).
  // Every unit that is dropped here leaves the viewer's next pictures without their reference,
  // so the next frame submitted is forced to be a keyframe.
  Held held(key_owed_);
  auto deadline = steady_clock::now() + kEventWait;
  while (t_->pending_inputs == 0) {
    auto event = mf_next_event(deadline);
    if (!event) return held.fail(std::move(event.error()));
    if (!*event) return held.take();  // busy: this frame is not submitted
    if (**event == METransformNeedInput) {
      t_->pending_inputs = 1;
    } else if (**event == METransformHaveOutput) {
      auto unit = mf_process_output();
      if (!unit) return held.fail(std::move(unit.error()));
      if (*unit) held.replace(std::move(**unit));
    }
  }

  if (auto submitted = submit(frame, force_keyframe || key_owed_); !submitted) {
    return held.fail(std::move(submitted.error()));
  }

  // The unit for this frame (or an earlier one) usually follows within a few milliseconds, and
  // the request for the next input with it.
  deadline = steady_clock::now() + kEventWait;
  for (;;) {
    auto event = mf_next_event(deadline);
    if (!event) return held.fail(std::move(event.error()));
    if (!*event) return held.take();
    if (**event == METransformNeedInput) {
      ++t_->pending_inputs;
    } else if (**event == METransformHaveOutput) {
      auto unit = mf_process_output();
      if (!unit) return held.fail(std::move(unit.error()));
      if (*unit) {
        held.replace(std::move(**unit));
        return held.take();
      }
    }
  }
}

CaptureResult<void> MfEncoder::submit(const capture::Frame& frame, bool force_keyframe) {
  Transform& t = *t_;
  // Reads the first `height` rows and `width` pixels of each in place: an odd last column or
  // row, or a wider frame's excess, is never read, so no cropped copy is needed.
  if (auto converted = bgra_to_nv12(frame.data, frame.stride, t.width, t.height, t.nv12);
      !converted) {
    return std::unexpected(CaptureError::os("NV12 conversion: " + converted.error().text()));
  }
  const auto size = static_cast<DWORD>(t.nv12.size());
  HRESULT hr;
  ComPtr<IMFMediaBuffer> buffer;
  const MfPlatform& mf = t.session.mf();
  if (FAILED(hr = mf.MFCreateMemoryBuffer(size, buffer.put()))) {
    return failed("MFCreateMemoryBuffer", hr);
  }
  if (!buffer) return no_object("MFCreateMemoryBuffer");
  BYTE* bytes = nullptr;
  if (FAILED(hr = buffer->Lock(&bytes, nullptr, nullptr))) return failed("Lock", hr);
  if (bytes == nullptr) {
    buffer->Unlock();
    return no_object("Lock");
  }
  std::memcpy(bytes, t.nv12.data(), size);
  if (FAILED(hr = buffer->Unlock())) return failed("Unlock", hr);
  if (FAILED(hr = buffer->SetCurrentLength(size))) return failed("SetCurrentLength", hr);

  ComPtr<IMFSample> sample;
  if (FAILED(hr = mf.MFCreateSample(sample.put()))) return failed("MFCreateSample", hr);
  if (!sample) return no_object("MFCreateSample");
  if (FAILED(hr = sample->AddBuffer(buffer.get()))) return failed("AddBuffer", hr);
  if (FAILED(hr = sample->SetSampleTime(mf_sample_time(frame.timestamp)))) {
    return failed("SetSampleTime", hr);
  }
  if (FAILED(hr = sample->SetSampleDuration(mf_sample_duration(fps_)))) {
    return failed("SetSampleDuration", hr);
  }
  if (force_keyframe && t.codec_api) {
    set_codec_u32(t.codec_api.get(), CODECAPI_AVEncVideoForceKeyFrame, 1);
  }

  if (FAILED(hr = t.transform->ProcessInput(0, sample.get(), 0))) {
    return failed("ProcessInput", hr);
  }
  --t.pending_inputs;
  // Asked for, or (without ICodecAPI) not possible to ask for: either way the debt is settled.
  key_owed_ = false;
  return {};
}

CaptureResult<std::optional<MediaEventType>> MfEncoder::mf_next_event(
    steady_clock::time_point deadline) {
  for (;;) {
    ComPtr<IMFMediaEvent> event;
    const HRESULT hr = t_->events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      if (steady_clock::now() >= deadline) return std::nullopt;
      poll_timer_.sleep(kEventPoll);
      continue;
    }
    if (FAILED(hr)) return failed("GetEvent", hr);
    if (!event) return no_object("GetEvent");
    MediaEventType type = MEUnknown;
    if (const HRESULT type_hr = event->GetType(&type); FAILED(type_hr)) {
      return failed("event type", type_hr);
    }
    return type;
  }
}

CaptureResult<std::optional<EncodedFrame>> MfEncoder::mf_process_output() {
  Transform& t = *t_;
  HRESULT hr;
  ComPtr<IMFSample> supplied;
  if (!t.provides_samples) {
    const MfPlatform& mf = t.session.mf();
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(hr = mf.MFCreateMemoryBuffer(t.output_buffer_size, buffer.put()))) {
      return failed("out buffer", hr);
    }
    if (!buffer) return no_object("out buffer");
    if (FAILED(hr = mf.MFCreateSample(supplied.put()))) return failed("out sample", hr);
    if (!supplied) return no_object("out sample");
    if (FAILED(hr = supplied->AddBuffer(buffer.get()))) return failed("out AddBuffer", hr);
  }

  MFT_OUTPUT_DATA_BUFFER output{};
  output.dwStreamID = 0;
  output.pSample = supplied.get();
  DWORD status = 0;
  hr = t.transform->ProcessOutput(0, 1, &output, &status);
  ComPtr<IMFCollection> events(output.pEvents);
  // A sample the transform allocated comes with a reference for us; ours stays with `supplied`.
  ComPtr<IMFSample> provided(t.provides_samples ? output.pSample : nullptr);
  IMFSample* sample = t.provides_samples ? provided.get() : supplied.get();

  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    ComPtr<IMFMediaType> type;
    if (FAILED(hr = t.transform->GetOutputAvailableType(0, 0, type.put()))) {
      return failed("stream change type", hr);
    }
    if (!type) return no_object("stream change type");
    if (FAILED(hr = t.transform->SetOutputType(0, type.get(), 0))) {
      return failed("stream change SetOutputType", hr);
    }
    return std::nullopt;
  }
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::nullopt;
  if (FAILED(hr)) return failed("ProcessOutput", hr);
  if (sample == nullptr) return std::nullopt;

  ComPtr<IMFMediaBuffer> contiguous;
  if (FAILED(hr = sample->ConvertToContiguousBuffer(contiguous.put()))) {
    return failed("ConvertToContiguousBuffer", hr);
  }
  if (!contiguous) return no_object("ConvertToContiguousBuffer");
  BYTE* bytes = nullptr;
  DWORD length = 0;
  if (FAILED(hr = contiguous->Lock(&bytes, nullptr, &length))) return failed("out Lock", hr);
  EncodedFrame unit;
  if (bytes != nullptr) unit.data.assign(bytes, bytes + length);
  if (FAILED(hr = contiguous->Unlock())) return failed("out Unlock", hr);

  UINT32 clean_point = 0;
  unit.keyframe =
      SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point != 0;
  LONGLONG time = 0;
  if (SUCCEEDED(sample->GetSampleTime(&time)) && time > 0) {
    unit.timestamp = std::chrono::nanoseconds(time * 100);
  }
  if (unit.data.empty()) return std::nullopt;
  // Drivers differ in the constraint flags they write for constrained baseline.
  mark_constrained_baseline(unit.data);
  return unit;
}

CaptureResult<void> MfEncoder::mf_set_bitrate(std::uint32_t kbps) {
  kbps_ = kbps;
  if (!t_->codec_api) return {};  // applies when the encoder is next rebuilt
  if (const HRESULT hr = set_codec_u32(t_->codec_api.get(), CODECAPI_AVEncCommonMeanBitRate,
                                       bits_per_second(kbps));
      FAILED(hr)) {
    return failed("set bitrate", hr);
  }
  return {};
}

}  // namespace

namespace {

CaptureResult<HardwareEncoder> wrap(CaptureResult<std::unique_ptr<Transform>> t, float fps,
                                    std::uint32_t kbps) {
  if (!t) return std::unexpected(std::move(t.error()));
  std::string name = (*t)->name;
  return HardwareEncoder{std::make_unique<MfEncoder>(std::move(*t), fps, kbps), std::move(name)};
}

}  // namespace

CaptureResult<HardwareEncoder> mf_encoder_new(std::uint32_t width, std::uint32_t height, float fps,
                                              std::uint32_t kbps) {
  return mf_encoder_from_platform(mf_platform(), width, height, fps, kbps);
}

CaptureResult<HardwareEncoder> mf_encoder_from_platform(const CaptureResult<MfPlatform>& platform,
                                                        std::uint32_t width, std::uint32_t height,
                                                        float fps, std::uint32_t kbps) {
  auto session = start_media_foundation(platform);
  if (!session) return std::unexpected(std::move(session.error()));
  return wrap(open_transform(std::move(*session), {width, height, fps, kbps}), fps, kbps);
}

CaptureResult<HardwareEncoder> mf_encoder_from_transforms(
    const std::vector<std::pair<std::string, IMFTransform*>>& transforms, std::uint32_t width,
    std::uint32_t height, float fps, std::uint32_t kbps) {
  auto session = start_media_foundation(mf_platform());
  if (!session) return std::unexpected(std::move(session.error()));
  std::vector<Candidate> candidates;
  for (const auto& [name, transform] : transforms) {
    transform->AddRef();
    candidates.push_back({name, {}, ComPtr<IMFTransform>(transform)});
  }
  if (candidates.empty()) return unsupported(kNoHardwareEncoder);
  return wrap(
      open_candidates(std::move(*session), std::move(candidates), even({width, height, fps, kbps})),
      fps, kbps);
}

}  // namespace crv::encode
