/*
 * Fills buffers from OpenSSL's generator: fill_random splits a request into calls of at most
 * INT_MAX bytes, since RAND_bytes takes an int length, and throws Error on any failed call.
 */
#include "pelso/support/random.hpp"

#include "pelso/support/error.hpp"

#include <openssl/rand.h>

#include <climits>

namespace pelso {

void fill_random(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        int chunk = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, chunk) != 1) throw Error("system random number generator failed");
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (count) fill_random(out.data(), count);
    return out;
}

}  // namespace pelso
