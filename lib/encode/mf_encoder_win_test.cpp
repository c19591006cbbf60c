// The hardware encoder, twice: over a scripted transform that records how it is driven (runs
// under Wine too), and over this machine's own hardware transform when it has one (Wine has none).
// clang-format off
#include <windows.h>
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
// clang-format on

#include "encode/mf_encoder_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encode/mf_encoder.h"
#include "encode/video_encoder_test_support.h"

namespace crv::encode {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::screen_frame;

// The exact error text for a machine with no hardware transform. The tests compare against it to
// decide whether to skip and to check a failed rebuild.
const std::string kNoHardware = "unsupported on this platform: no hardware H.264 encoder";

// An asynchronous H.264 encoder transform as a driver provides one, reduced to what the encoder
// relies on: it asks for input with events, answers each input with one output, marks the first
// output and forced ones as clean points, and records every call that configures it.
class FakeTransform final : public IMFTransform,
                            public IMFMediaEventGenerator,
                            public ICodecAPI,
                            public IMFShutdown {
 public:
  // Each field switches one behaviour. async sets MF_TRANSFORM_ASYNC, offers_nv12 adds NV12 after
  // YUY2, codec_api exposes ICodecAPI, asks_for_input queues NeedInput events, provides_samples
  // makes the transform allocate output samples, stream_change_first fails the first output with a
  // stream change, and outputs_per_input sets how many units each input yields. The defaults
  // describe a transform the encoder accepts.
  struct Script {
    bool async = true;
    bool offers_nv12 = true;
    bool codec_api = true;
    bool asks_for_input = true;
    bool provides_samples = false;
    bool stream_change_first = false;
    int outputs_per_input = 1;
  };

  // The constructor is private, so fakes exist only on the heap, holding one reference the caller
  // must release.
  static FakeTransform* create(Script script) { return new FakeTransform(script); }

  // Recorded.
  std::vector<MFT_MESSAGE_TYPE> messages;
  // Every SetValue call in call order, so a later value for a property follows the earlier ones.
  std::vector<std::pair<GUID, VARIANT>> codec_values;
  // Counts SetOutputType calls. A renegotiation after a stream change makes it 2.
  int output_types_set = 0;
  // output_type and input_type each hold one reference, replaced on each set and released in the
  // destructor.
  IMFMediaType* output_type = nullptr;
  IMFMediaType* input_type = nullptr;
  IMFAttributes* attributes = nullptr;
  std::vector<LONGLONG> input_times;
  std::vector<LONGLONG> input_durations;
  std::vector<DWORD> input_lengths;
  std::vector<bool> inputs_forced;
  int shutdowns = 0;
  // The size of messages at the first Shutdown. It shows which stream messages came before the
  // shutdown.
  std::size_t messages_before_shutdown = 0;

  // Scans from the newest entry, so this returns the value set last for the property. For example,
  // a set_bitrate of 2500 after 8000 gives 2'500'000. It returns nullopt when the property was
  // never set as VT_UI4.
  std::optional<std::uint32_t> codec_u32(const GUID& property) const {
    for (auto it = codec_values.rbegin(); it != codec_values.rend(); ++it) {
      if (it->first == property && it->second.vt == VT_UI4) return it->second.ulVal;
    }
    return std::nullopt;
  }
  // True if any SetValue turned low-latency mode on, even if a later one turned it off.
  bool low_latency_set() const {
    return std::any_of(codec_values.begin(), codec_values.end(), [](const auto& v) {
      return v.first == CODECAPI_AVLowLatencyMode && v.second.vt == VT_BOOL &&
             v.second.boolVal == VARIANT_TRUE;
    });
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // IUnknown is answered through the IMFTransform base. ICodecAPI is refused when the script
    // disables it, which is how a transform without the codec API is simulated.
    if (iid == IID_IUnknown || iid == IID_IMFTransform) {
      *out = static_cast<IMFTransform*>(this);
    } else if (iid == IID_IMFMediaEventGenerator) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (iid == IID_ICodecAPI && script_.codec_api) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (iid == IID_IMFShutdown) {
      *out = static_cast<IMFShutdown*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // Each interface handed out carries its own reference, as COM requires.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // refs_ is atomic and the object deletes itself when the count reaches zero.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IMFTransform
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override {
    return E_NOTIMPL;
  }
  // cbSize tells a caller that supplies its own samples how large a buffer to allocate. The
  // PROVIDES_SAMPLES flag tells the caller to pass a null sample instead.
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {};
    info->cbSize = 4096;
    info->dwFlags = script_.provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
    return S_OK;
  }
  // Returns a new reference to the one attribute store. The encoder's writes, such as ASYNC_UNLOCK
  // and LOW_LATENCY, land there, where the tests read them.
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override {
    attributes->AddRef();
    *out = attributes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD index, IMFMediaType** out) override {
    // YUY2 first, so that the encoder has to look past it.
    const DWORD offered = script_.offers_nv12 ? 2 : 1;
    // With NV12 offered, index 0 is YUY2 and index 1 is NV12. Without it only index 0 exists, so
    // the search ends without NV12.
    if (index >= offered) return MF_E_NO_MORE_TYPES;
    // Each call makes a fresh type, and the caller owns it.
    MFCreateMediaType(out);
    (*out)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    (*out)->SetGUID(MF_MT_SUBTYPE, index == 0 ? MFVideoFormat_YUY2 : MFVideoFormat_NV12);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD index,
                                                   IMFMediaType** out) override {
    // Offers only the type the encoder set last, and nothing before the first SetOutputType. After
    // a stream change the encoder can read its own type back and set it again.
    if (index > 0 || output_type == nullptr) return MF_E_NO_MORE_TYPES;
    output_type->AddRef();
    *out = output_type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    // The new type is referenced before the old one is released, so setting the same pointer twice
    // cannot free it.
    type->AddRef();
    if (input_type != nullptr) input_type->Release();
    input_type = type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    type->AddRef();
    if (output_type != nullptr) output_type->Release();
    output_type = type;
    ++output_types_set;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    messages.push_back(message);
    // The first NeedInput is queued on start of stream. Without it no frame can enter.
    if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && script_.asks_for_input) {
      events_.push_back(METransformNeedInput);
    }
    return S_OK;
  }
  // Records the sample's time, duration, length and whether a keyframe was requested since the
  // previous input. It then queues outputs_per_input pending units, each with a HaveOutput event,
  // and asks for the next input.
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    LONGLONG time = 0, duration = 0;
    DWORD length = 0;
    sample->GetSampleTime(&time);
    sample->GetSampleDuration(&duration);
    sample->GetTotalLength(&length);
    input_times.push_back(time);
    input_durations.push_back(duration);
    input_lengths.push_back(length);
    inputs_forced.push_back(force_requested_);
    for (int i = 0; i < script_.outputs_per_input; ++i) {
      // A unit is clean when it comes from the very first input (input_times holds one entry) or
      // when a keyframe was forced for this input.
      outputs_.push_back({time, input_times.size() == 1 || force_requested_});
      events_.push_back(METransformHaveOutput);
    }
    // A forced keyframe covers exactly one input.
    force_requested_ = false;
    if (script_.asks_for_input) events_.push_back(METransformNeedInput);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                          DWORD* status) override {
    *status = 0;
    // Anything other than a single buffer, or a call with nothing pending, is answered as needing
    // more input.
    if (count != 1 || outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (script_.stream_change_first && !stream_changed_) {
      stream_changed_ = true;
      // The stream change consumes no unit. Its HaveOutput event goes back to the front so the
      // encoder's next event delivers the same unit.
      events_.push_front(METransformHaveOutput);  // the unit is still to come
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    const Output next = outputs_.front();
    outputs_.pop_front();
    IMFSample* sample = buffers[0].pSample;
    // In provides-samples mode the caller must pass null and receives a new sample with a 64-byte
    // buffer, which the caller then owns. In the other mode a sample from the caller is required.
    if (script_.provides_samples) {
      if (sample != nullptr) return E_INVALIDARG;
      IMFMediaBuffer* buffer = nullptr;
      MFCreateMemoryBuffer(64, &buffer);
      MFCreateSample(&sample);
      sample->AddBuffer(buffer);
      buffer->Release();
      buffers[0].pSample = sample;  // the caller's reference
    } else if (sample == nullptr) {
      return E_INVALIDARG;
    }
    IMFMediaBuffer* buffer = nullptr;
    sample->GetBufferByIndex(0, &buffer);
    BYTE* bytes = nullptr;
    DWORD capacity = 0;
    buffer->Lock(&bytes, &capacity, nullptr);
    // A 4-byte Annex B start code and an H.264 NAL header, then two payload bytes, 7 bytes in all.
    // The header 0x65 is an IDR slice (type 5) and 0x41 a non-IDR slice (type 1).
    const BYTE unit[] = {0, 0, 0, 1, static_cast<BYTE>(next.clean ? 0x65 : 0x41), 0x88, 0x84};
    std::memcpy(bytes, unit, sizeof unit);
    buffer->Unlock();
    buffer->SetCurrentLength(sizeof unit);
    buffer->Release();
    sample->SetSampleTime(next.time);
    // The encoder's keyframe flag follows this attribute, so units without it come out as
    // non-keyframes.
    if (next.clean) sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
    return S_OK;
  }

  // IMFMediaEventGenerator
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** out) override {
    // Only polling is served. A blocking wait is refused, because nothing else would ever queue an
    // event.
    if (flags != MF_EVENT_FLAG_NO_WAIT) return E_INVALIDARG;  // a blocking wait would hang
    // An empty queue is what a busy transform looks like: the encoder finds no NeedInput and takes
    // no frame.
    if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    const MediaEventType type = events_.front();
    events_.pop_front();
    return MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, out);
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT,
                                       const PROPVARIANT*) override {
    return E_NOTIMPL;
  }

