// Windows: window `main` is a frameless Win32 window (the web UI draws the title bar; the
// system shadow stays) hosting the system web view, which shows the embedded page from the
// shell's own origin "https://veltrin.localhost". The page's messages are its UI calls; the
// host answers them and pushes "vl:change" through the same channel. The single-instance
// guard is a named mutex; a second shell posts a message to the first one's window and ends.
//
// The web view's environment comes from the installed runtime (web_view_runtime_win.h). When it
// cannot be created, is not created in time, its first page fails to load or its browser process
// ends, the person is told once and the window closes instead of staying empty.
#include <windows.h>
// After windows.h, which they need.
#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/wide.h"
#include "crv-veltrin/agent_requests.h"
#include "crv-veltrin/shell.h"
#include "crv-veltrin/web_view_com_win.h"
#include "crv-veltrin/web_view_handler_win.h"
#include "crv-veltrin/web_view_response_win.h"
#include "crv-veltrin/web_view_runtime_win.h"
#include "crv-veltrin/window_host_win.h"

namespace crv::veltrin {
namespace {

namespace wv = webview;

constexpr wchar_t kWindowClass[] = L"CorvaneVeltrinMain";
constexpr wchar_t kInstanceMutex[] = L"Local\\CorvaneVeltrin-Shell";
constexpr wchar_t kTitle[] = L"Corvane Veltrin";
constexpr char kAssetScheme[] = "https";
constexpr char kAssetHost[] = "veltrin.localhost";
constexpr char kAssetOrigin[] = "https://veltrin.localhost";
constexpr wchar_t kAssetFilter[] = L"https://veltrin.localhost/*";
constexpr wchar_t kStartPage[] = L"https://veltrin.localhost/index.html";
constexpr int kLogicalWidth = 440;
constexpr int kLogicalHeight = 620;
constexpr COLORREF kBackground = RGB(15, 15, 15);
// Also defined by newer SDK headers; the value is the documented one.
constexpr DWORD kExcludeFromCapture = 0x00000011;

enum : UINT {
  kSecondInstance = WM_APP + 1,
  kUnminimize,
  kShow,
  kFocus,
  kAttention,
  kOnTop,
  kPostToPage,  // lParam: std::string* holding a JSON message for the page
};

// The timer that ends waiting for the web view's creation.
constexpr UINT_PTR kCreationTimer = 1;

using wv::ComPtr;
using wv::with_handler;

std::string take_co_text(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

std::string win_error_text(const char* step, DWORD code) {
  return Error::os(step, HRESULT_FROM_WIN32(code)).text();
}

constexpr wchar_t kRuntimeMissing[] =
    L"Corvane Veltrin needs the Microsoft Edge WebView2 Runtime. Your browser will open its "
    L"download page; run Veltrin again after installing it.";
constexpr char kRuntimeDownloadPage[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The person is told once, with no owner window, and the download page opens afterwards.
void tell_runtime_missing() {
  MessageBoxW(nullptr, kRuntimeMissing, kTitle, MB_ICONERROR);
  open_in_browser(kRuntimeDownloadPage);
}

class Win32Host;
Win32Host* g_host = nullptr;  // the one host of the process, for its window procedure

class Win32Host final : public WindowHost {
 public:
  Win32Host(ShellApp& app, HANDLE instance_mutex, std::chrono::milliseconds web_view_limit)
      : app_(app), mutex_(instance_mutex), web_view_limit_(web_view_limit) {
    g_host = this;
  }
  ~Win32Host() override {
    g_host = nullptr;
    if (mutex_) CloseHandle(mutex_);
  }

  Result<void> create_main_window() override {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Host::window_proc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The application icon of the executable's resources, for the caption and the taskbar.
    wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
    wc.hIconSm = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    wc.hbrBackground = CreateSolidBrush(kBackground);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected(Error::os("RegisterClassExW", HRESULT_FROM_WIN32(GetLastError())));
    }
    // A caption style keeps the system shadow and the taskbar behaviour; WM_NCCALCSIZE
    // gives the whole window to the page. No thick frame and no maximise box: fixed size.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    const HWND hwnd =
        CreateWindowExW(0, kWindowClass, kTitle, style, CW_USEDEFAULT, CW_USEDEFAULT, kLogicalWidth,
                        kLogicalHeight, nullptr, nullptr, module, nullptr);
    if (!hwnd) {
      return std::unexpected(Error::os("CreateWindowExW", HRESULT_FROM_WIN32(GetLastError())));
    }
    hwnd_ = hwnd;
    const MARGINS shadow{0, 0, 0, 1};
    DwmExtendFrameIntoClientArea(hwnd, &shadow);
    place_centred(hwnd);
    // Left out of every screen capture, the agent's own included; where the system refuses,
    // the window still works.
    if (!SetWindowDisplayAffinity(hwnd, kExcludeFromCapture)) {
      log::warn(kLogTarget, "the window could not be excluded from screen capture",
                {{"error", win_error_text("SetWindowDisplayAffinity", GetLastError())}});
    }
    ShowWindow(hwnd, SW_SHOW);
    start_web_view(hwnd);
    return {};
  }

  int run() override {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (auto ready = app_.setup(*this); !ready) {
      if (SUCCEEDED(com)) CoUninitialize();
      return 101;
    }
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    app_.on_exit();
    controller_.reset();
    web_view_.reset();
    environment_.reset();
    if (SUCCEEDED(com)) CoUninitialize();
    return static_cast<int>(msg.wParam);
  }

  bool main_window_exists() override { return hwnd_.load() != nullptr; }

  WindowQueries query_main_window() override {
    const HWND hwnd = hwnd_;
    WindowQueries answers;
    if (!hwnd || !IsWindow(hwnd)) return answers;
    answers.visible = IsWindowVisible(hwnd) != FALSE;
    answers.minimized = IsIconic(hwnd) != FALSE;
    RECT r;
    if (GetWindowRect(hwnd, &r)) {
      answers.outer = OuterRect{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left),
                                static_cast<std::uint32_t>(r.bottom - r.top)};
    }
    return answers;
  }

  void unminimize() override { post(kUnminimize); }
  void show() override { post(kShow); }
  void set_focus() override { post(kFocus); }
  void request_attention() override { post(kAttention); }
  void set_always_on_top(bool on_top) override { post(kOnTop, on_top ? 1 : 0); }

  bool emit_state_change(std::string payload) override {
    return post_to_page("{\"event\":\"vl:change\",\"payload\":" + payload + "}");
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (g_host) {
      if (auto handled = g_host->handle(hwnd, msg, wp, lp)) return *handled;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

 private:
  bool post(UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
    const HWND hwnd = hwnd_;
    return hwnd && PostMessageW(hwnd, msg, wp, lp);
  }

  bool post_to_page(std::string json) {
    auto* text = new std::string(std::move(json));
    if (post(kPostToPage, 0, reinterpret_cast<LPARAM>(text))) return true;
    delete text;
    return false;
  }

  // Centred on the monitor it appears on, 440 x 620 scaled by that monitor's DPI.
  static void place_centred(HWND hwnd) {
    const UINT dpi = GetDpiForWindow(hwnd) ? GetDpiForWindow(hwnd) : 96;
    const int width = MulDiv(kLogicalWidth, static_cast<int>(dpi), 96);
    const int height = MulDiv(kLogicalHeight, static_cast<int>(dpi), 96);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info);
    const RECT& work = info.rcWork;
    const int x = work.left + ((work.right - work.left) - width) / 2;
    const int y = work.top + ((work.bottom - work.top) - height) / 2;
    SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  std::optional<LRESULT> handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_NCCALCSIZE:
        if (wp) return 0;  // no frame: the client area is the whole window
        return std::nullopt;
      case WM_MOVE:
        app_.on_main_window_event(WindowEvent::Moved);
        return std::nullopt;
      case WM_SIZE:
        fit_web_view(hwnd);
        app_.on_main_window_event(WindowEvent::Resized);
        return std::nullopt;
      case WM_ACTIVATE:
        app_.on_main_window_event(WindowEvent::FocusChanged);
        return std::nullopt;
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_TIMER:
        if (wp != kCreationTimer) return std::nullopt;
        KillTimer(hwnd, kCreationTimer);
        web_view_failed("creating the web view", HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        hwnd_ = nullptr;
        if (controller_) controller_->Close();
        PostQuitMessage(0);
        return 0;
      case kSecondInstance:
        app_.on_second_instance();
        return 0;
      case kUnminimize:
        if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
        return 0;
      case kShow:
        ShowWindow(hwnd, SW_SHOW);
        return 0;
      case kFocus:
        SetForegroundWindow(hwnd);
        SetFocus(hwnd);
        return 0;
      case kAttention: {
        FLASHWINFO flash{sizeof(flash), hwnd, FLASHW_ALL | FLASHW_TIMERNOFG, UINT_MAX, 0};
        FlashWindowEx(&flash);
        return 0;
      }
      case kOnTop:
        SetWindowPos(hwnd, wp ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        return 0;
      case kPostToPage: {
        std::unique_ptr<std::string> json(reinterpret_cast<std::string*>(lp));
        if (web_view_) web_view_->PostWebMessageAsJson(widen(*json).c_str());
        return 0;
      }
      default:
        return std::nullopt;
    }
  }

  void fit_web_view(HWND hwnd) {
    if (!controller_) return;
    RECT client;
    GetClientRect(hwnd, &client);
    controller_->put_Bounds(client);
  }

  void start_web_view(HWND hwnd) {
    // A runtime that accepts the request and never answers must not leave the window empty.
    SetTimer(hwnd, kCreationTimer, static_cast<UINT>(web_view_limit_.count()), nullptr);
    const auto folder = user_data_folder();
    wv::EnvironmentStart started;
    const HRESULT hr =
        with_handler<wv::EnvironmentCompletedHandler, HRESULT, wv::ICoreWebView2Environment*>(
            [this, hwnd](HRESULT result, wv::ICoreWebView2Environment* environment) {
              if (FAILED(result) || !environment) {
                return web_view_failed("creating the environment", result);
              }
              environment->AddRef();
              environment_.reset(environment);
              const HRESULT asked = with_handler<wv::ControllerCompletedHandler, HRESULT,
                                                 wv::ICoreWebView2Controller*>(
                  [this, hwnd](HRESULT done, wv::ICoreWebView2Controller* controller) {
                    if (FAILED(done) || !controller) {
                      return web_view_failed("creating the controller", done);
                    }
                    controller->AddRef();
                    controller_.reset(controller);
                    return configure(hwnd);
                  },
                  [&](wv::ControllerCompletedHandler* handler) {
                    return environment->CreateCoreWebView2Controller(hwnd, handler);
                  });
              if (FAILED(asked)) web_view_failed("creating the controller", asked);
              return S_OK;
            },
            [&](wv::EnvironmentCompletedHandler* handler) {
              started = wv::start_environment(folder, handler);
              return started.result;
            });
    if (FAILED(hr)) web_view_failed(started.step, hr, started.runtime_missing);
  }

  // Logged, then shown to the person once: the runtime's download prompt when it is missing,
  // else the failed step. The window closes afterwards, so no empty window stays open.
  HRESULT web_view_failed(const std::string& step, HRESULT hr, bool runtime_missing = false) {
    const std::string error = Error::os(step, hr).text();
    log::error(kLogTarget, "the web view failed", {{"error", error}});
    if (web_view_failure_shown_) return S_OK;
    web_view_failure_shown_ = true;
    const HWND hwnd = hwnd_;
    if (hwnd) KillTimer(hwnd, kCreationTimer);
    if (runtime_missing) {
      tell_runtime_missing();
    } else {
      const std::wstring text = L"Corvane Veltrin cannot show its window: the web view failed (" +
                                widen(error_summary(step, hr)) + L").";
      MessageBoxW(hwnd, text.c_str(), kTitle, MB_ICONERROR);
    }
    if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return S_OK;
  }

  // "creating the environment, error 0x80070005"
  static std::string error_summary(const std::string& step, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return step + ", error " + code;
  }

  // The web view keeps its profile under the user's local application data, never beside
  // the executable (which may sit in a folder the user cannot write).
  static std::wstring user_data_folder() {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(base) + L"\\Corvane\\Veltrin\\WebView";
  }

  HRESULT configure(HWND hwnd) {
    ComPtr<wv::ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller_->QueryInterface(wv::kIidController2,
                                              reinterpret_cast<void**>(controller2.out())))) {
      controller2->put_DefaultBackgroundColor(wv::Color{255, 15, 15, 15});
    }
    if (const HRESULT hr = controller_->get_CoreWebView2(web_view_.out());
        FAILED(hr) || !web_view_) {
      return web_view_failed("getting the web view", FAILED(hr) ? hr : E_POINTER);
    }
    KillTimer(hwnd, kCreationTimer);
    ComPtr<wv::ICoreWebView2Settings> settings;
    if (SUCCEEDED(web_view_->get_Settings(settings.out())) && settings) {
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreDefaultScriptDialogsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
    }
    wv::EventRegistrationToken token{};
    const auto navigation = [](wv::ICoreWebView2*,
                               wv::ICoreWebView2NavigationStartingEventArgs* args) {
      LPWSTR uri = nullptr;
      args->get_Uri(&uri);
      if (!allow_navigation(take_co_text(uri), kAssetScheme, kAssetHost)) args->put_Cancel(TRUE);
      return S_OK;
    };
    with_handler<wv::NavigationStartingHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2NavigationStartingEventArgs*>(
        navigation, [&](auto* h) { return web_view_->add_NavigationStarting(h, &token); });
    with_handler<wv::NavigationStartingHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2NavigationStartingEventArgs*>(
        navigation, [&](auto* h) { return web_view_->add_FrameNavigationStarting(h, &token); });
    // No other windows: a link that asks for one opens nothing.
    with_handler<wv::NewWindowRequestedHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2NewWindowRequestedEventArgs*>(
        [](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
          return args->put_Handled(TRUE);
        },
        [&](auto* h) { return web_view_->add_NewWindowRequested(h, &token); });
    web_view_->AddWebResourceRequestedFilter(kAssetFilter, wv::kWebResourceContextAll);
    with_handler<wv::WebResourceRequestedHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2WebResourceRequestedEventArgs*>(
        [this](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
          serve_asset(args);
          return S_OK;
        },
        [&](auto* h) { return web_view_->add_WebResourceRequested(h, &token); });
    with_handler<wv::WebMessageReceivedHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2WebMessageReceivedEventArgs*>(
        [this](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
          LPWSTR source = nullptr;
          LPWSTR json = nullptr;
          args->get_Source(&source);
          args->get_WebMessageAsJson(&json);
          on_page_message(take_co_text(source), take_co_text(json));
          return S_OK;
        },
        [&](auto* h) { return web_view_->add_WebMessageReceived(h, &token); });
    // The first page that fails to load, or a browser process that ends, would leave the window
    // empty for good. Later navigations are the page's own (a cancelled one completes too).
    with_handler<wv::NavigationCompletedHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2NavigationCompletedEventArgs*>(
        [this](wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs* args) {
          if (std::exchange(first_page_done_, true)) return S_OK;
          BOOL loaded = FALSE;
          int status = 0;
          args->get_IsSuccess(&loaded);
          if (loaded) return S_OK;
          args->get_WebErrorStatus(&status);
          return web_view_failed(
              "loading the page (web error status " + std::to_string(status) + ")", E_FAIL);
        },
        [&](auto* h) { return web_view_->add_NavigationCompleted(h, &token); });
    with_handler<wv::ProcessFailedHandler, wv::ICoreWebView2*,
                 wv::ICoreWebView2ProcessFailedEventArgs*>(
        [this](wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* args) {
          int kind = -1;
          args->get_ProcessFailedKind(&kind);
          if (kind != wv::kProcessFailedBrowserExited) return S_OK;
          return web_view_failed("the browser process ended", E_FAIL);
        },
        [&](auto* h) { return web_view_->add_ProcessFailed(h, &token); });
    fit_web_view(hwnd);
    controller_->put_IsVisible(TRUE);
    web_view_->Navigate(kStartPage);
    return S_OK;
  }

  void serve_asset(wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<wv::ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.out())) || !request) return;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const auto answer = wv::web_view_response(take_co_text(uri), kAssetOrigin);
    IStream* stream = nullptr;
    if (answer.status == 200) {
      stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                 static_cast<UINT>(answer.body.size()));
    }
    ComPtr<wv::ICoreWebView2WebResourceResponse> response;
    environment_->CreateWebResourceResponse(stream, answer.status, answer.reason.c_str(),
                                            answer.headers.c_str(), response.out());
    if (stream) stream->Release();
    if (response) args->put_Response(response.p);
  }

  // One call from the page: {"id", "cmd", "args"}; answered with {"id", "ok", "result"|"error"}.
  void on_page_message(const std::string& source, const std::string& json) {
    // Only the page of the shell's own origin may call; anything else is not answered.
    if (!source.starts_with("https://veltrin.localhost/")) return;
    auto message = parse_json(json);
    if (!message || !message->is_object() || !message->contains("id") ||
        !(*message)["cmd"].is_string()) {
      return;
    }
    const Json id = (*message)["id"];
    const std::string command = (*message)["cmd"].get<std::string>();
    const std::string args = message->contains("args") ? (*message)["args"].dump() : "{}";
    const HWND hwnd = hwnd_;
    CommandReply reply = [this, id](CommandResult result) {
      Json answer = {{"id", id}, {"ok", result.has_value()}};
      if (result) {
        auto value = parse_json(*result, Duplicates::Allow);
        answer["result"] = value ? *value : Json(nullptr);
      } else {
        answer["error"] = result.error();
      }
      post_to_page(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    if (command == "plugin:window|close") {
      reply("null");
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    } else if (command == "plugin:window|minimize") {
      ShowWindow(hwnd, SW_MINIMIZE);
      reply("null");
    } else if (command == "plugin:window|start_dragging") {
      ReleaseCapture();
      SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      reply("null");
    } else if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      reply("null");  // "vl:change" reaches every page message listener
    } else if (command.starts_with("plugin:")) {
      reply(std::unexpected("command " + command + " not allowed"));
    } else {
      app_.dispatch(command, args, std::move(reply));
    }
  }

  ShellApp& app_;
  HANDLE mutex_;
  std::chrono::milliseconds web_view_limit_;
  std::atomic<HWND> hwnd_{nullptr};
  ComPtr<wv::ICoreWebView2Environment> environment_;
  ComPtr<wv::ICoreWebView2Controller> controller_;
  ComPtr<wv::ICoreWebView2> web_view_;
  bool web_view_failure_shown_ = false;
  bool first_page_done_ = false;
};

}  // namespace

Result<std::unique_ptr<WindowHost>> create_window_host(ShellApp& app) {
  return create_window_host(app, kWebViewCreationLimit);
}

Result<std::unique_ptr<WindowHost>> create_window_host(ShellApp& app,
                                                       std::chrono::milliseconds web_view_limit) {
  // Physical pixels everywhere; a process that is already aware refuses, which is as good.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceMutex);
  if (!mutex) return std::unexpected(Error::os("CreateMutexW", HRESULT_FROM_WIN32(GetLastError())));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    if (const HWND running = FindWindowW(kWindowClass, nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      AllowSetForegroundWindow(pid);  // the running shell may take the foreground from us
      PostMessageW(running, kSecondInstance, 0, 0);
    }
    return std::unique_ptr<WindowHost>();
  }
  return std::unique_ptr<WindowHost>(std::make_unique<Win32Host>(app, mutex, web_view_limit));
}

bool web_view_available() {
  if (webview::web_view_runtime_present()) return true;
  tell_runtime_missing();
  return false;
}

void open_in_browser(const std::string& url) {
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace crv::veltrin
