#include "platform/png.hpp"

#include <png.h>

#include <optional>
#include <string>

#include "base/i18n.hpp"
#include "base/safe_file.hpp"
#include "platform/screen_loader.hpp"

namespace varkel::platform {

namespace {

struct Png {
  decltype(&::png_image_begin_read_from_memory) begin_read_from_memory = nullptr;
  decltype(&::png_image_finish_read) finish_read = nullptr;
  decltype(&::png_image_free) free = nullptr;
  std::string missing;
};

const Png& png() {
  static const Png p = [] {
    Png r;
    LazyLibrary& lib = png_library();
    if (!lib.load()) {
      r.missing = lib.error();
      return r;
    }
    r.begin_read_from_memory = lib.fn<decltype(::png_image_begin_read_from_memory)>("png_image_begin_read_from_memory");
    r.finish_read = lib.fn<decltype(::png_image_finish_read)>("png_image_finish_read");
    r.free = lib.fn<decltype(::png_image_free)>("png_image_free");
    if (!r.begin_read_from_memory || !r.finish_read || !r.free) r.missing = "libpng lacks its simplified API";
    return r;
  }();
  return p;
}

// Larger pictures are refused rather than allocated (a 16k x 16k screen holds 256 M pixels).
constexpr std::size_t MAX_PIXELS = std::size_t{1} << 28;
// The file's own bound: a picture of a QR code compresses far below it.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{64} << 20;

}  // namespace

GreyImage read_png_grey(const std::string& path) {
  const Png& p = png();
  if (!p.missing.empty()) throw ImageError(_("PNG files cannot be read (") + p.missing + ").");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  auto failed = [&](const char* what) {
    const std::string why = image.message[0] != '\0' ? image.message : what;
    p.free(&image);
    return ImageError(_("The picture ") + path + _(" cannot be read: ") + why + ".");
  };
  // The file is read as every file a line names is (read_user_file: a FIFO's wait ends on Ctrl-C,
  // the shell's own input is refused), then decoded from memory.
  std::string error;
  const std::optional<std::string> bytes = read_user_file(path, MAX_FILE_BYTES, error);
  if (!bytes) throw ImageError(_("The picture ") + path + _(" cannot be read: ") + error + ".");
  if (!p.begin_read_from_memory(&image, bytes->data(), bytes->size())) throw failed("not a PNG file");
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.width == 0 || image.height == 0 || pixels > MAX_PIXELS) throw failed("the picture is too large");
  image.format = PNG_FORMAT_GRAY;
  GreyImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(pixels);
  const png_color white{255, 255, 255};
  if (!p.finish_read(&image, &white, out.pixels.data(), static_cast<png_int_32>(image.width), nullptr)) {
    throw failed("the file is damaged");
  }
  return out;
}

}  // namespace varkel::platform
