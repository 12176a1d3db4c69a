// The primary screen through GDI: the screen's device context copied into a 32-bit top-down DIB
// section owned by this process, then converted to grey.
#include <windows.h>

#include <chrono>
#include <string>

#include "base/i18n.hpp"
#include "platform/screen.hpp"

namespace varkel::platform {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string cannot(const char* step) {
  return _("The screen cannot be captured: ") + step + _(" failed (error ") + std::to_string(::GetLastError()) + ").";
}

// Each GDI object released on every path.
struct ScreenDc {
  HDC dc = ::GetDC(nullptr);
  ~ScreenDc() {
    if (dc != nullptr) ::ReleaseDC(nullptr, dc);
  }
};
struct MemoryDc {
  HDC dc;
  explicit MemoryDc(HDC compatible) : dc(::CreateCompatibleDC(compatible)) {}
  ~MemoryDc() {
    if (dc != nullptr) ::DeleteDC(dc);
  }
};
struct Bitmap {
  HBITMAP bitmap = nullptr;
  ~Bitmap() {
    if (bitmap != nullptr) ::DeleteObject(bitmap);
  }
};
struct Selection {
  HDC dc;
  HGDIOBJ old;
  Selection(HDC d, HGDIOBJ object) : dc(d), old(::SelectObject(d, object)) {}
  ~Selection() {
    if (old != nullptr && old != HGDI_ERROR) ::SelectObject(dc, old);
  }
};

}  // namespace

GreyImage capture_screen(CaptureTimes* times) {
  const auto t0 = Clock::now();
  // The primary monitor: its top-left corner is (0, 0) of the virtual screen.
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) throw ImageError(_("The screen cannot be captured: there is no screen."));
  ScreenDc screen;
  if (screen.dc == nullptr) throw ImageError(cannot("GetDC"));
  MemoryDc memory(screen.dc);
  if (memory.dc == nullptr) throw ImageError(cannot("CreateCompatibleDC"));

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Bitmap bitmap;
  bitmap.bitmap = ::CreateDIBSection(screen.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap.bitmap == nullptr || bits == nullptr) throw ImageError(cannot("CreateDIBSection"));
  const double connect_ms = ms_since(t0);

  const auto t1 = Clock::now();
  {
    Selection selected(memory.dc, bitmap.bitmap);
    if (selected.old == nullptr || selected.old == HGDI_ERROR) throw ImageError(cannot("SelectObject"));
    // CAPTUREBLT takes layered (translucent) windows along, as the user sees them.
    if (!::BitBlt(memory.dc, 0, 0, width, height, screen.dc, 0, 0, SRCCOPY | CAPTUREBLT)) {
      throw ImageError(cannot("BitBlt"));
    }
  }
  ::GdiFlush();  // the DIB's memory is complete only once GDI's batch is done
  const double capture_ms = ms_since(t1);

  const auto t2 = Clock::now();
  GreyImage picture;
  picture.width = static_cast<unsigned>(width);
  picture.height = static_cast<unsigned>(height);
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // 32-bit BI_RGB rows are DWORD-aligned already: blue, green, red, unused.
  const auto* p = static_cast<const std::uint8_t*>(bits);
  for (std::uint8_t& out : picture.pixels) {
    out = grey_of(p[2], p[1], p[0]);
    p += 4;
  }
  if (times != nullptr) *times = CaptureTimes{connect_ms, capture_ms, ms_since(t2)};
  return picture;
}

}  // namespace varkel::platform
