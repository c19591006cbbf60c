/*
 * Tests the Win32 backend against the plain calls another program would make. Texts placed by the
 * backend read back raw as UTF-16, and raw texts read back through it. A clipboard opened for
 * another thread's window makes both set and read fail. A running watcher places the viewer's text
 * and reports only a later local copy. All the tests share the one system clipboard, so each
 * writes the text it then checks.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/wide.h"
#include "clipboard/clipboard_backend.h"
#include "clipboard/clipboard_watcher.h"

namespace crv::clipboard {
namespace {

using namespace std::chrono_literals;

// What another program does, with the plain Win32 calls.
std::optional<std::wstring> raw_read() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::wstring> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
      // Copies up to the first NUL unit, where the backend's terminator ends the text.
      text = std::wstring(units);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

bool raw_write(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  // Room for the text and its terminating NUL, since readers stop at the first NUL.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(block);
  const bool ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  // On failure the block still belongs to this process and is freed; on success the system owns
  // it.
  if (!ok) GlobalFree(block);
  CloseClipboard();
  return ok;
}

const std::string kUtf8 =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe2\x9c\x93 \xf0\x9f\x98\x80";  // with a pair

TEST(Win32Clipboard, TextsRoundTripAsUnicodeText) {
  auto clipboard = create_system_clipboard();
  const std::uint32_t before = clipboard->sequence_number();
  ASSERT_TRUE(clipboard->set_text(kUtf8).has_value());
  // A set must move the sequence number.
  EXPECT_NE(clipboard->sequence_number(), before);
  EXPECT_EQ(raw_read(), widen(kUtf8));
  EXPECT_EQ(clipboard->read_text(), kUtf8);

  ASSERT_TRUE(raw_write(L"from another program"));
  EXPECT_EQ(clipboard->read_text(), "from another program");

  // Placing an empty text still leaves a Unicode text on the clipboard, which reads back raw as
  // empty.
  ASSERT_TRUE(clipboard->set_text("").has_value());  // an empty Unicode text
  EXPECT_EQ(raw_read(), L"");
}

TEST(Win32Clipboard, AClipboardHeldByAnotherThreadFailsWithTheHeldText) {
  auto clipboard = create_system_clipboard();
  HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Written by the holder before it sets the opened event, and read only after the join.
  bool held = false;
  // The holder opens it for a window of its own, as a program with a window does.
  std::thread holder([&] {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    // Opening for a window of this thread keeps the clipboard open until the release event is set.
    held = window != nullptr && OpenClipboard(window) != FALSE;
    SetEvent(opened);
    WaitForSingleObject(release, INFINITE);
    if (held) CloseClipboard();
    if (window != nullptr) DestroyWindow(window);
  });
  WaitForSingleObject(opened, INFINITE);
  // Both calls run while the holder keeps the clipboard open, so open_clipboard exhausts its
  // retries of about 25 ms.
  const auto set = clipboard->set_text("blocked");
  const auto read = clipboard->read_text();
  SetEvent(release);
  holder.join();
  CloseHandle(opened);
  CloseHandle(release);
  ASSERT_TRUE(held);
  // Some systems let the second open succeed; the test then has nothing to check.
  if (set.has_value()) GTEST_SKIP() << "this system lets a second thread open a held clipboard";
  EXPECT_EQ(set.error().text(), kClipboardHeld);
  EXPECT_FALSE(read.has_value());
}

TEST(Win32Clipboard, TheWatcherCarriesTextsBothWays) {
  // Present before the watcher starts, so it must never be reported.
  ASSERT_TRUE(raw_write(L"before"));
  auto [tx, rx] = async::make_queue<std::string>();
  auto watcher = start_clipboard_watcher(std::move(tx));
  ASSERT_TRUE(watcher.has_value()) << watcher.error().chain();
  watcher->commands().send({kUtf8});
  std::optional<std::wstring> placed;
  // Polls for up to about 5 seconds (500 times 10 ms) until the watcher thread has placed the
  // text.
  for (int i = 0; i < 500 && placed != widen(kUtf8); ++i) {
    std::this_thread::sleep_for(10ms);
    placed = raw_read();
  }
  EXPECT_EQ(placed, widen(kUtf8));
  ASSERT_TRUE(raw_write(L"copied here"));
  std::expected<std::string, async::RecvError> got = std::unexpected(async::RecvError::empty);
  for (int i = 0; i < 500 && !got; ++i) {
    std::this_thread::sleep_for(10ms);
    got = rx.try_receive();
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "copied here");  // the first report: neither "before" nor the viewer's text
}

}  // namespace
}  // namespace crv::clipboard
