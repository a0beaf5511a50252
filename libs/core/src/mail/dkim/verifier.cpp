#include "pelso/mail/dkim.hpp"

#include "pelso/support/text.hpp"
#include "pelso/async/detached.hpp"
#include "pelso/support/error.hpp"

#include <resolv.h>

// OpenDKIM's header spells C99's boolean type.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <cctype>
#include <cstring>

namespace pelso::mail {

struct DkimVerifier::Library {
    DKIM_LIB* lib = nullptr;
    std::string key_file;
    ~Library() {
        if (lib) dkim_close(lib);
    }
};

namespace {

std::vector<std::string> split_header_list(std::string_view h) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= h.size()) {
        std::size_t colon = h.find(':', start);
        std::string_view name = h.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string trimmed;
        for (char c : name)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') trimmed += c;
        if (!trimmed.empty()) names.push_back(trimmed);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return names;
}

}  // namespace

std::optional<DkimVerifier> DkimVerifier::with_system_resolver() {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return std::nullopt;
    bool has_server = state.nscount > 0;
    res_nclose(&state);
    if (!has_server) return std::nullopt;
    auto library = std::make_shared<Library>();
    library->lib = dkim_init(nullptr, nullptr);
    if (!library->lib) return std::nullopt;
    unsigned int timeout = static_cast<unsigned int>(kDkimQueryTimeout.count());
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_TIMEOUT, &timeout, sizeof timeout);
    return DkimVerifier(std::move(library));
}

DkimVerifier DkimVerifier::with_key_file(const std::filesystem::path& path) {
    auto library = std::make_shared<Library>();
    library->lib = dkim_init(nullptr, nullptr);
    if (!library->lib) throw Error("DKIM verifier could not be set up");
    library->key_file = path.string();
    dkim_query_t method = DKIM_QUERY_FILE;
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method);
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, library->key_file.data(), library->key_file.size());
    return DkimVerifier(std::move(library));
}

std::optional<std::vector<DkimSignatureResult>> DkimVerifier::verify(std::string_view raw) const {
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* dkim = dkim_verify(library_->lib, reinterpret_cast<const unsigned char*>("pelso"), nullptr, &status);
    if (!dkim) return std::nullopt;
    struct Free {
        void operator()(DKIM* d) const { dkim_free(d); }
    };
    std::unique_ptr<DKIM, Free> handle(dkim);

    // OpenDKIM reads CR LF lines; messages with bare LF are given CR LF first.
    std::string message;
    message.reserve(raw.size() + raw.size() / 40);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) message += '\r';
        message += raw[i];
    }
    status = dkim_chunk(dkim, reinterpret_cast<unsigned char*>(message.data()), message.size());
    if (status != DKIM_STAT_OK) return std::nullopt;
    status = dkim_chunk(dkim, nullptr, 0);
    if (status != DKIM_STAT_OK && status != DKIM_STAT_NOSIG) return std::nullopt;
    status = dkim_eom(dkim, nullptr);
    if (status == DKIM_STAT_NOSIG) return std::nullopt;

    DKIM_SIGINFO** sigs = nullptr;
    int count = 0;
    if (dkim_getsiglist(dkim, &sigs, &count) != DKIM_STAT_OK || !sigs) return std::nullopt;
    std::vector<DkimSignatureResult> results;
    for (int i = 0; i < count; ++i) {
        DKIM_SIGINFO* sig = sigs[i];
        DkimSignatureResult result;
        result.pass = (dkim_sig_getflags(sig) & DKIM_SIGFLAG_PASSED) != 0 && dkim_sig_getbh(sig) == DKIM_SIGBH_MATCH;
        if (unsigned char* h = dkim_sig_gettagvalue(sig, false, reinterpret_cast<unsigned char*>(const_cast<char*>("h"))))
            result.signed_headers = split_header_list(reinterpret_cast<const char*>(h));
        if (const unsigned char* d = dkim_sig_getdomain(sig)) {
            result.domain = text::ascii_lowercase(reinterpret_cast<const char*>(d));
        }
        results.push_back(std::move(result));
    }
    return results;
}

asio::awaitable<std::optional<std::optional<std::vector<DkimSignatureResult>>>> verify_within(
    DkimVerifier verifier, std::string raw, std::chrono::steady_clock::duration limit) {
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto work = [verifier = std::move(verifier), raw = std::move(raw)] { return verifier.verify(raw); };
    co_return co_await async::run_detached_within(std::move(work), limit);
}

}  // namespace pelso::mail
