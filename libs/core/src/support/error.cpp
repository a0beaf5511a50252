/*
 * Builds errors as a chain of messages, outermost first, with a kind and an optional upper-cased
 * response code. full_ holds the chain joined by ": ", and refresh rebuilds it after every change
 * to the chain. with_context prepends a layer, without_secrets returns a copy with the given
 * strings masked, and current_exception_as_error turns whatever exception is in flight into an
 * Error.
 */
#include "pelso/support/error.hpp"

#include <algorithm>
#include <new>

namespace pelso {

std::string_view to_string(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::other: return "other";
        case ErrorKind::busy: return "busy";
        case ErrorKind::refused: return "refused";
        case ErrorKind::budget: return "budget";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::authentication: return "authentication";
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::invalid_input: return "invalid_input";
        case ErrorKind::io: return "io";
        case ErrorKind::protocol: return "protocol";
        case ErrorKind::conflict: return "conflict";
        case ErrorKind::cancelled: return "cancelled";
    }
    // Reached only for a value that matches no enumerator.
    return "other";
}

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) { refresh(); }

Error& Error::set_response_code(std::string code) & {
    // Only ASCII a–z is upper-cased; every other byte passes through unchanged.
    for (auto& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    response_code_ = std::move(code);
    return *this;
}

// Lets the setter be chained on a temporary, which it hands back as an rvalue.
Error&& Error::set_response_code(std::string code) && { return std::move(set_response_code(std::move(code))); }

Error::Error(std::string message, std::vector<std::string> causes, ErrorKind kind) : kind_(kind) {
    chain_.reserve(causes.size() + 1);
    chain_.push_back(std::move(message));
    for (auto& c : causes) chain_.push_back(std::move(c));
    refresh();
}

// Copies first and then uses the rvalue overload, so the original keeps its chain.
Error Error::with_context(std::string context) const& {
    Error copy = *this;
    return std::move(copy).with_context(std::move(context));
}

Error Error::with_context(std::string context) && {
    // The new context becomes the outermost layer; for example, "sync" added to "timeout" reads
    // "sync: timeout".
    chain_.insert(chain_.begin(), std::move(context));
    refresh();
    return std::move(*this);
}

bool Error::chain_contains(std::string_view needle) const noexcept {
    for (const auto& m : chain_)
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

void Error::refresh() {
    full_.clear();
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) full_ += ": ";
        full_ += chain_[i];
    }
}

Error without_secrets(const Error& error, std::vector<std::string> forms) {
    constexpr std::string_view redacted = "[redacted]";
    // An empty form would match at every position, so empty forms are dropped. If none are left,
    // there is nothing to hide.
    std::erase_if(forms, [](const std::string& f) { return f.empty(); });
    if (forms.empty()) return error;
    // Longest first, so a secret that contains a shorter one is replaced whole before the shorter
    // one can split it.
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::vector<std::string> chain = error.chain();
    bool changed = false;
    for (std::string& layer : chain) {
        for (const std::string& form : forms) {
            for (std::size_t at = layer.find(form); at != std::string::npos; at = layer.find(form, at)) {
                layer.replace(at, form.size(), redacted);
                // The search resumes after the marker, so a form that occurs inside "[redacted]"
                // cannot match again.
                at += redacted.size();
                changed = true;
            }
        }
    }
    if (!changed) return error;
    // The first layer becomes the message and the rest become the causes, with the kind and
    // response code carried over. For example, ["login failed", "token abc rejected"] with the
    // form "abc" becomes "login failed: token [redacted] rejected".
    std::string message = std::move(chain.front());
    chain.erase(chain.begin());
    Error out(std::move(message), std::move(chain), error.kind());
    if (!error.response_code().empty()) out.set_response_code(error.response_code());
    return out;
}

// Must be called while an exception is being handled: the bare throw rethrows it so it can be
// sorted by type. Allocation failure maps to the budget kind.
Error current_exception_as_error() {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error("out of memory", ErrorKind::budget);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown failure");
    }
}

}  // namespace pelso
