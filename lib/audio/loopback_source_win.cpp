// Core Audio loopback capture of the default playback device.
#include <initguid.h>  // the Core Audio GUIDs used here are defined in this unit
#include <windows.h>
// After windows.h:
#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cstring>
#include <utility>

#include "audio/loopback_source.h"
#include "audio/opus.h"
#include "capture/capture_error.h"
#include "capture/capture_error_win.h"

namespace crv::audio {
namespace {

// 100 ms of buffer in the audio engine, in 100-ns units.
constexpr REFERENCE_TIME kBufferDuration = 1'000'000;
// Loopback captures what the render endpoint plays, and AUTOCONVERTPCM with SRC_DEFAULT_QUALITY
// lets the shared-mode engine convert its mix into the float format of capture_format() rather
// than Initialize rejecting a format that differs from the mix.
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// Every failing step of open, start, read and stop reports through here, so the error text names
// the call, the system's text for the HRESULT and the code itself.
Error com_error(const char* step, HRESULT hr) {
  return Error(capture::windows_error_message(step, capture::windows_error_text(hr), hr));
}

// The one owner of a COM reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  // Copies are deleted so only this owner releases the reference; a pointer never filled, as after
  // an earlier failed step, releases nothing.
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  // Lets a COM out-parameter write the new reference straight into this owner; put_void serves the
  // calls that take an IID and a void**.
  void** put_void() { return reinterpret_cast<void**>(&p_); }
  T** put() { return &p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Membership of the multithreaded apartment for the life of one attempt.
class ComApartment {
 public:
  // The result is kept so that only a successful join, S_FALSE included, is balanced by
  // CoUninitialize; a failed one is not undone.
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

// The single format asked of the engine: interleaved 32-bit float at kSampleRate with kChannels
// channels, as encode takes it. At 48,000 Hz stereo one frame is 2 × 4 = 8 bytes and one second
// 384,000 bytes.
WAVEFORMATEXTENSIBLE capture_format() {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = kChannels;
  f.Format.nSamplesPerSec = kSampleRate;
  f.Format.nAvgBytesPerSec = kSampleRate * kChannels * sizeof(float);
  f.Format.nBlockAlign = kChannels * sizeof(float);
  f.Format.wBitsPerSample = 32;
  // The count of extra bytes after WAVEFORMATEX, which tells the engine that the valid bits,
  // channel mask and SubFormat follow.
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

class WasapiLoopbackSource final : public LoopbackSource {
 public:
  // Each step uses the object the one before made: enumerator, default console render device, its
  // audio client, the client initialized for shared loopback, then the capture service. The first
  // failure returns with its step named; whatever was made so far is released with the source.
  Result<void> open() {
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, enumerator_.put_void());
    if (FAILED(hr)) return fail(com_error("CoCreateInstance(MMDeviceEnumerator)", hr));
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device_.put());
    if (FAILED(hr)) return fail(com_error("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr));
    hr = device_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client_.put_void());
    if (FAILED(hr)) return fail(com_error("IMMDevice::Activate(IAudioClient)", hr));
    WAVEFORMATEXTENSIBLE format = capture_format();
    // Shared mode takes a periodicity of 0; the extensible format is passed through its
    // WAVEFORMATEX header.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0,
                             &format.Format, nullptr);
    if (FAILED(hr)) return fail(com_error("IAudioClient::Initialize", hr));
    hr = client_->GetService(IID_IAudioCaptureClient, capture_.put_void());
    if (FAILED(hr)) return fail(com_error("IAudioClient::GetService(IAudioCaptureClient)", hr));
    return {};
  }

  // Only reached on a source whose open succeeded, since open_default_loopback_source hands out no
  // other, so client_ is set.
  Result<void> start() override {
    const HRESULT hr = client_->Start();
    if (FAILED(hr)) return fail(com_error("IAudioClient::Start", hr));
    return {};
  }

  // Every packet the engine has ready, not one per wake: a slow period must not build a backlog.
  Result<void> read(std::vector<float>& samples) override {
    // AUDCLNT_S_BUFFER_EMPTY is a success code, so it is tested after FAILED; each packet is
    // appended after what samples already holds. Example: two ready packets of 480 frames add
    // 1,920 values in one call.
    for (;;) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 device_position = 0;
      UINT64 counter_position = 0;
      HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, &device_position, &counter_position);
      if (FAILED(hr)) return fail(com_error("IAudioCaptureClient::GetBuffer", hr));
      // Nothing was handed out, so there is nothing to release.
      if (hr == AUDCLNT_S_BUFFER_EMPTY) return {};
      const std::size_t values = std::size_t{frames} * kChannels;
      const std::size_t at = samples.size();
      samples.resize(at + values, 0.0F);  // a buffer flagged silent stays zeros
      // A packet flagged silent is treated as silence whatever its data holds; a zero-frame packet
      // copies nothing.
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && values > 0) {
        std::memcpy(samples.data() + at, data, values * sizeof(float));
      }
      // Each buffer is handed back with the frame count it came with before the next GetBuffer.
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) return fail(com_error("IAudioCaptureClient::ReleaseBuffer", hr));
      // An empty packet that is not BUFFER_EMPTY also ends the drain, so the loop cannot spin on
      // it.
      if (frames == 0) return {};
    }
  }

  Result<void> stop() override {
    const HRESULT hr = client_->Stop();
    if (FAILED(hr)) return fail(com_error("IAudioClient::Stop", hr));
    return {};
  }

 private:
  // Declared first: the apartment outlives the objects.
  ComApartment apartment_;
  // Members are destroyed in reverse order, capture client first and enumerator last, each before
  // the apartment is left.
  ComPtr<IMMDeviceEnumerator> enumerator_;
  ComPtr<IMMDevice> device_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
};

}  // namespace

// Constructing the source joins this thread to the multithreaded apartment. A failed open destroys
// the partly opened source here, so the caller gets either a source ready to start or the error of
// the failing step.
Result<std::unique_ptr<LoopbackSource>> open_default_loopback_source() {
  auto source = std::make_unique<WasapiLoopbackSource>();
  if (auto opened = source->open(); !opened) return fail(std::move(opened.error()));
  return source;
}

}  // namespace crv::audio