  // ICodecAPI
  HRESULT WINAPI IsSupported(const GUID*) override { return S_OK; }
  HRESULT WINAPI IsModifiable(const GUID*) override { return S_OK; }
  HRESULT WINAPI GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetValue(const GUID* property, VARIANT* value) override {
    codec_values.emplace_back(*property, *value);
    // A nonzero ForceKeyFrame value arms the force flag for the next ProcessInput, and zero
    // disarms it.
    if (*property == CODECAPI_AVEncVideoForceKeyFrame) force_requested_ = value->ulVal != 0;
    return S_OK;
  }
  HRESULT WINAPI RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT WINAPI UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT WINAPI SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFShutdown
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    // Every call is counted, but only the first takes the snapshot.
    if (shutdowns++ == 0) messages_before_shutdown = messages.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }

 private:
  // A unit waiting for ProcessOutput.
  struct Output {
    LONGLONG time;
    bool clean;
  };

  explicit FakeTransform(Script script) : script_(script) {
    // The store is created with room for 4 attributes. Without the async flag the encoder rejects
    // the transform as synchronous.
    MFCreateAttributes(&attributes, 4);
    if (script_.async) attributes->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
  }
  ~FakeTransform() {
    if (output_type != nullptr) output_type->Release();
    if (input_type != nullptr) input_type->Release();
    attributes->Release();
  }

  Script script_;
  // Starts at 1 for the reference create hands out.
  std::atomic<ULONG> refs_{1};
  // A FIFO filled by ProcessMessage, ProcessInput and ProcessOutput, and drained one event at a
  // time by GetEvent.
  std::deque<MediaEventType> events_;
  std::deque<Output> outputs_;
  bool force_requested_ = false;
  // Makes the stream change happen only once.
  bool stream_changed_ = false;
};

