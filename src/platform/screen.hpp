#pragma once
// The screen as a picture, for reading the QR codes shown on it.
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace varkel::platform {

// An 8-bit grey picture (Y800): one byte per pixel, rows top down, no padding.
struct GreyImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;
};

// A picture that cannot be had: no screen, a server that went away, a library that is missing,
// a file that is not a PNG. The message is for the user.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the time of one capture went, in milliseconds.
struct CaptureTimes {
  double connect = 0;  // reaching the screen (opening the display)
  double capture = 0;  // reading its pixels
  double grey = 0;     // converting them to grey
};

// The primary screen as a grey picture. Throws ImageError when it cannot be captured; never ends
// the process, whatever the display server does meanwhile (on X11 the display is opened and
// closed for each capture).
GreyImage capture_screen(CaptureTimes* times = nullptr);

// Grey value of a colour, by the weights of ITU-R BT.601 (what picture decoders use for Y).
inline std::uint8_t grey_of(unsigned red, unsigned green, unsigned blue) {
  return static_cast<std::uint8_t>((red * 77 + green * 150 + blue * 29 + 128) >> 8);
}

}  // namespace varkel::platform
