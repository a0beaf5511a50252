#pragma once

// Text that must not outlive its use: the bytes live in one heap block of their own (so moving never
// leaves a copy behind) and are overwritten with zeros when the wrapper is released.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pelso {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    // Takes the text and wipes the string it came from.
    explicit SecretText(std::string&& text);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    // The secret itself; keep the view no longer than the wrapper.
    std::string_view expose() const noexcept { return {bytes_.get(), size_}; }
    bool empty() const noexcept { return size_ == 0; }

private:
    void wipe() noexcept;

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

}  // namespace pelso
