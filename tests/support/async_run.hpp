#pragma once

#include "pelso/async/runtime.hpp"
#include "pelso/support/error.hpp"

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include <string>

namespace pelso::test {

// The runtime that test bodies hand their coroutines to.
inline async::Runtime& test_runtime() {
    // OpenSSL frees a thread's state when the thread ends, unless its own exit-time clean-up has already
    // run. Initialised before the runtime, that clean-up comes after the runtime's threads are joined at
    // exit; otherwise every io thread that opened a TLS session left its state behind.
    static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
    static async::Runtime runtime(async::Runtime::Options{2, 2});
    (void)openssl_ready;
    return runtime;
}

// Runs a coroutine to its end from the test's thread.
template <class T>
T run(asio::awaitable<T> work) {
    return test_runtime().block_on(std::move(work));
}

// The full message of the Error a coroutine ends with, or "" when it succeeds.
template <class T>
std::string run_error(asio::awaitable<T> work) {
    try {
        test_runtime().block_on(std::move(work));
    } catch (const Error& e) {
        return e.full_message();
    }
    return "";
}

}  // namespace pelso::test
