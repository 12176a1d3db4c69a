#pragma once
// Pictures on an X server's screen for the screen-scan tests: QR codes made by the real
// `qrencode`, laid on the root window's background (which stays when this client disconnects).
#include <string>
#include <vector>

namespace varkel::test {

// Writes a PNG of the QR code of `text` with `qrencode -s scale`; throws std::runtime_error when
// qrencode fails.
void qrencode_png(const std::string& text, const std::string& path, int scale = 6);

struct Placement {
  std::string png;  // a PNG file
  int x = 0;        // its top-left corner on the screen
  int y = 0;
};

// Paints the root window of `display` white with the pictures at their places (grey levels of
// each PNG), as the window's background. Throws std::runtime_error when the display cannot be
// opened or a picture cannot be read.
void show_on_root(const std::string& display, const std::vector<Placement>& pictures);

}  // namespace varkel::test
