/*
 * Makes a uniquely named scratch directory on construction and deletes its whole tree on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace varkel::test {

TempDir::TempDir(std::string_view tag) {
  std::string pattern = "/tmp/varkel-" + std::string(tag) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With ec passed, a removal that fails does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace varkel::test
