#include "pelso/support/error.hpp"

#include <new>

namespace pelso {

Error::Error(std::string message) : chain_{std::move(message)} { refresh(); }

Error::Error(std::string message, std::vector<std::string> causes) {
    chain_.reserve(causes.size() + 1);
    chain_.push_back(std::move(message));
    for (auto& c : causes) chain_.push_back(std::move(c));
    refresh();
}

Error Error::with_context(std::string context) const& {
    Error copy = *this;
    return std::move(copy).with_context(std::move(context));
}

Error Error::with_context(std::string context) && {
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

Error current_exception_as_error() {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown failure");
    }
}

}  // namespace pelso
