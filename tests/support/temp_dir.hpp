#pragma once

#include <filesystem>
#include <string>

namespace pelso::test {

// A fresh directory under the system temp folder, removed with everything in it when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pelso-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace pelso::test
