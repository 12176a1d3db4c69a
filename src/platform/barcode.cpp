#include "platform/barcode.hpp"

#include <zbar.h>

#include "base/i18n.hpp"
#include "platform/screen_loader.hpp"

namespace varkel::platform {

namespace {

struct Zbar {
  decltype(&::zbar::zbar_image_scanner_create) scanner_create = nullptr;
  decltype(&::zbar::zbar_image_scanner_destroy) scanner_destroy = nullptr;
  decltype(&::zbar::zbar_image_scanner_set_config) scanner_set_config = nullptr;
  decltype(&::zbar::zbar_image_create) image_create = nullptr;
  decltype(&::zbar::zbar_image_destroy) image_destroy = nullptr;
  decltype(&::zbar::zbar_image_set_format) image_set_format = nullptr;
  decltype(&::zbar::zbar_image_set_size) image_set_size = nullptr;
  decltype(&::zbar::zbar_image_set_data) image_set_data = nullptr;
  decltype(&::zbar::zbar_scan_image) scan_image = nullptr;
  decltype(&::zbar::zbar_image_first_symbol) first_symbol = nullptr;
  decltype(&::zbar::zbar_symbol_next) symbol_next = nullptr;
  decltype(&::zbar::zbar_symbol_get_data) symbol_data = nullptr;
  decltype(&::zbar::zbar_symbol_get_data_length) symbol_data_length = nullptr;
  std::string missing;
};

const Zbar& zbar_api() {
  static const Zbar z = [] {
    Zbar r;
    LazyLibrary& lib = zbar_library();
    if (!lib.load()) {
      r.missing = lib.error();
      return r;
    }
#define VARKEL_Z(field, name) r.field = lib.fn<decltype(::zbar::name)>(#name)
    VARKEL_Z(scanner_create, zbar_image_scanner_create);
    VARKEL_Z(scanner_destroy, zbar_image_scanner_destroy);
    VARKEL_Z(scanner_set_config, zbar_image_scanner_set_config);
    VARKEL_Z(image_create, zbar_image_create);
    VARKEL_Z(image_destroy, zbar_image_destroy);
    VARKEL_Z(image_set_format, zbar_image_set_format);
    VARKEL_Z(image_set_size, zbar_image_set_size);
    VARKEL_Z(image_set_data, zbar_image_set_data);
    VARKEL_Z(scan_image, zbar_scan_image);
    VARKEL_Z(first_symbol, zbar_image_first_symbol);
    VARKEL_Z(symbol_next, zbar_symbol_next);
    VARKEL_Z(symbol_data, zbar_symbol_get_data);
    VARKEL_Z(symbol_data_length, zbar_symbol_get_data_length);
#undef VARKEL_Z
    if (!r.scanner_create || !r.scanner_destroy || !r.scanner_set_config || !r.image_create || !r.image_destroy ||
        !r.image_set_format || !r.image_set_size || !r.image_set_data || !r.scan_image || !r.first_symbol ||
        !r.symbol_next || !r.symbol_data || !r.symbol_data_length) {
      r.missing = "the zbar library lacks the functions of a scan";
    }
    return r;
  }();
  return z;
}

}  // namespace

std::vector<std::string> decode_barcodes(const GreyImage& picture) {
  const Zbar& z = zbar_api();
  if (!z.missing.empty()) throw ImageError(_("The barcode reader is not available (") + z.missing + ").");
  std::vector<std::string> codes;
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() < std::size_t{picture.width} * picture.height) {
    return codes;
  }
  zbar::zbar_image_scanner_t* scanner = z.scanner_create();
  zbar::zbar_image_t* image = z.image_create();
  if (scanner == nullptr || image == nullptr) {
    if (image != nullptr) z.image_destroy(image);
    if (scanner != nullptr) z.scanner_destroy(scanner);
    throw ImageError(_("The barcode reader could not start."));
  }
  z.scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);  // every symbol type
  z.image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  z.image_set_size(image, picture.width, picture.height);
  // Borrowed: no cleanup handler, the picture outlives the zbar image.
  z.image_set_data(image, picture.pixels.data(), picture.pixels.size(), nullptr);
  if (z.scan_image(scanner, image) > 0) {
    for (const zbar::zbar_symbol_t* s = z.first_symbol(image); s != nullptr; s = z.symbol_next(s)) {
      codes.emplace_back(z.symbol_data(s), z.symbol_data_length(s));
    }
  }
  z.image_destroy(image);
  z.scanner_destroy(scanner);
  return codes;
}

}  // namespace varkel::platform
