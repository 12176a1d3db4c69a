#pragma once
// A private scratch directory under /tmp, removed with its contents at the end of a test.
#include <unistd.h>

#include <filesystem>
#include <string>

namespace varkel::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/varkel_base_test.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace varkel::test
