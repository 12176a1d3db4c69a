#pragma once
// The libraries of the screen scan (the X11 client library, zbar, libpng), loaded when a scan
// first needs them rather than when the shell starts: together they pull in some twenty shared
// libraries, which would cost every start of the shell and every line nothing uses them for.
#include <mutex>
#include <string>
#include <vector>

namespace varkel::platform {

class LazyLibrary {
 public:
  // The names are tried in order; what is shown in messages is `what` ("zbar").
  LazyLibrary(std::string what, std::vector<std::string> names) : what_(std::move(what)), names_(std::move(names)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Loads the library on the first call (later calls only report): true when it is loaded.
  bool load();
  // Why the library could not be loaded ("" when it is).
  const std::string& error() const { return error_; }
  const std::string& what() const { return what_; }
  // A function of the loaded library; nullptr when it is missing (or the library is not loaded).
  void* symbol(const char* name) const;

  // A function as its own type: fn<decltype(::zbar_scan_image)>("zbar_scan_image").
  template <class F>
  F* fn(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  std::string what_;
  std::vector<std::string> names_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

// The process's instances, with the file names of this system.
LazyLibrary& zbar_library();
LazyLibrary& png_library();

}  // namespace varkel::platform
