#include "crv-veltrin/window_host_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/wide.h"
#include "crv-veltrin/web_view_test_support_win.h"

namespace crv::veltrin {
namespace {

// Drives the host through its life from inside set-up, as the shell would.
class TestApp final : public ShellApp {
 public:
  explicit TestApp(std::function<Result<void>(WindowHost&)> on_setup)
      : on_setup_(std::move(on_setup)) {}
  Result<void> setup(WindowHost& host) override { return on_setup_(host); }
  void on_second_instance() override { ++second_starts; }
  void on_exit() override { ++exits; }
  void on_main_window_event(WindowEvent event) override { events.push_back(event); }
  void dispatch(std::string_view, std::string_view, CommandReply reply) override {
    reply(std::unexpected(std::string("unused")));
  }

  int second_starts = 0;
  int exits = 0;
  std::vector<WindowEvent> events;

 private:
  std::function<Result<void>(WindowHost&)> on_setup_;
};

HWND main_window() { return FindWindowW(L"CorvaneVeltrinMain", nullptr); }

TEST(WindowHostWin, WindowLifeFromSetupToExit) {
  // A runtime that is still starting: the window stays, empty, until it is closed.
  testing::UserRuntime runtime;
  testing::ScopedVariable pending(L"CRV_FAKE_WEB_VIEW", L"pending");
  testing::MessageBoxWatcher watcher;
  WindowQueries seen;
  bool emitted = false;
  TestApp* self = nullptr;
  TestApp app([&](WindowHost& host) -> Result<void> {
    EXPECT_FALSE(host.main_window_exists());
    if (auto created = host.create_main_window(); !created) return created;
    EXPECT_TRUE(host.main_window_exists());
    seen = host.query_main_window();
    emitted = host.emit_state_change("{}");  // handed on even before a page exists
    host.set_always_on_top(true);
    // A second start hands over to this shell and ends.
    auto second = create_window_host(*self);
    EXPECT_TRUE(second && *second == nullptr);
    PostMessageW(main_window(), WM_CLOSE, 0, 0);
    return {};
  });
  self = &app;
  auto host = create_window_host(app);
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->run(), 0);

  EXPECT_EQ(seen.visible, true);
  EXPECT_EQ(seen.minimized, false);
  ASSERT_TRUE(seen.outer);
  const UINT dpi = GetDpiForSystem();
  EXPECT_EQ(seen.outer->width, static_cast<std::uint32_t>(MulDiv(440, dpi, 96)));
  EXPECT_EQ(seen.outer->height, static_cast<std::uint32_t>(MulDiv(620, dpi, 96)));
  EXPECT_TRUE(emitted);
  EXPECT_EQ(app.second_starts, 1);
  EXPECT_EQ(app.exits, 1);
  EXPECT_FALSE((*host)->main_window_exists());
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_EQ(watcher.boxes().size(), 0u);
}

TEST(WindowHostWin, FailedSetupEndsWith101) {
  TestApp app([](WindowHost&) -> Result<void> { return std::unexpected(Error("no window")); });
  auto host = create_window_host(app);
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->run(), 101);
  EXPECT_EQ(app.exits, 0);
}

constexpr wchar_t kRuntimeMissingText[] =
    L"Corvane Veltrin needs the Microsoft Edge WebView2 Runtime. Your browser will open its "
    L"download page; run Veltrin again after installing it.";

class WebViewLog final : public log::Sink {
 public:
  explicit WebViewLog(std::shared_ptr<std::string> lines) : lines_(std::move(lines)) {}
  void write(std::string_view line) override { *lines_ += line; }

 private:
  std::shared_ptr<std::string> lines_;
};

// The fake runtime's record of its last call.
template <typename T>
T fake_record(const std::filesystem::path& library, const char* name) {
  const HMODULE module = GetModuleHandleW(library.c_str());
  if (!module) return T{};
  using Fn = T (*)();
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))();
}

