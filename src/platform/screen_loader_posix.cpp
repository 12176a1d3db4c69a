/*
 * Loads a shared library with dlopen on the first load() and hands out its functions with dlsym;
 * symbol() gives nullptr until load() has succeeded.
 */
#include <dlfcn.h>

#include "platform/screen_loader.hpp"

namespace varkel::platform {

bool LazyLibrary::load() {
  std::call_once(once_, [this] {
    for (const std::string& name : names_) {
      // Local binding: the library's symbols serve only the pointers taken from it.
      handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) return;
      // Only the first name's reason is kept: the later names are fallbacks, and their messages
      // would hide why the preferred one failed.
      if (error_.empty()) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : name + ": cannot be loaded";
      }
    }
  });
  return handle_ != nullptr;
}

void* LazyLibrary::symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

LazyLibrary& zbar_library() {
  static LazyLibrary lib("zbar", {"libzbar.so.0", "libzbar.so"});
  return lib;
}

LazyLibrary& png_library() {
  static LazyLibrary lib("libpng", {"libpng16.so.16", "libpng16.so"});
  return lib;
}

}  // namespace varkel::platform
