#pragma once
// PNG files as grey pictures, through libpng (loaded at first use).
#include <string>

#include "platform/screen.hpp"

namespace varkel::platform {

// The picture in a PNG file, converted to grey; transparent parts are laid on white. Throws
// ImageError with libpng's reason when the file cannot be read or is not a PNG.
GreyImage read_png_grey(const std::string& path);

}  // namespace varkel::platform
