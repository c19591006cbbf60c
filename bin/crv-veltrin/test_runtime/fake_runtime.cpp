// A stand-in for the system web view runtime's client library, for the window host's tests under
// Wine (which has no runtime). It exports the entry point that creates the environment, records
// what it was given, and fails where CRV_FAKE_WEB_VIEW says: "call:<hresult>" (the entry point
// returns it), "environment:<hresult>" (the environment handler receives it) or
// "controller:<hresult>" (an environment is created, and its controller handler receives it).
// "pending" accepts the call and never answers, as a runtime still starting.
// "navigation:<status>" creates a controller and a web view whose first navigation completes,
// soon after it was asked for, without success and with that web error status;
// "process:<kind>" one whose navigation succeeds and whose process then fails with that kind.
// Before a navigation completes, the web view asks the host for the navigated address's resource
// and records the response it gets.
// Its web view shows nothing, serves no page and runs no script.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "crv-veltrin/web_view_com_win.h"

namespace wv = crv::veltrin::webview;

namespace {

std::wstring g_user_data;
int g_calls = 0;
int g_flag = -1;
int g_runtime_kind = -1;
// The last response that the host built for a resource request.
int g_response_status = 0;
std::wstring g_response_headers;
std::string g_response_body;

struct Failure {
  std::string where;
  HRESULT result = E_FAIL;  // or the web error status, or the process failure kind
};

Failure configured_failure() {
  char text[128] = {};
  const DWORD n = GetEnvironmentVariableA("CRV_FAKE_WEB_VIEW", text, sizeof text);
  const std::string value = n > 0 && n < sizeof text ? std::string(text, n) : "call:0x80004005";
  const auto colon = value.find(':');
  return {value.substr(0, colon),
          static_cast<HRESULT>(std::strtoul(value.substr(colon + 1).c_str(), nullptr, 16))};
}

#define CRV_FAKE_SLOT(name) \
  HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }

// Reference counting; QueryInterface finds nothing (the host asks only for optional interfaces).
template <typename Iface>
class Counted : public Iface {
 public:
  virtual ~Counted() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class NavigationCompletedArgs final
    : public Counted<wv::ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit NavigationCompletedArgs(int status) : status_(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = status_ == 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) override {
    *status = status_;
    return S_OK;
  }
  CRV_FAKE_SLOT(get_NavigationId)

 private:
  int status_;
};

class ProcessFailedArgs final : public Counted<wv::ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  int kind_;
};

class WebResourceResponse final : public Counted<wv::ICoreWebView2WebResourceResponse> {};

class WebResourceRequest final : public Counted<wv::ICoreWebView2WebResourceRequest> {
 public:
  explicit WebResourceRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_text(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return co_text(L"GET", method); }
  CRV_FAKE_SLOT(put_Uri)
  CRV_FAKE_SLOT(put_Method)
  CRV_FAKE_SLOT(get_Content)
  CRV_FAKE_SLOT(put_Content)
  CRV_FAKE_SLOT(get_Headers)

 private:
  static HRESULT co_text(const std::wstring& text, LPWSTR* out) {
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
  }
  std::wstring uri_;
};

class WebResourceRequestedArgs final
    : public Counted<wv::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit WebResourceRequestedArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Request(wv::ICoreWebView2WebResourceRequest** request) override {
    *request = new WebResourceRequest(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv::ICoreWebView2WebResourceResponse*) override {
    return S_OK;
  }
  CRV_FAKE_SLOT(get_Response)
  CRV_FAKE_SLOT(GetDeferral)
  CRV_FAKE_SLOT(get_ResourceContext)

 private:
  std::wstring uri_;
};

class FakeWebView;
FakeWebView* g_navigating = nullptr;  // the web view whose navigation completes next

