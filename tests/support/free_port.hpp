#pragma once

#include <cstdint>

namespace pelso::test {

// A TCP port on 127.0.0.1 that nothing listens on, held back from the other test processes of this
// user (ctest -j runs many at once) for as long as the object lives: an flock on a per-port file,
// released by the kernel even when the process dies. Ports come from below the kernel's ephemeral
// range, so outgoing connections cannot occupy them meanwhile.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(ReservedPort&& other) noexcept;
    ReservedPort& operator=(ReservedPort&& other) noexcept;
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int lock_fd_ = -1;
};

}  // namespace pelso::test