// The test's own reference to a fake; Media Foundation is up while it lives.
class FakeRef {
 public:
  // MF is started in lite mode before the fake exists, because the fake's constructor already
  // calls MFCreateAttributes.
  explicit FakeRef(FakeTransform::Script script = {}) {
    MFStartup(MF_VERSION, MFSTARTUP_LITE);
    fake_ = FakeTransform::create(script);
  }
  // A copy would release the same reference twice.
  FakeRef(const FakeRef&) = delete;
  FakeRef& operator=(const FakeRef&) = delete;
  // The test's reference is dropped before MFShutdown. If that is the last reference, the fake
  // releases its MF objects while MF is still started.
  ~FakeRef() {
    fake_->Release();
    MFShutdown();
  }
  FakeTransform* operator->() const { return fake_; }
  FakeTransform* get() const { return fake_; }

 private:
  FakeTransform* fake_;
};

// Returns all ones when the key is missing or has another type, so an absent attribute fails the
// comparison instead of reading as 0.
std::uint64_t attribute_u64(IMFAttributes* a, const GUID& key) {
  UINT64 value = 0;
  return SUCCEEDED(a->GetUINT64(key, &value)) ? value : ~0ull;
}
std::uint32_t attribute_u32(IMFAttributes* a, const GUID& key) {
  UINT32 value = 0;
  return SUCCEEDED(a->GetUINT32(key, &value)) ? value : ~0u;
}
// Stays GUID_NULL when the key is missing.
GUID attribute_guid(IMFAttributes* a, const GUID& key) {
  GUID value = GUID_NULL;
  a->GetGUID(key, &value);
  return value;
}

