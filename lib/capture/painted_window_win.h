// For tests on Windows (and Wine): a borderless top-most window that shows a known pattern at
// a known place on the screen, so that a capture can be checked pixel for pixel.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace crv::capture::testing {

class PaintedWindow {
 public:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;

  // The pattern's colour at (x, y), as blue, green, red; every pixel differs from its neighbours
  // and no channel is saturated.
  static void colour(int x, int y, std::uint8_t out[3]) {
    out[0] = static_cast<std::uint8_t>(16 + x * 3);
    out[1] = static_cast<std::uint8_t>(20 + y * 4);
    out[2] = static_cast<std::uint8_t>(40 + ((x * 7) ^ (y * 5)) % 200);
  }

  // Shows the window with its top-left corner at (left, top) in desktop pixels.
  PaintedWindow(int left, int top) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = &PaintedWindow::proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"CrvPaintedWindow";
    RegisterClassW(&cls);  // a second window reuses the class
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, cls.lpszClassName, L"pattern",
                              WS_POPUP | WS_VISIBLE, left, top, kWidth, kHeight, nullptr, nullptr,
                              cls.hInstance, nullptr);
    if (window_ != nullptr) {
      UpdateWindow(window_);
      pump();
    }
  }
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;
  ~PaintedWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
    pump();
  }

  [[nodiscard]] bool shown() const { return window_ != nullptr; }

  // Handles the window's pending messages (painting among them).
  static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    GdiFlush();
  }

 private:
  static void paint(HDC dc) {
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4, 0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) colour(x, y, &pixels[(y * kWidth + x) * 4]);
    }
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    format.bmiHeader.biWidth = kWidth;
    format.bmiHeader.biHeight = -kHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, kWidth, kHeight, 0, 0, 0, kHeight, pixels.data(), &format,
                      DIB_RGB_COLORS);
  }

  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_PAINT) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      paint(dc);
      EndPaint(window, &ps);
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  HWND window_ = nullptr;
};

// How many pixels of `frame` (BGRA rows of `frame_width`) differ from the pattern placed at
// (left, top) in frame coordinates; the fourth byte is not compared.
inline int pattern_mismatches(const std::vector<std::uint8_t>& frame, std::uint32_t frame_width,
                              int left, int top) {
  int wrong = 0;
  for (int y = 0; y < PaintedWindow::kHeight; ++y) {
    for (int x = 0; x < PaintedWindow::kWidth; ++x) {
      std::uint8_t want[3];
      PaintedWindow::colour(x, y, want);
      const std::uint8_t* got = &frame[((top + y) * std::size_t{frame_width} + left + x) * 4];
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) ++wrong;
    }
  }
  return wrong;
}

}  // namespace crv::capture::testing
