#pragma once

// SHA-256 digests written as 64 lowercase hexadecimal digits, over data given at once or in pieces.

#include <memory>
#include <string>
#include <string_view>

namespace pelso {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void add(std::string_view bytes);
    // The digest of everything added; the object is spent afterwards.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace pelso
