// The screen through the X11 client library (Xlib), loaded at the first capture. Xlib's error
// handlers are process-wide and its default reaction to a lost server is to end the process, so
// each capture installs its own handlers for its duration: a request the server refuses sets a
// flag, and a connection that breaks makes the capture fail with a message instead.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/i18n.hpp"
#include "platform/screen.hpp"
#include "platform/screen_loader.hpp"

namespace varkel::platform {

namespace {

// The functions used, taken from libX11 and libXext.
struct Xlib {
  decltype(&::XOpenDisplay) OpenDisplay = nullptr;
  decltype(&::XCloseDisplay) CloseDisplay = nullptr;
  decltype(&::XGetWindowAttributes) GetWindowAttributes = nullptr;
  decltype(&::XGetImage) GetImage = nullptr;
  decltype(&::XSync) Sync = nullptr;
  decltype(&::XSetErrorHandler) SetErrorHandler = nullptr;
  decltype(&::XSetIOErrorHandler) SetIOErrorHandler = nullptr;
  decltype(&::XSetIOErrorExitHandler) SetIOErrorExitHandler = nullptr;  // libX11 1.8 on; else a jump
  // MIT-SHM (libXext), all or none.
  decltype(&::XShmQueryExtension) ShmQueryExtension = nullptr;
  decltype(&::XShmCreateImage) ShmCreateImage = nullptr;
  decltype(&::XShmAttach) ShmAttach = nullptr;
  decltype(&::XShmDetach) ShmDetach = nullptr;
  decltype(&::XShmGetImage) ShmGetImage = nullptr;
  std::string missing;  // why the capture cannot work; empty when it can
};

const Xlib& xlib() {
  static const Xlib x = [] {
    Xlib r;
    static LazyLibrary x11("libX11", {"libX11.so.6", "libX11.so"});
    static LazyLibrary xext("libXext", {"libXext.so.6", "libXext.so"});
    if (!x11.load()) {
      r.missing = x11.error();
      return r;
    }
#define VARKEL_X(lib, field, name) r.field = lib.fn<decltype(::name)>(#name)
    VARKEL_X(x11, OpenDisplay, XOpenDisplay);
    VARKEL_X(x11, CloseDisplay, XCloseDisplay);
    VARKEL_X(x11, GetWindowAttributes, XGetWindowAttributes);
    VARKEL_X(x11, GetImage, XGetImage);
    VARKEL_X(x11, Sync, XSync);
    VARKEL_X(x11, SetErrorHandler, XSetErrorHandler);
    VARKEL_X(x11, SetIOErrorHandler, XSetIOErrorHandler);
    VARKEL_X(x11, SetIOErrorExitHandler, XSetIOErrorExitHandler);
    if (!r.OpenDisplay || !r.CloseDisplay || !r.GetWindowAttributes || !r.GetImage || !r.Sync || !r.SetErrorHandler ||
        !r.SetIOErrorHandler) {
      r.missing = "libX11 lacks the functions of a screen capture";
    }
    if (xext.load()) {
      VARKEL_X(xext, ShmQueryExtension, XShmQueryExtension);
      VARKEL_X(xext, ShmCreateImage, XShmCreateImage);
      VARKEL_X(xext, ShmAttach, XShmAttach);
      VARKEL_X(xext, ShmDetach, XShmDetach);
      VARKEL_X(xext, ShmGetImage, XShmGetImage);
      if (!r.ShmCreateImage || !r.ShmAttach || !r.ShmDetach || !r.ShmGetImage) r.ShmQueryExtension = nullptr;
    }
#undef VARKEL_X
    return r;
  }();
  return x;
}

// What the handlers report, for the one capture that runs at a time.
std::mutex g_capture;
std::atomic<int> g_x_error{0};       // error code of the last refused request
std::atomic<bool> g_io_lost{false};  // the connection broke
bool g_jump_on_io = false;           // libX11 without an exit handler: leave Xlib by a jump
std::jmp_buf g_jump;

int on_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code != 0 ? e->error_code : -1;
  return 0;
}

int on_io_error(Display*) {
  g_io_lost = true;
  if (g_jump_on_io) std::longjmp(g_jump, 1);
  return 0;  // Xlib calls the exit handler next
}

// Returning marks the connection dead: Xlib's calls on it fail from then on.
void on_io_exit(Display*, void*) { g_io_lost = true; }

// The state of one capture. Plain data only: a lost connection may leave it by a jump.
struct Capture {
  const Xlib* x = nullptr;
  Display* display = nullptr;
  Window root = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  Visual* visual = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shm_image = false;  // image->data is the shared segment
  bool shm_attached = false;
  std::uint8_t* out = nullptr;  // width * height grey bytes
  bool unsupported_visual = false;
  double capture_ms = 0;
  double grey_ms = 0;
};

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One colour channel of a pixel value, scaled to 0..255.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  unsigned of(unsigned long pixel) const {
    const unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<unsigned>(v >> (bits - 8));
    return static_cast<unsigned>(v * 255 / ((1UL << bits) - 1));
  }
};

