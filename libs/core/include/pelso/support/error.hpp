#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso {

// What went wrong, for callers that must tell failures apart. The message texts stay as specified;
// code branches on the kind, never on the text.
enum class ErrorKind {
    other,
    busy,            // the database or a resource is held by someone else; retrying later may succeed
    refused,         // a peer answered NO/BAD/4xx/5xx; response_code() holds its bracketed code, if any
    budget,          // a size, count or depth limit was exceeded
    timeout,         // a time limit ran out
    authentication,  // credentials were rejected or are missing
    not_found,       // the named thing does not exist
    invalid_input,   // the caller's input is malformed
    io,              // a file-system or network failure
    protocol,        // a peer broke the protocol (unparseable reply, framing lost)
    conflict,        // the state changed underneath (UIDVALIDITY, generation, lease)
    cancelled,
};

std::string_view to_string(ErrorKind kind) noexcept;

// The one error type of the system: a message and the chain of messages beneath it, outermost first,
// with the kind the raising code gave it. Thrown as an exception.
class Error : public std::exception {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other);
    Error(std::string message, std::vector<std::string> causes, ErrorKind kind = ErrorKind::other);

    ErrorKind kind() const noexcept { return kind_; }
    bool is(ErrorKind kind) const noexcept { return kind_ == kind; }
    // A refusal's response code without brackets ("NONEXISTENT", "TRYCREATE"), upper case; empty when none.
    const std::string& response_code() const noexcept { return response_code_; }
    Error& set_kind(ErrorKind kind) & noexcept { kind_ = kind; return *this; }
    Error&& set_kind(ErrorKind kind) && noexcept { kind_ = kind; return std::move(*this); }
    Error& set_response_code(std::string code) &;
    Error&& set_response_code(std::string code) &&;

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
    ErrorKind kind_ = ErrorKind::other;
    std::string response_code_;
};

// The error with every occurrence of each of `forms` (the ways a secret travelled to a server, which may
// echo them in a refusal) replaced by "[redacted]" in every layer; longest first, so a quoted form goes
// whole. Kind and response code are kept.
Error without_secrets(const Error& error, std::vector<std::string> forms);

// Turns whatever was thrown into an Error, keeping an Error's chain and kind.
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
