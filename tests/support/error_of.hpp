#pragma once

// What a call that should fail threw, for comparing with the exact texts and kinds.

#include "pelso/support/error.hpp"

#include <optional>
#include <string>
#include <utility>

namespace pelso::test {

// The Error `f` throws, or none when it returns.
template <class F>
std::optional<Error> thrown_error(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// The whole chain of the Error `f` throws ("context: cause"), or "" when it returns.
template <class F>
std::string error_of(F&& f) {
    auto e = thrown_error(std::forward<F>(f));
    return e ? e->full_message() : std::string();
}

// Only the outermost message of the Error `f` throws, or "" when it returns.
template <class F>
std::string error_message_of(F&& f) {
    auto e = thrown_error(std::forward<F>(f));
    return e ? e->message() : std::string();
}

}  // namespace pelso::test
