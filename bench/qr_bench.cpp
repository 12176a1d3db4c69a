// `otp qr_scan` on a 1920x1080 screen (a private Xvfb) with one code on it, against `zbarimg`
// reading the same picture from a PNG file, all measured in the same run. Prints figures only.
//
//   qr_bench [rounds=30]
//
// In process: the capture split into connecting, reading the pixels and the grey conversion,
// then zbar's decode and the record. Through the shell: the whole line as a front-end sees it,
// and the first line of a fresh shell apart (it loads the X11 client library and zbar). The
// floor: zbarimg on a PNG of the same screen, a process per picture as a script would run it.
// Last, the shell's start to its first prompt with and without those libraries preloaded: what
// linking them into the program would cost every start.
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "otp/otpauth.hpp"
#include "platform/barcode.hpp"
#include "platform/png.hpp"
#include "platform/screen.hpp"
#include "support/bench_stats.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_screen.hpp"
#include "support/xvfb_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::test::ms;
using varkel::test::stats;

const char* const URI = "otpauth://totp/Example:alice?secret=jbswy3dpehpk3pxp&issuer=Example&period=60";
const char* const LIBRARIES = "libX11.so.6 libXext.so.6 libzbar.so.0 libpng16.so.16";

void print(const char* what, const std::vector<double>& v) {
  const auto s = stats(v);
  std::printf("  %-34s median %8.2f ms  p90 %8.2f ms\n", what, s.median, s.p90);
}

void write_png(const varkel::platform::GreyImage& g, const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = g.width;
  image.height = g.height;
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&image, path.c_str(), 0, g.pixels.data(), 0, nullptr)) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Runs a program to its end, its input empty and its output dropped; its wall time in ms, or -1 when it failed.
double run_ms(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  varkel::test::SpawnOptions options;
  options.env = env;
  options.log = "/dev/null";
  options.errors_to_output = false;
  options.pipe_input = true;  // closed at once: the shell ends at the end of its input
  const auto t0 = Clock::now();
  varkel::test::Child c = varkel::test::spawn(argv, options);
  ::close(c.in);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  const double t = ms(Clock::now() - t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {};
  if (f != nullptr) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  std::string text(buf);
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (rounds <= 0) return 2;
  for (const char* tool : {"Xvfb", "qrencode", "zbarimg"}) {
    if (!varkel::test::on_path(tool)) {
      std::printf("%s is not installed: nothing measured\n", tool);
      return 0;
    }
  }
  std::printf("load average before: %s\n", load_average().c_str());
  varkel::test::TempDir dir("qrbench");
  varkel::test::XvfbProcess x(1920, 1080);
  const std::string code = dir.file("code.png");
  varkel::test::qrencode_png(URI, code, 6);
  varkel::test::show_on_root(x.display(), {{code, 1400, 600}});
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::printf("screen 1920x1080x24 on Xvfb %s, one code of 6-pixel modules; %d rounds\n", x.display().c_str(), rounds);

  // In process.
  std::vector<double> connect, capture, grey, decode, total, from_png;
  const auto first0 = Clock::now();
  varkel::platform::GreyImage screen = varkel::platform::capture_screen();
  const bool found = varkel::otpauth::scan_record(varkel::platform::decode_barcodes(screen)).repr().find("'9000'") !=
                     std::string::npos;
  const double first_in_process = ms(Clock::now() - first0);
  if (!found) {
    std::printf("the code was not found on the screen\n");
    return 1;
  }
  const std::string screen_png = dir.file("screen.png");
  write_png(screen, screen_png);
  for (int i = 0; i < rounds; ++i) {
    varkel::platform::CaptureTimes t;
    const auto t0 = Clock::now();
    const auto g = varkel::platform::capture_screen(&t);
    const auto t1 = Clock::now();
    const auto record = varkel::otpauth::scan_record(varkel::platform::decode_barcodes(g));
    const auto t2 = Clock::now();
    connect.push_back(t.connect);
    capture.push_back(t.capture);
    grey.push_back(t.grey);
    decode.push_back(ms(t2 - t1));
    total.push_back(ms(t2 - t0));
    const auto p0 = Clock::now();
    const auto codes = varkel::platform::decode_barcodes(varkel::platform::read_png_grey(screen_png));
    from_png.push_back(ms(Clock::now() - p0));
  }

  // Through the shell.
  std::vector<double> shell_lines;
  double first_line = 0;
  {
    varkel::test::ShellProcess shell(std::map<std::string, std::string>{{"VARKEL_VKEY", ""}});
    shell.read_answer();
    const auto f0 = Clock::now();
    shell.run("otp qr_scan");
    first_line = ms(Clock::now() - f0);
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      const std::string a = shell.run("otp qr_scan");
      shell_lines.push_back(ms(Clock::now() - t0));
      if (a.rfind("{'SW': '9000'", 0) != 0) {
        std::printf("the shell answered %s", a.c_str());
        return 1;
      }
    }
  }

  // The floor: zbarimg on the same picture.
  std::vector<double> zbarimg;
  for (int i = 0; i < rounds; ++i) {
    const double t = run_ms({"zbarimg", "-q", "--raw", screen_png});
    if (t < 0) {
      std::printf("zbarimg failed on %s\n", screen_png.c_str());
      return 1;
    }
    zbarimg.push_back(t);
  }

  std::printf("in process (capture_screen + decode_barcodes + the record):\n");
  print("connect (XOpenDisplay)", connect);
  print("capture (pixels from the server)", capture);
  print("grey conversion", grey);
  print("decode (zbar) and record", decode);
  print("total", total);
  std::printf("  %-34s %8.2f ms (loads libX11, libXext and zbar)\n", "first scan of the process", first_in_process);
  print("--image: PNG read + decode", from_png);
  std::printf("through the shell (\"otp qr_scan\" line, answer read):\n");
  print("line", shell_lines);
  std::printf("  %-34s %8.2f ms\n", "first line of a fresh shell", first_line);
  std::printf("floor: zbarimg -q --raw on a PNG of the same screen (a process each):\n");
  print("zbarimg", zbarimg);
  const double floor = stats(zbarimg).median;
  std::printf("ratios to zbarimg (median): in process %.2fx, shell line %.2fx, --image in process %.2fx\n",
              stats(total).median / floor, stats(shell_lines).median / floor, stats(from_png).median / floor);

  // Start-up with the libraries loaded at start, as linking them would.
  std::vector<double> lean, loaded;
  for (int i = 0; i < rounds; ++i) {
    lean.push_back(run_ms({VARKEL_BIN}, {{"VARKEL_VKEY", ""}}));
    loaded.push_back(run_ms({VARKEL_BIN}, {{"VARKEL_VKEY", ""}, {"LD_PRELOAD", LIBRARIES}}));
  }
  std::printf("start-up of the shell with an empty input (start, first prompt, exit):\n");
  print("as built (libraries at first scan)", lean);
  print("libraries loaded at start", loaded);
  std::printf("  loading them at start would cost %.2f ms a start (%.2fx)\n", stats(loaded).median - stats(lean).median,
              stats(loaded).median / stats(lean).median);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