// Rows of 32-bit pixels with 8-bit channels at the given shifts.
template <int R, int G, int B>
void grey_rows(Capture& c, const XImage* img, int r = R, int g = G, int b = B) {
  std::uint8_t* out = c.out;
  for (int y = 0; y < c.height; ++y) {
    const char* row = img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line;
    for (int x = 0; x < c.width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + 4 * static_cast<std::ptrdiff_t>(x), 4);
      if constexpr (R >= 0) {
        *out++ = grey_of((p >> R) & 0xFF, (p >> G) & 0xFF, (p >> B) & 0xFF);
      } else {
        *out++ = grey_of((p >> r) & 0xFF, (p >> g) & 0xFF, (p >> b) & 0xFF);
      }
    }
  }
}
void grey_rows(Capture& c, const XImage* img, int r, int g, int b) { grey_rows<-1, -1, -1>(c, img, r, g, b); }

void to_grey(Capture& c) {
  const XImage* img = c.image;
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  if (r.bits == 0 || g.bits == 0 || b.bits == 0) {
    c.unsupported_visual = true;  // a palette screen: pixel values are colour-map indexes
    return;
  }
  const bool host_order = (img->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
  std::uint8_t* out = c.out;
  if (img->bits_per_pixel == 32 && host_order && r.bits == 8 && g.bits == 8 && b.bits == 8) {
    // The usual true-colour screen: 8 bits a channel in a 32-bit word; with the common masks the
    // shifts are constants and the loop vectorises.
    if (r.shift == 16 && g.shift == 8 && b.shift == 0) {
      grey_rows<16, 8, 0>(c, img);
    } else {
      grey_rows(c, img, r.shift, g.shift, b.shift);
    }
    return;
  }
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const unsigned long p = XGetPixel(const_cast<XImage*>(img), x, y);
      *out++ = grey_of(r.of(p), g.of(p), b.of(p));
    }
  }
}

// The steps that talk to the server; each may end early when the connection breaks.
void read_attributes(Capture& c) {
  XWindowAttributes wa{};
  if (c.x->GetWindowAttributes(c.display, c.root, &wa) == 0) return;
  c.width = wa.width;
  c.height = wa.height;
  c.depth = wa.depth;
  c.visual = wa.visual;
}

// Frees what the capture holds on this side; with server_alive, also tells the server.
void release(Capture& c, bool server_alive) {
  if (c.shm_attached && server_alive) {
    c.x->ShmDetach(c.display, &c.shm);
    c.x->Sync(c.display, False);
  }
  c.shm_attached = false;
  if (c.image != nullptr) {
    if (c.shm_image) c.image->data = nullptr;  // the segment, not Xlib's to free
    XDestroyImage(c.image);
    c.image = nullptr;
  }
  c.shm_image = false;
  if (c.shm.shmaddr != nullptr) ::shmdt(c.shm.shmaddr);
  c.shm.shmaddr = nullptr;
}

void release_shared(Capture& c) { release(c, true); }

// Through a shared-memory segment when the server offers MIT-SHM (a local server): the pixels
// do not travel through the socket. False when this way did not work.
bool grab_shared(Capture& c) {
  const Xlib& x = *c.x;
  if (x.ShmQueryExtension == nullptr || !x.ShmQueryExtension(c.display)) return false;
  c.image = x.ShmCreateImage(c.display, c.visual, static_cast<unsigned>(c.depth), ZPixmap, nullptr, &c.shm,
                             static_cast<unsigned>(c.width), static_cast<unsigned>(c.height));
  if (c.image == nullptr) return false;
  c.shm_image = true;
  c.shm.shmid =
      ::shmget(IPC_PRIVATE, static_cast<std::size_t>(c.image->bytes_per_line) * c.image->height, IPC_CREAT | 0600);
  if (c.shm.shmid < 0) return false;
  void* addr = ::shmat(c.shm.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(c.shm.shmid, IPC_RMID, nullptr);
    return false;
  }
  c.shm.shmaddr = c.image->data = static_cast<char*>(addr);
  c.shm.readOnly = False;
  g_x_error = 0;
  const bool sent = x.ShmAttach(c.display, &c.shm) != 0;
  x.Sync(c.display, False);
  // Marked for removal now, the segment lives until both sides have detached it.
  ::shmctl(c.shm.shmid, IPC_RMID, nullptr);
  if (!sent || g_x_error != 0 || g_io_lost) return false;  // a remote server refuses the segment
  c.shm_attached = true;
  return x.ShmGetImage(c.display, c.root, c.image, 0, 0, AllPlanes) && g_x_error == 0 && !g_io_lost;
}