// 1921x1081 is requested. The log and both media types show 1920x1080, and 8000 kbps arrives as
// 8'000'000 bit/s in both the codec API and MF_MT_AVG_BITRATE.
TEST(MfEncoderTransform, ConfiguresLowLatencyConstantBitrateStreaming) {
  FakeRef fake;
  {
    LogCapture logs;
    auto hardware = mf_encoder_from_transforms({{"Fake H.264 Encoder MFT", fake.get()}}, 1921, 1081,
                                               30.0f, 8000);
    ASSERT_TRUE(hardware) << hardware.error().text();
    EXPECT_EQ(hardware->name, "Fake H.264 Encoder MFT");
    EXPECT_TRUE(logs.contains(
        "INFO crv_encode::mf: hardware H.264 encoder ready encoder=\"Fake H.264 Encoder MFT\" "
        "width=1920 height=1080 fps=30 bitrate_kbps=8000"))
        << logs.lines();

    EXPECT_EQ(attribute_u32(fake->attributes, MF_TRANSFORM_ASYNC_UNLOCK), 1u);
    EXPECT_EQ(attribute_u32(fake->attributes, MF_LOW_LATENCY), 1u);
    EXPECT_TRUE(fake->low_latency_set());
    EXPECT_EQ(fake->codec_u32(CODECAPI_AVEncCommonRateControlMode), 0u);
    EXPECT_EQ(fake->codec_u32(CODECAPI_AVEncCommonMeanBitRate), 8'000'000u);
    EXPECT_EQ(fake->codec_u32(CODECAPI_AVEncMPVDefaultBPictureCount), 0u);
    EXPECT_EQ(fake->codec_u32(CODECAPI_AVEncMPVGOPSize), 0x7FFFFFFFu);

    ASSERT_NE(fake->output_type, nullptr);
    IMFAttributes* out = fake->output_type;
    EXPECT_EQ(attribute_guid(out, MF_MT_MAJOR_TYPE), MFMediaType_Video);
    EXPECT_EQ(attribute_guid(out, MF_MT_SUBTYPE), MFVideoFormat_H264);
    EXPECT_EQ(attribute_u32(out, MF_MT_AVG_BITRATE), 8'000'000u);
    // The frame size packs the width into the high 32 bits and the height into the low ones. The
    // frame rate is 30 over 1 in the same layout.
    EXPECT_EQ(attribute_u64(out, MF_MT_FRAME_SIZE), (1920ull << 32) | 1080);
    EXPECT_EQ(attribute_u64(out, MF_MT_FRAME_RATE), (30ull << 32) | 1);
    EXPECT_EQ(attribute_u32(out, MF_MT_INTERLACE_MODE), 2u);
    EXPECT_EQ(attribute_u32(out, MF_MT_MPEG2_PROFILE), 256u);

    ASSERT_NE(fake->input_type, nullptr);
    IMFAttributes* in = fake->input_type;
    EXPECT_EQ(attribute_guid(in, MF_MT_SUBTYPE), MFVideoFormat_NV12);
    EXPECT_EQ(attribute_u64(in, MF_MT_FRAME_SIZE), (1920ull << 32) | 1080);
    EXPECT_EQ(attribute_u64(in, MF_MT_FRAME_RATE), (30ull << 32) | 1);

    // Streaming starts with a flush, then begin streaming, then start of stream. Start of stream
    // is what queues the first NeedInput.
    EXPECT_EQ(fake->messages, (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_COMMAND_FLUSH,
                                                             MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
                                                             MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
  }
  // Destroyed: the stream is ended without waiting for it.
  EXPECT_EQ(fake->messages,
            (std::vector<MFT_MESSAGE_TYPE>{
                MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
                MFT_MESSAGE_NOTIFY_START_OF_STREAM, MFT_MESSAGE_NOTIFY_END_OF_STREAM,
                MFT_MESSAGE_COMMAND_DRAIN, MFT_MESSAGE_NOTIFY_END_STREAMING}));
  // ... and then shut down, before the encoder lets go of it.
  EXPECT_EQ(fake->shutdowns, 1);
  // All six stream messages came before the single Shutdown.
  EXPECT_EQ(fake->messages_before_shutdown, 6u);
}

TEST(MfEncoderTransform, ADroppedUnitMakesTheNextFrameAKeyframe) {
  // Two units per input: the encoder returns one per call, so the other is dropped in favour of
  // a newer one on the next call.
  FakeRef fake({.outputs_per_input = 2});
  // Every input queues two units, so a second unit is always pending when the next frame arrives.
  auto hardware = mf_encoder_from_transforms({{"Fake", fake.get()}}, 640, 480, 30.0f, 2000);
  ASSERT_TRUE(hardware) << hardware.error().text();
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Four frames, 33 ms apart, none of them forced by the caller.
    auto unit = hardware->encoder->encode(screen_frame(640, 480, i, i * 33ms), false);
    ASSERT_TRUE(unit) << unit.error().text();
  }
  // Call 1 returns its first unit; call 2 holds the second, then drops it for its own; so call
  // 3 asks for a keyframe, and so does call 4 for the same reason.
  EXPECT_EQ(fake->inputs_forced, (std::vector<bool>{false, false, true, true}));
}

TEST(MfEncoderTransform, EncodesOneUnitPerFrameThroughTheEventQueue) {
  // Runs once with the encoder allocating output samples and once with the fake allocating them.
  for (const bool provides_samples : {false, true}) {
    SCOPED_TRACE(provides_samples ? "transform provides samples" : "encoder provides samples");
    FakeRef fake({.provides_samples = provides_samples});
    auto hardware = mf_encoder_from_transforms({{"Fake", fake.get()}}, 1920, 1080, 30.0f, 8000);
    ASSERT_TRUE(hardware) << hardware.error().text();
    VideoEncoder& encoder = *hardware->encoder;

    struct Step {
      std::uint32_t width;
      std::chrono::nanoseconds at;
      bool force;
      bool keyframe;
      const char* why;
    };
    // The input times below are these instants in 100-ns units, so 1533 ms is 15'330'000. The
    // 1921-wide frame is cropped to 1920 and stays at 1920*1080*3/2 = 3'110'400 NV12 bytes. Each
    // duration of 333'333 is 10'000'000 / 30, truncated.
    const Step steps[] = {
        {1920, 1500ms, false, true, "first unit: clean point"},
        {1920, 1533ms, false, false, "no clean point attribute: not a keyframe"},
        {1920, 1566ms, true, true, "forced"},
        {1921, 1600ms, false, false, "an odd column more: cropped, not rebuilt"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.why);
      auto unit = encoder.encode(screen_frame(s.width, 1080, 0, s.at), s.force);
      ASSERT_TRUE(unit) << unit.error().text();
      ASSERT_TRUE(*unit);
      EXPECT_EQ((*unit)->keyframe, s.keyframe);
      EXPECT_EQ((*unit)->timestamp, s.at);
      // 7 bytes is the fake's unit passed through unchanged.
      EXPECT_EQ((*unit)->data.size(), 7u);
    }
    EXPECT_EQ(fake->input_times,
              (std::vector<LONGLONG>{15'000'000, 15'330'000, 15'660'000, 16'000'000}));
    EXPECT_EQ(fake->input_durations, std::vector<LONGLONG>(4, 333'333));
    EXPECT_EQ(fake->input_lengths, std::vector<DWORD>(4, 1920 * 1080 * 3 / 2));
    // The forced third step left ForceKeyFrame at 1 as its newest value.
    EXPECT_EQ(fake->codec_u32(CODECAPI_AVEncVideoForceKeyFrame), 1u);

    // A bitrate change on a live transform goes through the codec API, and the newest mean bitrate
    // becomes 2'500'000.
    ASSERT_TRUE(encoder.set_bitrate(2500));
    EXPECT_EQ(fake->codec_u32(CODECAPI_AVEncCommonMeanBitRate), 2'500'000u);
  }
}

TEST(MfEncoderTransform, BusyTransformGetsNoFrame) {
  // With no NeedInput ever queued, encode succeeds but yields no unit and never calls
  // ProcessInput.
  FakeRef fake({.asks_for_input = false});
  auto hardware = mf_encoder_from_transforms({{"Fake", fake.get()}}, 640, 480, 30.0f, 2000);
  ASSERT_TRUE(hardware) << hardware.error().text();
  auto unit = hardware->encoder->encode(screen_frame(640, 480, 0), false);
  ASSERT_TRUE(unit) << unit.error().text();
  EXPECT_FALSE(*unit);
  EXPECT_TRUE(fake->input_times.empty());
}

TEST(MfEncoderTransform, StreamChangeRenegotiatesTheOutputType) {
  // The first output attempt reports a stream change. The encoder still returns the unit and has
  // set the output type a second time.
  FakeRef fake({.stream_change_first = true});
  auto hardware = mf_encoder_from_transforms({{"Fake", fake.get()}}, 640, 480, 30.0f, 2000);
  ASSERT_TRUE(hardware) << hardware.error().text();
  auto unit = hardware->encoder->encode(screen_frame(640, 480, 0), false);
  ASSERT_TRUE(unit) << unit.error().text();
  EXPECT_TRUE(*unit);
  EXPECT_EQ(fake->output_types_set, 2);
}

TEST(MfEncoderTransform, WithoutCodecApiTheBitrateWaitsForTheNextBuild) {
  // With ICodecAPI hidden, set_bitrate still reports success and a forced encode succeeds, yet
  // SetValue is never reached. Not even low-latency mode is recorded.
  FakeRef fake({.codec_api = false});
  auto hardware = mf_encoder_from_transforms({{"Fake", fake.get()}}, 640, 480, 30.0f, 2000);
  ASSERT_TRUE(hardware) << hardware.error().text();
  EXPECT_TRUE(hardware->encoder->set_bitrate(2500));
  auto unit = hardware->encoder->encode(screen_frame(640, 480, 0), true);
  ASSERT_TRUE(unit) << unit.error().text();
  EXPECT_TRUE(fake->codec_values.empty());
}

TEST(MfEncoderTransform, RejectedCandidatesGiveWayToTheNext) {
  struct Case {
    const char* name;
    FakeTransform::Script first;
    const char* error;  // the first candidate's error
  };
  // Each script describes a first candidate the encoder rejects. The error is the text it logs for
  // that candidate and returns when that candidate is the only one.
  const Case cases[] = {
      {"synchronous", {.async = false}, "unsupported on this platform: synchronous encoder MFT"},
      {"no NV12 input",
       {.offers_nv12 = false},
       "unsupported on this platform: encoder does not accept NV12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // accepted uses the default script.
      FakeRef rejected(c.first), accepted;
      LogCapture logs;
      auto hardware = mf_encoder_from_transforms(
          {{"Rejected", rejected.get()}, {"Accepted", accepted.get()}}, 640, 480, 30.0f, 2000);
      ASSERT_TRUE(hardware) << hardware.error().text();
      EXPECT_EQ(hardware->name, "Accepted");
      EXPECT_TRUE(
          logs.contains("WARN crv_encode::mf: hardware encoder rejected configuration "
                        "encoder=\"Rejected\" error=\"" +
                        std::string(c.error) + "\""))
          << logs.lines();
      // A rejected candidate gets no stream message and exactly one Shutdown. The accepted one is
      // not shut down while its encoder lives.
      EXPECT_TRUE(rejected->messages.empty()) << "a rejected transform is never streamed";
      EXPECT_EQ(rejected->shutdowns, 1) << "a rejected transform is shut down at once";
      EXPECT_EQ(accepted->shutdowns, 0);
    }
    // On its own, the rejected script leaves no candidate, and the result is that candidate's
    // error.
    FakeRef alone(c.first);
    auto hardware = mf_encoder_from_transforms({{"Alone", alone.get()}}, 640, 480, 30.0f, 2000);
    ASSERT_FALSE(hardware);
    EXPECT_EQ(hardware.error().text(), c.error);
  }
}

TEST(MfEncoderTransform, FailedRebuildKeepsTheCurrentEncoder) {
  // With real hardware present, the 1280x720 rebuild would succeed, so the failure path could not
  // be seen.
  if (mf_encoder_new(1280, 720, 30.0f, 2000)) {
    GTEST_SKIP() << "this machine's own hardware encoder would take the rebuild";
  }
  FakeRef fake;
  auto hardware = mf_encoder_from_transforms({{"Fake", fake.get()}}, 1920, 1080, 30.0f, 2000);
  ASSERT_TRUE(hardware) << hardware.error().text();
  // A new size rebuilds from this machine's transforms, finds none and reports kNoHardware. The
  // next frame at the old size is still encoded by the fake.
  auto resized = hardware->encoder->encode(screen_frame(1280, 720, 0), false);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().text(), kNoHardware);
  auto unit = hardware->encoder->encode(screen_frame(1920, 1080, 1), false);
  ASSERT_TRUE(unit) << unit.error().text();
  EXPECT_TRUE(*unit);
}

// Frames until `want` units came out (a real transform may lag a few frames behind its input).
std::vector<EncodedFrame> encode_until(VideoEncoder& encoder, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t& step, int want,
                                       bool force_first = false) {
  std::vector<EncodedFrame> units;
  // Tries at most 60 frames. step is shared across calls, so timestamps keep rising from one call
  // to the next. A failed encode is recorded with EXPECT and the loop goes on.
  for (int i = 0; i < 60 && static_cast<int>(units.size()) < want; ++i, ++step) {
    auto unit =
        encoder.encode(screen_frame(width, height, step, step * 33ms), force_first && i == 0);
    EXPECT_TRUE(unit) << unit.error().text();
    if (unit && *unit) units.push_back(std::move(**unit));
  }
  return units;
}

TEST(MfEncoder, EncodesOnThisMachinesHardwareEncoder) {
  auto hardware = mf_encoder_new(1920, 1080, 30.0f, 4000);
  // Only the exact no-hardware text skips the test. Any other error fails at the assertion below.
  if (!hardware && hardware.error().text() == kNoHardware) {
    GTEST_SKIP() << "no hardware H.264 encoder transform on this machine (none under Wine)";
  }
  ASSERT_TRUE(hardware) << hardware.error().text();
  EXPECT_FALSE(hardware->name.empty());
  VideoEncoder& encoder = *hardware->encoder;
  std::uint32_t step = 0;

  // An odd width checks that cropping works on real hardware too.
  auto units = encode_until(encoder, 1921, 1080, step, 5);
  ASSERT_EQ(units.size(), 5u);
  EXPECT_TRUE(units.front().keyframe);
  for (const auto& unit : units) {
    EXPECT_FALSE(testing::annexb_nal_units(unit.data).empty()) << "not Annex B";
  }

  // After a bitrate change only the first frame is forced. Since real transforms lag behind, any
  // of up to three units may carry the keyframe.
  ASSERT_TRUE(encoder.set_bitrate(2500));
  auto forced = encode_until(encoder, 1920, 1080, step, 3, /*force_first=*/true);
  ASSERT_FALSE(forced.empty());
  EXPECT_TRUE(std::any_of(forced.begin(), forced.end(), [](auto& u) { return u.keyframe; }));

  // A new size rebuilds the encoder, and the new stream starts with a keyframe.
  auto rebuilt = encode_until(encoder, 1280, 720, step, 2);
  ASSERT_FALSE(rebuilt.empty());
  EXPECT_TRUE(rebuilt.front().keyframe);
}

}  // namespace
}  // namespace crv::encode