class FakeWebView final : public Counted<wv::ICoreWebView2> {
 public:
  explicit FakeWebView(Failure failure) : failure_(std::move(failure)) {}
  ~FakeWebView() override {
    if (navigation_completed_) navigation_completed_->Release();
    if (process_failed_) process_failed_->Release();
    if (resource_requested_) resource_requested_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings**) override { return E_NOTIMPL; }
  // Completes later, from the thread's message loop, as the runtime does.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    uri_ = uri;
    AddRef();
    g_navigating = this;
    SetTimer(nullptr, 0, 0, &FakeWebView::complete);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::NavigationStartingHandler*,
                                                   wv::EventRegistrationToken*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv::NavigationCompletedHandler* handler,
                                                    wv::EventRegistrationToken*) override {
    handler->AddRef();
    navigation_completed_ = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv::NavigationStartingHandler*,
                                                        wv::EventRegistrationToken*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ProcessFailedHandler* handler,
                                              wv::EventRegistrationToken*) override {
    handler->AddRef();
    process_failed_ = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::WebMessageReceivedHandler*,
                                                   wv::EventRegistrationToken*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv::NewWindowRequestedHandler*,
                                                   wv::EventRegistrationToken*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv::WebResourceRequestedHandler* handler,
                                                     wv::EventRegistrationToken*) override {
    handler->AddRef();
    resource_requested_ = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR,
                                                          wv::WebResourceContext) override {
    return S_OK;
  }
  CRV_FAKE_SLOT(get_Source)
  CRV_FAKE_SLOT(NavigateToString)
  CRV_FAKE_SLOT(remove_NavigationStarting)
  CRV_FAKE_SLOT(add_ContentLoading)
  CRV_FAKE_SLOT(remove_ContentLoading)
  CRV_FAKE_SLOT(add_SourceChanged)
  CRV_FAKE_SLOT(remove_SourceChanged)
  CRV_FAKE_SLOT(add_HistoryChanged)
  CRV_FAKE_SLOT(remove_HistoryChanged)
  CRV_FAKE_SLOT(remove_NavigationCompleted)
  CRV_FAKE_SLOT(remove_FrameNavigationStarting)
  CRV_FAKE_SLOT(add_FrameNavigationCompleted)
  CRV_FAKE_SLOT(remove_FrameNavigationCompleted)
  CRV_FAKE_SLOT(add_ScriptDialogOpening)
  CRV_FAKE_SLOT(remove_ScriptDialogOpening)
  CRV_FAKE_SLOT(add_PermissionRequested)
  CRV_FAKE_SLOT(remove_PermissionRequested)
  CRV_FAKE_SLOT(remove_ProcessFailed)
  CRV_FAKE_SLOT(AddScriptToExecuteOnDocumentCreated)
  CRV_FAKE_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  CRV_FAKE_SLOT(ExecuteScript)
  CRV_FAKE_SLOT(CapturePreview)
  CRV_FAKE_SLOT(Reload)
  CRV_FAKE_SLOT(PostWebMessageAsString)
  CRV_FAKE_SLOT(remove_WebMessageReceived)
  CRV_FAKE_SLOT(CallDevToolsProtocolMethod)
  CRV_FAKE_SLOT(get_BrowserProcessId)
  CRV_FAKE_SLOT(get_CanGoBack)
  CRV_FAKE_SLOT(get_CanGoForward)
  CRV_FAKE_SLOT(GoBack)
  CRV_FAKE_SLOT(GoForward)
  CRV_FAKE_SLOT(GetDevToolsProtocolEventReceiver)
  CRV_FAKE_SLOT(Stop)
  CRV_FAKE_SLOT(remove_NewWindowRequested)
  CRV_FAKE_SLOT(add_DocumentTitleChanged)
  CRV_FAKE_SLOT(remove_DocumentTitleChanged)
  CRV_FAKE_SLOT(get_DocumentTitle)
  CRV_FAKE_SLOT(AddHostObjectToScript)
  CRV_FAKE_SLOT(RemoveHostObjectFromScript)
  CRV_FAKE_SLOT(OpenDevToolsWindow)
  CRV_FAKE_SLOT(add_ContainsFullScreenElementChanged)
  CRV_FAKE_SLOT(remove_ContainsFullScreenElementChanged)
  CRV_FAKE_SLOT(get_ContainsFullScreenElement)
  CRV_FAKE_SLOT(remove_WebResourceRequested)
  CRV_FAKE_SLOT(RemoveWebResourceRequestedFilter)
  CRV_FAKE_SLOT(add_WindowCloseRequested)
  CRV_FAKE_SLOT(remove_WindowCloseRequested)

 private:
  static void CALLBACK complete(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    FakeWebView* self = std::exchange(g_navigating, nullptr);
    if (!self) return;
    if (self->resource_requested_) {
      auto* args = new WebResourceRequestedArgs(self->uri_);
      self->resource_requested_->Invoke(self, args);
      args->Release();
    }
    const bool navigation_fails = self->failure_.where == "navigation";
    if (self->navigation_completed_) {
      auto* args = new NavigationCompletedArgs(navigation_fails ? self->failure_.result : 0);
      self->navigation_completed_->Invoke(self, args);
      args->Release();
    }
    if (self->failure_.where == "process" && self->process_failed_) {
      auto* args = new ProcessFailedArgs(self->failure_.result);
      self->process_failed_->Invoke(self, args);
      args->Release();
    }
    self->Release();
  }

  Failure failure_;
  std::wstring uri_;
  wv::WebResourceRequestedHandler* resource_requested_ = nullptr;
  wv::NavigationCompletedHandler* navigation_completed_ = nullptr;
  wv::ProcessFailedHandler* process_failed_ = nullptr;
};

