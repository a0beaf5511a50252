#pragma once

#include "pelso/support/error.hpp"

#include <string>

namespace pelso::imap_test {

// The whole chain of the Error that `f` throws, or "" when it returns.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const pelso::Error& e) {
        return e.full_message();
    }
    return "";
}

}  // namespace pelso::imap_test
