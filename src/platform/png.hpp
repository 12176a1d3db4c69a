#pragma once
// PNG files as grey pictures, through libpng (loaded at first use).
#include <string>

#include "platform/screen.hpp"

namespace varkel::platform {

// The picture in a PNG file, converted to grey; transparent parts are laid on white. Throws
// ImageError with the reason (the system's, or libpng's) when the file cannot be read or is not a
// PNG. The file is read as read_user_file reads it: console::Interrupted when Ctrl-C ends a wait
// for a FIFO's writer, and the shell's own standard input is refused.
GreyImage read_png_grey(const std::string& path);

}  // namespace varkel::platform
