#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso {

// The one error type of the system: a message and the chain of messages beneath it, outermost first.
// Thrown as an exception; callers that must tell failures apart match the chain's text.
class Error : public std::exception {
public:
    explicit Error(std::string message);
    Error(std::string message, std::vector<std::string> causes);

    // Adds an outer layer: `context` becomes the message and the current chain its causes.
    Error with_context(std::string context) const&;
    Error with_context(std::string context) &&;

    const std::string& message() const noexcept { return chain_.front(); }
    // Outermost first; chain()[0] == message().
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    // The whole chain joined with ": ", as "{:#}" would render it.
    const std::string& full_message() const noexcept { return full_; }
    const char* what() const noexcept override { return full_.c_str(); }
    // True when any layer of the chain contains `needle`.
    bool chain_contains(std::string_view needle) const noexcept;

private:
    void refresh();
    std::vector<std::string> chain_;
    std::string full_;
};

// Turns whatever was thrown into an Error, keeping an Error's chain.
Error current_exception_as_error();

// Runs `f`; an exception it throws leaves as an Error with `context` as its outer layer.
template <class F>
decltype(auto) with_context(std::string context, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        throw current_exception_as_error().with_context(std::move(context));
    }
}

}  // namespace pelso
