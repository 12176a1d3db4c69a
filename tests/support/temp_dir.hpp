#pragma once
// A private directory under /tmp, removed with its contents when the object goes. Every test,
// fixture and benchmark that needs scratch space takes it from here.
#include <string>
#include <string_view>

namespace varkel::test {

class TempDir {
 public:
  // Makes /tmp/varkel-<tag>-XXXXXX; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace varkel::test
