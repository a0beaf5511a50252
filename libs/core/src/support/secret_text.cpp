/*
 * Holds text in a heap buffer that OPENSSL_cleanse overwrites before it is released, whether on
 * destruction, move assignment or wipe(). A moved-from SecretText has no buffer and size 0.
 */
#include "pelso/support/secret_text.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace pelso {

void wipe_bytes(void* data, std::size_t size) noexcept {
    if (data && size) OPENSSL_cleanse(data, size);
}

// The buffer has one byte more than the text, so the copy ends in a NUL like a C string.
SecretText::SecretText(std::string_view text) : bytes_(new char[text.size() + 1]), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[size_] = '\0';
}

SecretText::SecretText(std::string&& text) : SecretText(std::string_view(text)) {
    // Once the copy exists, the moved-in string is cleansed and emptied, so it no longer holds the
    // text.
    wipe_bytes(text.data(), text.size());
    text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() noexcept {
    if (bytes_) wipe_bytes(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
}

}  // namespace pelso