// Each way the web view fails to show the page: an ERROR line with the step and the HRESULT, one
// message box (the runtime's download prompt when it is missing, else the failed step), and the
// window closes, ending the loop with exit code 0 instead of leaving an empty window. The time
// that creation may take is cut short here.
TEST(WindowHostWin, AFailedWebViewIsLoggedShownOnceAndClosesTheWindow) {
  const struct {
    const char* what;
    const wchar_t* fake;  // nullptr: no runtime registered
    std::string step;
    std::string code;
  } cases[] = {
      {"no runtime", nullptr, "finding the web view runtime", "0x80070002"},
      {"the entry point fails", L"call:0x80070005", "starting the web view", "0x80070005"},
      {"the environment fails", L"environment:0x8007000E", "creating the environment",
       "0x8007000E"},
      {"the controller fails", L"controller:0x80004004", "creating the controller", "0x80004004"},
      {"creation never completes", L"pending", "creating the web view", "0x800705B4"},
      {"the first page fails to load", L"navigation:7", "loading the page (web error status 7)",
       "0x80004005"},
      {"the browser process ends", L"process:0", "the browser process ended", "0x80004005"},
  };
  testing::remove_user_runtime();
  std::unique_ptr<testing::UserRuntime> runtime;
  const testing::NoBrowser browser;
  wchar_t local[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fake && !runtime) runtime = std::make_unique<testing::UserRuntime>();
    testing::ScopedVariable failure(L"CRV_FAKE_WEB_VIEW", c.fake ? c.fake : L"");
    auto lines = std::make_shared<std::string>();
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse("error");
    subscriber->sink = std::make_unique<WebViewLog>(lines);
    auto previous = log::swap_for_testing(subscriber);
    testing::MessageBoxWatcher watcher;

    TestApp app([](WindowHost& host) { return host.create_main_window(); });
    auto host = create_window_host(app, std::chrono::milliseconds(100));
    ASSERT_TRUE(host && *host);
    EXPECT_EQ((*host)->run(), 0);
    log::swap_for_testing(previous);

    EXPECT_EQ(app.exits, 1);
    EXPECT_EQ(main_window(), nullptr);
    EXPECT_NE(lines->find("ERROR"), std::string::npos) << *lines;
    EXPECT_NE(lines->find("the web view failed"), std::string::npos) << *lines;
    EXPECT_NE(lines->find(c.step), std::string::npos) << *lines;
    EXPECT_NE(lines->find(c.code), std::string::npos) << *lines;
    const auto boxes = watcher.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"Corvane Veltrin");
    if (!c.fake) {
      EXPECT_EQ(boxes[0].text, kRuntimeMissingText);
      continue;
    }
    EXPECT_NE(boxes[0].text.find(widen(c.step)), std::wstring::npos) << narrow(boxes[0].text);
    EXPECT_NE(boxes[0].text.find(widen(c.code)), std::wstring::npos) << narrow(boxes[0].text);
    // The runtime was called once more, with the shell's own profile folder.
    EXPECT_EQ(fake_record<int>(runtime->library(), "crv_fake_web_view_calls"), ++calls);
    EXPECT_EQ(fake_record<const wchar_t*>(runtime->library(), "crv_fake_web_view_user_data"),
              std::wstring(local) + L"\\Corvane\\Veltrin\\WebView");
    EXPECT_EQ(fake_record<int>(runtime->library(), "crv_fake_web_view_flag"), 1);
    EXPECT_EQ(fake_record<int>(runtime->library(), "crv_fake_web_view_runtime_kind"), 0);
    // Where the start page was asked for, it came as the web build's file, not encoded.
    if (c.step != "the browser process ended") continue;
    EXPECT_EQ(fake_record<int>(runtime->library(), "crv_fake_web_view_response_status"), 200);
    const std::string page(
        fake_record<const char*>(runtime->library(), "crv_fake_web_view_response_body"),
        fake_record<size_t>(runtime->library(), "crv_fake_web_view_response_size"));
    EXPECT_TRUE(page == testing::built_web_file("/index.html"));
    const std::wstring headers =
        fake_record<const wchar_t*>(runtime->library(), "crv_fake_web_view_response_headers");
    EXPECT_NE(headers.find(L"Content-Type: text/html"), std::wstring::npos) << narrow(headers);
    EXPECT_EQ(headers.find(L"Content-Encoding"), std::wstring::npos) << narrow(headers);
  }
}

// The executable as shipped, started where no runtime is installed (Wine has none) and no loader
// library lies beside it: the download prompt, and exit code 0 with nothing of the shell started.
// It runs in a job, which counts every process started from it: the shell and the program that
// opens the download page, and no agent child (the agent would serve the shell's pipe).
TEST(WindowHostWin, TheExecutableWithoutARuntimeAsksForItAndEnds) {
  const auto exe = testing::build_path(CRV_VELTRIN_EXE);
  ASSERT_FALSE(std::filesystem::exists(exe.parent_path() / L"WebView2Loader.dll"));
  testing::remove_user_runtime();
  const testing::NoBrowser browser;
  // Were the shell to start after all, its agent would reach no service.
  testing::ScopedVariable api(L"CORVANE_API_URL", L"http://127.0.0.1:9");
  testing::MessageBoxWatcher watcher(0);
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  const HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_TRUE(job && port);
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job, port};
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation,
                                      &association, sizeof association));

  std::wstring command = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &process));
  watcher.set_pid(process.dwProcessId);
  EXPECT_TRUE(AssignProcessToJobObject(job, process.hProcess));
  ResumeThread(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, 60'000);
  if (waited != WAIT_OBJECT_0) TerminateJobObject(job, 1);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The page opener, started last, reads the browser setting when it runs: the job's last
  // process must have ended before that setting is put back.
  bool ended = false;
  DWORD message = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED detail = nullptr;
  while (!ended && GetQueuedCompletionStatus(port, &message, &key, &detail, 60'000)) {
    ended = message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO;
  }
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts{};
  QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &counts, sizeof counts,
                            nullptr);
  TerminateJobObject(job, 1);
  CloseHandle(job);
  CloseHandle(port);

  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(counts.TotalProcesses, 2u) << "the shell, the page opener and nothing else";
  const auto boxes = watcher.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, L"Corvane Veltrin");
  EXPECT_EQ(boxes[0].text, kRuntimeMissingText);
}

}  // namespace
}  // namespace crv::veltrin