void grab(Capture& c) {
  const auto t0 = Clock::now();
  if (!grab_shared(c)) {
    if (g_io_lost) return;
    release_shared(c);
    g_x_error = 0;
    c.image = c.x->GetImage(c.display, c.root, 0, 0, static_cast<unsigned>(c.width), static_cast<unsigned>(c.height),
                            AllPlanes, ZPixmap);
  }
  c.capture_ms = ms_since(t0);
  if (c.image == nullptr || g_io_lost) return;
  const auto t1 = Clock::now();
  to_grey(c);
  c.grey_ms = ms_since(t1);
}

void close_display(Capture& c) {
  release(c, true);
  Display* d = c.display;
  c.display = nullptr;
  c.x->CloseDisplay(d);
}

// Runs a step; false when the connection broke (and Xlib was left by a jump).
bool step(void (*fn)(Capture&), Capture& c) {
  if (g_jump_on_io) {
    if (setjmp(g_jump) != 0) return false;
  }
  fn(c);
  return !g_io_lost;
}

// Installs the capture's handlers and puts the previous ones back.
class Handlers {
 public:
  explicit Handlers(const Xlib& x) : x_(x) {
    g_x_error = 0;
    g_io_lost = false;
    g_jump_on_io = x.SetIOErrorExitHandler == nullptr;
    old_error_ = x.SetErrorHandler(on_x_error);
    old_io_ = x.SetIOErrorHandler(on_io_error);
  }
  ~Handlers() {
    x_.SetErrorHandler(old_error_);
    x_.SetIOErrorHandler(old_io_);
    g_jump_on_io = false;
  }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

 private:
  const Xlib& x_;
  XErrorHandler old_error_;
  XIOErrorHandler old_io_;
};

std::string cannot(const std::string& why) { return _("The screen cannot be captured: ") + why; }

// Opening the display already talks to the server (the connection setup and the requests that
// follow it). A display's own exit handler can be set only once the display exists, so a server
// lost during the opening would reach Xlib's default one, which ends the process: the opening
// leaves Xlib by a jump instead (what it had made is not freed), and `lost` says so.
Display* open_display(const Xlib& x, const char* name, bool& lost) {
  const bool jump_after = g_jump_on_io;
  g_jump_on_io = true;
  if (setjmp(g_jump) != 0) {
    g_jump_on_io = jump_after;
    lost = true;
    return nullptr;
  }
  Display* display = x.OpenDisplay(name);
  g_jump_on_io = jump_after;
  return display;
}

}  // namespace

GreyImage capture_screen(CaptureTimes* times) {
  const Xlib& x = xlib();
  if (!x.missing.empty()) throw ImageError(cannot(_("the X11 client library is not available (") + x.missing + ")."));
  const char* env = std::getenv("DISPLAY");
  if (env == nullptr || *env == '\0') throw ImageError(cannot(_("there is no display (DISPLAY is not set).")));
  const std::string name = env;

  std::lock_guard lock(g_capture);
  Handlers handlers(x);
  const auto t0 = Clock::now();
  Capture c;
  c.x = &x;
  bool lost_while_opening = false;
  c.display = open_display(x, name.c_str(), lost_while_opening);
  if (lost_while_opening) throw ImageError(cannot(_("the connection to display ") + name + _(" was lost.")));
  if (c.display == nullptr) throw ImageError(cannot(_("display ") + name + _(" cannot be opened.")));
  if (x.SetIOErrorExitHandler != nullptr) x.SetIOErrorExitHandler(c.display, on_io_exit, nullptr);
  c.root = DefaultRootWindow(c.display);
  const double connect_ms = ms_since(t0);

  GreyImage picture;
  bool alive = step(read_attributes, c);
  if (alive && c.width > 0 && c.height > 0) {
    picture.width = static_cast<unsigned>(c.width);
    picture.height = static_cast<unsigned>(c.height);
    picture.pixels.resize(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
    c.out = picture.pixels.data();
    alive = step(grab, c);
  }
  const bool refused = c.image == nullptr || c.width <= 0;
  // Closing talks to the server too: a server lost meanwhile no longer matters to the picture.
  if (!alive || !step(close_display, c)) {
    release(c, false);
    // After a lost connection Xlib has already torn down part of the display (the extensions'
    // records among it): closing it again frees those twice. Only its socket is closed; the
    // structure is kept, reachable, for the rest of the process (a small loss, once per lost
    // server).
    if (c.display != nullptr) {
      ::close(ConnectionNumber(c.display));
      static std::mutex lost_mutex;
      static std::vector<Display*> lost;
      std::lock_guard guard(lost_mutex);
      lost.push_back(c.display);
      c.display = nullptr;
    }
  }

  if (!alive) throw ImageError(cannot(_("the connection to display ") + name + _(" was lost.")));
  if (refused) throw ImageError(cannot(_("the X server did not give the screen's pixels.")));
  if (c.unsupported_visual) throw ImageError(cannot(_("the screen uses a colour palette, which is not supported.")));
  if (times != nullptr) *times = CaptureTimes{connect_ms, c.capture_ms, c.grey_ms};
  return picture;
}

}  // namespace varkel::platform