class FakeController final : public Counted<wv::ICoreWebView2Controller> {
 public:
  explicit FakeController(Failure failure) : web_view_(new FakeWebView(std::move(failure))) {}
  ~FakeController() override { web_view_->Release(); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** web_view) override {
    web_view_->AddRef();
    *web_view = web_view_;
    return S_OK;
  }
  CRV_FAKE_SLOT(get_IsVisible)
  CRV_FAKE_SLOT(get_Bounds)
  CRV_FAKE_SLOT(get_ZoomFactor)
  CRV_FAKE_SLOT(put_ZoomFactor)
  CRV_FAKE_SLOT(add_ZoomFactorChanged)
  CRV_FAKE_SLOT(remove_ZoomFactorChanged)
  CRV_FAKE_SLOT(SetBoundsAndZoomFactor)
  CRV_FAKE_SLOT(MoveFocus)
  CRV_FAKE_SLOT(add_MoveFocusRequested)
  CRV_FAKE_SLOT(remove_MoveFocusRequested)
  CRV_FAKE_SLOT(add_GotFocus)
  CRV_FAKE_SLOT(remove_GotFocus)
  CRV_FAKE_SLOT(add_LostFocus)
  CRV_FAKE_SLOT(remove_LostFocus)
  CRV_FAKE_SLOT(add_AcceleratorKeyPressed)
  CRV_FAKE_SLOT(remove_AcceleratorKeyPressed)
  CRV_FAKE_SLOT(get_ParentWindow)
  CRV_FAKE_SLOT(put_ParentWindow)
  CRV_FAKE_SLOT(NotifyParentWindowPositionChanged)

 private:
  FakeWebView* web_view_;
};

// Hands out a controller, or fails with the configured result.
class FakeEnvironment final : public Counted<wv::ICoreWebView2Environment> {
 public:
  explicit FakeEnvironment(Failure failure) : failure_(std::move(failure)) {}
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND, wv::ControllerCompletedHandler* handler) override {
    if (failure_.where == "controller") return handler->Invoke(failure_.result, nullptr);
    auto* controller = new FakeController(failure_);
    const HRESULT hr = handler->Invoke(S_OK, controller);
    controller->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            wv::ICoreWebView2WebResourceResponse** response) override {
    g_response_status = status;
    g_response_headers = headers ? headers : L"";
    g_response_body.clear();
    char chunk[4096];
    ULONG got = 0;
    while (content && SUCCEEDED(content->Read(chunk, sizeof chunk, &got)) && got > 0) {
      g_response_body.append(chunk, got);
    }
    *response = new WebResourceResponse;
    return S_OK;
  }
  CRV_FAKE_SLOT(get_BrowserVersionString)
  CRV_FAKE_SLOT(add_NewBrowserVersionAvailable)
  CRV_FAKE_SLOT(remove_NewBrowserVersionAvailable)

 private:
  Failure failure_;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(int flag, int runtime_kind, LPCWSTR user_data,
                                                IUnknown*,
                                                wv::EnvironmentCompletedHandler* handler) {
  ++g_calls;
  g_flag = flag;
  g_runtime_kind = runtime_kind;
  g_user_data = user_data ? user_data : L"";
  const Failure failure = configured_failure();
  if (failure.where == "pending") return S_OK;
  if (failure.where == "environment") return handler->Invoke(failure.result, nullptr);
  if (failure.where == "controller" || failure.where == "navigation" ||
      failure.where == "process") {
    auto* environment = new FakeEnvironment(failure);
    const HRESULT hr = handler->Invoke(S_OK, environment);
    environment->Release();
    return hr;
  }
  return failure.result;
}

// What the last call received, for the tests.
extern "C" __declspec(dllexport) const wchar_t* crv_fake_web_view_user_data() {
  return g_user_data.c_str();
}
extern "C" __declspec(dllexport) int crv_fake_web_view_calls() { return g_calls; }
extern "C" __declspec(dllexport) int crv_fake_web_view_flag() { return g_flag; }
extern "C" __declspec(dllexport) int crv_fake_web_view_runtime_kind() { return g_runtime_kind; }
extern "C" __declspec(dllexport) int crv_fake_web_view_response_status() {
  return g_response_status;
}
extern "C" __declspec(dllexport) const wchar_t* crv_fake_web_view_response_headers() {
  return g_response_headers.c_str();
}
extern "C" __declspec(dllexport) const char* crv_fake_web_view_response_body() {
  return g_response_body.data();
}
extern "C" __declspec(dllexport) size_t crv_fake_web_view_response_size() {
  return g_response_body.size();
}
