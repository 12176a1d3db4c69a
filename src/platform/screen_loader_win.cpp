#include <windows.h>

#include "platform/screen_loader.hpp"

namespace varkel::platform {

bool LazyLibrary::load() {
  std::call_once(once_, [this] {
    for (const std::string& name : names_) {
      // Only the application's folder and the system folder: never the working directory.
      HMODULE module =
          ::LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module != nullptr) {
        handle_ = module;
        return;
      }
      if (error_.empty()) error_ = name + ": cannot be loaded (error " + std::to_string(::GetLastError()) + ")";
    }
  });
  return handle_ != nullptr;
}

void* LazyLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// The names the MinGW and vcpkg builds of the libraries carry.
LazyLibrary& zbar_library() {
  static LazyLibrary lib("zbar", {"libzbar-0.dll", "zbar.dll"});
  return lib;
}

LazyLibrary& png_library() {
  static LazyLibrary lib("libpng", {"libpng16-16.dll", "libpng16.dll"});
  return lib;
}

}  // namespace varkel::platform
