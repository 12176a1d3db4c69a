/*
 * Makes QR code pictures with an external program and lays PNG files on the root window of an X
 * display. show_on_root decodes the pictures to grey levels, composes a full-screen image in its
 * own memory, copies it to a pixmap on the server and makes that the window's background. Grey
 * levels pass through pixel_of, which fits them to the colour masks of the screen's visual.
 */
#include "support/x11_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <sys/wait.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "support/process.hpp"

namespace varkel::test {

void qrencode_png(const std::string& text, const std::string& path, int scale) {
  SpawnOptions options;
  options.log = "/dev/null";
  Child child = spawn({"qrencode", "-s", std::to_string(scale), "-o", path, text}, options);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A child ended by a signal has no exit status, so WIFEXITED is asked first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("qrencode failed for " + path);
}

namespace {

// Rows run from the top without padding: pixel (x, y) is pixels[y * width + x].
struct Grey {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;
};

Grey read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error("cannot read " + path);
  // The format has to be set before PNG_IMAGE_SIZE, which computes the buffer size from it: here
  // one byte per pixel.
  image.format = PNG_FORMAT_GRAY;
  Grey g{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // The grey format has no alpha channel, so transparent parts are blended onto this white.
  const png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, g.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + path);
  }
  return g;
}

// The pixel value of a grey level on a true-colour visual.
unsigned long pixel_of(const Visual* v, std::uint8_t level) {
  unsigned long p = 0;
  for (unsigned long mask : {v->red_mask, v->green_mask, v->blue_mask}) {
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    // Scales 0..255 to the channel's range, rounded. For the mask 0xF800, shift is 11 and max 31;
    // level 128 gives 4095 / 255 = 16, placed as 0x8000.
    p |= ((level * max + 127) / 255) << shift;
  }
  return p;
}

}  // namespace

void show_on_root(const std::string& display, const std::vector<Placement>& pictures) {
  // Decoding comes before the display is opened, so a picture that cannot be read throws with no
  // connection to close.
  std::vector<Grey> greys;
  for (const Placement& p : pictures) greys.push_back(read_png(p.png));
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open display " + display);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  const unsigned depth = static_cast<unsigned>(DefaultDepth(d, screen));
  const unsigned width = static_cast<unsigned>(DisplayWidth(d, screen));
  const unsigned height = static_cast<unsigned>(DisplayHeight(d, screen));

  // This must come from malloc, because XDestroyImage releases it with free.
  auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
  XImage* image = XCreateImage(d, visual, depth, ZPixmap, 0, data, width, height, 32, 0);
  const unsigned long white = pixel_of(visual, 255);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) XPutPixel(image, static_cast<int>(x), static_cast<int>(y), white);
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Grey& g = greys[i];
    for (unsigned y = 0; y < g.height; ++y) {
      for (unsigned x = 0; x < g.width; ++x) {
        const long sx = pictures[i].x + static_cast<long>(x);
        const long sy = pictures[i].y + static_cast<long>(y);
        // Parts off the screen are cut: with x = -10 the first ten columns are skipped. Where
        // pictures overlap, the later one wins.
        if (sx < 0 || sy < 0 || sx >= static_cast<long>(width) || sy >= static_cast<long>(height)) continue;
        XPutPixel(image, static_cast<int>(sx), static_cast<int>(sy), pixel_of(visual, g.pixels[y * g.width + x]));
      }
    }
  }
  const Pixmap pixmap = XCreatePixmap(d, root, width, height, depth);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  // Setting a background does not repaint the window; clearing it does.
  XClearWindow(d, root);
  // The window keeps its background; the pixmap's name is not needed any more.
  XFreePixmap(d, pixmap);
  XFreeGC(d, gc);
  XDestroyImage(image);  // frees data too
  // Waits until the server has handled the requests, so the pictures are up when the function
  // returns.
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace varkel::test
