#pragma once
// Barcodes in a picture, read by zbar (loaded at first use).
#include <string>
#include <vector>

#include "platform/screen.hpp"

namespace varkel::platform {

// The data of every barcode zbar finds in the picture, of every symbol type it knows, in the
// order zbar reports them (QR code text as zbar gives it: converted to UTF-8 where it can tell
// the encoding). Throws ImageError when zbar is not available.
std::vector<std::string> decode_barcodes(const GreyImage& image);

}  // namespace varkel::platform
