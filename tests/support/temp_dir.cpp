/*
 * Makes a unique directory under the system temp path with mkdtemp and deletes it recursively on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <stdexcept>
#include <stdlib.h>
#include <vector>

namespace pelso::test {

TempDir::TempDir(const std::string& prefix) {
    auto pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors are swallowed so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace pelso::test
