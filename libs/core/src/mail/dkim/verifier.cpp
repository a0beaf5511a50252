/*
 * Verifies DKIM signatures of a raw message through OpenDKIM, taking keys from one of three
 * sources: the system resolver, a DNS-over-TLS server plugged into OpenDKIM's DNS callbacks, or a
 * key file. Each factory builds a shared Library that holds the OpenDKIM handle and whatever that
 * handle points to. verify feeds the message with CR LF line ends and lets prescreen drop
 * signatures whose domain does not align with the From domain. It then reports each kept
 * signature's pass, domain and signed header names. verify_within runs verify through
 * run_detached_within under a time limit.
 */
#include "pelso/mail/dkim.hpp"

#include "mail/dkim/dns_over_tls.hpp"

#include "pelso/support/text.hpp"
#include "pelso/async/detached.hpp"
#include "pelso/support/error.hpp"

#include <resolv.h>

// OpenDKIM's header spells C99's boolean type.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <algorithm>
#include <cctype>
#include <mutex>
#include <cstring>

namespace pelso::mail {

namespace {

// One finished DNS-over-TLS query: the exchange runs whole when OpenDKIM starts the query.
struct DotQuery {
    // Set only after the exchange and the copy into OpenDKIM's buffer both succeed; dot_waitreply
    // turns false into DKIM_DNS_ERROR.
    bool answered = false;
    // The number of bytes copied into OpenDKIM's buffer, never more than its buflen.
    std::size_t bytes = 0;
};

// The DNS service handle OpenDKIM passes to the callbacks below; it owns the queries not yet released.
struct DotService {
    explicit DotService(DnsOverTlsServer s) : server(std::move(s)) {}
    DnsOverTlsServer server;
    std::mutex mutex;
    // Each query is held by a unique_ptr, so its address, which OpenDKIM keeps as the handle,
    // stays fixed while the vector grows; dot_cancel releases it.
    std::vector<std::unique_ptr<DotQuery>> queries;
};

int dot_init(void** /*service*/) { return 0; }  // set up before the library's first query
void dot_close(void* /*service*/) {}           // owned by the verifier's library

// Runs the whole lookup synchronously: it builds a query with a fresh random id, exchanges it and
// copies the reply into buf. It returns 0 even when the exchange fails, so a failure shows up only
// later, through dot_waitreply.
int dot_start(void* service, int type, unsigned char* query, unsigned char* buf, size_t buflen, void** handle) {
    auto* dot = static_cast<DotService*>(service);
    auto result = std::make_unique<DotQuery>();
    try {
        // query is read as the NUL-terminated name to look up, and type is OpenDKIM's record type
        // narrowed to 16 bits.
        std::string request = dns_over_tls::build_query(dns_over_tls::random_query_id(),
                                                        reinterpret_cast<const char*>(query), static_cast<std::uint16_t>(type));
        std::string reply = dns_over_tls::exchange(dot->server, request, kDkimQueryTimeout);
        // A longer reply is cut to buflen: a 600-byte reply into a 512-byte buffer copies 512
        // bytes.
        result->bytes = std::min(reply.size(), buflen);
        std::memcpy(buf, reply.data(), result->bytes);
        result->answered = true;
    } catch (...) {
        // An unanswered query fails its signature's key lookup.
    }
    *handle = result.get();
    // The service is shared by every verification on the same Library, and these may run at once,
    // so the list is guarded.
    std::lock_guard lk(dot->mutex);
    dot->queries.push_back(std::move(result));
    return 0;
}

int dot_cancel(void* service, void* handle) {
    auto* dot = static_cast<DotService*>(service);
    std::lock_guard lk(dot->mutex);
    // Releases the DotQuery whose address is the handle; a handle that is not in the list changes
    // nothing.
    std::erase_if(dot->queries, [handle](const auto& q) { return q.get() == handle; });
    return 0;
}

// Nothing waits here, because the answer was settled in dot_start: the timeout is unused, error is
// always 0 and the DNSSEC status is always unknown.
int dot_waitreply(void* /*service*/, void* handle, struct timeval* /*timeout*/, size_t* bytes, int* error,
                  int* dnssec) {
    const auto* result = static_cast<const DotQuery*>(handle);
    if (dnssec) *dnssec = DKIM_DNSSEC_UNKNOWN;
    if (error) *error = 0;
    if (!result->answered) return DKIM_DNS_ERROR;
    if (bytes) *bytes = result->bytes;
    return DKIM_DNS_SUCCESS;
}

}  // namespace

// Shared through shared_ptr by every copy of a DkimVerifier. The destructor body runs before the
// members are destroyed, so dkim_close runs while dot and key_file still exist.
struct DkimVerifier::Library {
    DKIM_LIB* lib = nullptr;
    // Kept for the library's lifetime as the string passed to DKIM_OPTS_QUERYINFO.
    std::string key_file;
    std::unique_ptr<DotService> dot;
    ~Library() {
        if (lib) dkim_close(lib);
    }
};

namespace {

// Splits a signature's h= tag value at colons, removes every space, tab, CR and LF, and drops
// empty names: "from: to:\r\n :date" gives from, to and date. Case is kept as written.
std::vector<std::string> split_header_list(std::string_view h) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The test uses <= so that a segment after a final colon, even an empty one, is visited; the
    // break below ends the loop.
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

// What the prescreen of one verification keeps: the sender's domain.
struct Screen {
    // Lower-cased by verify, as the signature domains are before the two are compared.
    std::string from_domain;
};

// Called by OpenDKIM with the signatures found, before any key is looked up: those that cannot speak for
// the sender, and any beyond the first few, are ignored.
DKIM_CBSTAT prescreen(DKIM* dkim, DKIM_SIGINFO** sigs, int nsigs) {
    // The context is the Screen on verify's stack. A null screen makes every signature ignored.
    const auto* screen = static_cast<const Screen*>(dkim_get_user_context(dkim));
    int kept = 0;
    // Keeps at most kMaxDkimSignatures aligned signatures, in the order OpenDKIM lists them. A
    // signature without a domain is ignored, and verify skips ignored signatures again.
    for (int i = 0; i < nsigs; ++i) {
        const unsigned char* d = dkim_sig_getdomain(sigs[i]);
        const bool keep = screen && d && kept < kMaxDkimSignatures &&
                          dkim_domain_aligns(text::ascii_lowercase(reinterpret_cast<const char*>(d)), screen->from_domain);
        if (keep)
            ++kept;
        else
            dkim_sig_ignore(sigs[i]);
    }
    return DKIM_CBSTAT_CONTINUE;
}

// Every library gets the prescreen callback; when dkim_init fails, null is passed on to the
// caller.
DKIM_LIB* new_library() {
    DKIM_LIB* lib = dkim_init(nullptr, nullptr);
    if (lib) dkim_set_prescreen(lib, prescreen);
    return lib;
}

}  // namespace

// Relaxed alignment: the domains are equal, or d is a whole-label suffix of from_domain. For d
// "example.com", "mail.example.com" aligns because the byte before the suffix, at index 16 - 11 -
// 1 = 4, is a dot, while "badexample.com" does not. Bytes are compared as given.
bool dkim_domain_aligns(std::string_view d, std::string_view from_domain) {
    if (d.empty() || from_domain.empty()) return false;
    return from_domain == d || (from_domain.size() > d.size() && from_domain.ends_with(d) &&
                                from_domain[from_domain.size() - d.size() - 1] == '.');
}

// Uses OpenDKIM's default lookups when res_ninit reads a configuration that lists at least one
// name server. Otherwise it falls back to the public DNS-over-TLS server. It returns nothing if
// that setup or the library setup fails.
std::optional<DkimVerifier> DkimVerifier::with_system_resolver() {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    const bool readable = res_ninit(&state) == 0;
    const bool has_server = readable && state.nscount > 0;
    // res_nclose is called only after a successful res_ninit.
    if (readable) res_nclose(&state);
    if (!has_server) {
        DnsOverTlsServer server;
        server.address = std::string(kPublicDnsOverTls.address);
        server.port = kPublicDnsOverTls.port;
        server.server_name = std::string(kPublicDnsOverTls.server_name);
        try {
            return with_dns_over_tls(std::move(server));
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    auto library = std::make_shared<Library>();
    library->lib = new_library();
    if (!library->lib) return std::nullopt;
    // The same query limit bounds OpenDKIM's own lookups here and each DNS-over-TLS exchange in
    // dot_start.
    unsigned int timeout = static_cast<unsigned int>(kDkimQueryTimeout.count());
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_TIMEOUT, &timeout, sizeof timeout);
    return DkimVerifier(std::move(library));
}

DkimVerifier DkimVerifier::with_dns_over_tls(DnsOverTlsServer server) {
    auto library = std::make_shared<Library>();
    library->lib = new_library();
    if (!library->lib) throw Error("DKIM verifier could not be set up");
    unsigned int timeout = static_cast<unsigned int>(kDkimQueryTimeout.count());
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_TIMEOUT, &timeout, sizeof timeout);
    // The service is created before its pointer is handed to OpenDKIM, and because Library holds
    // it, it outlives lib.
    library->dot = std::make_unique<DotService>(std::move(server));
    dkim_dns_set_query_service(library->lib, library->dot.get());
    dkim_dns_set_init(library->lib, dot_init);
    dkim_dns_set_close(library->lib, dot_close);
    dkim_dns_set_query_start(library->lib, dot_start);
    dkim_dns_set_query_cancel(library->lib, dot_cancel);
    dkim_dns_set_query_waitreply(library->lib, dot_waitreply);
    return DkimVerifier(std::move(library));
}

DkimVerifier DkimVerifier::with_key_file(const std::filesystem::path& path) {
    auto library = std::make_shared<Library>();
    library->lib = new_library();
    if (!library->lib) throw Error("DKIM verifier could not be set up");
    library->key_file = path.string();
    dkim_query_t method = DKIM_QUERY_FILE;
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method);
    dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, library->key_file.data(), library->key_file.size());
    return DkimVerifier(std::move(library));
}

// Returns nothing when OpenDKIM cannot start, rejects the input or finds no signature. Otherwise
// it returns one result per signature that prescreen kept, and that list may be empty.
std::optional<std::vector<DkimSignatureResult>> DkimVerifier::verify(std::string_view raw,
                                                                     std::string_view from_domain) const {
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* dkim = dkim_verify(library_->lib, reinterpret_cast<const unsigned char*>("pelso"), nullptr, &status);
    if (!dkim) return std::nullopt;
    struct Free {
        void operator()(DKIM* d) const { dkim_free(d); }
    };
    std::unique_ptr<DKIM, Free> handle(dkim);
    Screen screen{text::ascii_lowercase(from_domain)};
    // Points OpenDKIM at verify's own Screen, which prescreen reads while this call lasts.
    dkim_set_user_context(dkim, &screen);

    // OpenDKIM reads CR LF lines; messages with bare LF are given CR LF first.
    std::string message;
    // Reserves room for one added CR per 40 bytes, which is 4,100 bytes for a 4,000-byte message;
    // the string can still grow past that.
    message.reserve(raw.size() + raw.size() / 40);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only an LF with no CR before it gets one: "a\nb" becomes "a\r\nb", while "a\r\nb" stays
        // as it is.
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) message += '\r';
        message += raw[i];
    }
    status = dkim_chunk(dkim, reinterpret_cast<unsigned char*>(message.data()), message.size());
    if (status != DKIM_STAT_OK) return std::nullopt;
    // The empty chunk ends the input. NOSIG is let through here so that dkim_eom gives the final
    // answer on missing signatures.
    status = dkim_chunk(dkim, nullptr, 0);
    if (status != DKIM_STAT_OK && status != DKIM_STAT_NOSIG) return std::nullopt;
    // The body is hashed: the key lookups that follow need no copy of the message.
    std::string().swap(message);
    // Any status other than NOSIG still goes on to the signature list, so a bad signature is
    // reported as a failed result rather than as nothing.
    status = dkim_eom(dkim, nullptr);
    if (status == DKIM_STAT_NOSIG) return std::nullopt;

    DKIM_SIGINFO** sigs = nullptr;
    int count = 0;
    if (dkim_getsiglist(dkim, &sigs, &count) != DKIM_STAT_OK || !sigs) return std::nullopt;
    std::vector<DkimSignatureResult> results;
    for (int i = 0; i < count; ++i) {
        DKIM_SIGINFO* sig = sigs[i];
        // Signatures that prescreen ignored are left out of the results.
        if (dkim_sig_getflags(sig) & DKIM_SIGFLAG_IGNORE) continue;
        DkimSignatureResult result;
        // A pass needs both OpenDKIM's passed flag and a matching body hash.
        result.pass = (dkim_sig_getflags(sig) & DKIM_SIGFLAG_PASSED) != 0 && dkim_sig_getbh(sig) == DKIM_SIGBH_MATCH;
        // The signed header names come from the h= tag; a signature without that tag keeps an
        // empty list.
        if (unsigned char* h = dkim_sig_gettagvalue(sig, false, reinterpret_cast<unsigned char*>(const_cast<char*>("h"))))
            result.signed_headers = split_header_list(reinterpret_cast<const char*>(h));
        if (const unsigned char* d = dkim_sig_getdomain(sig)) {
            result.domain = text::ascii_lowercase(reinterpret_cast<const char*>(d));
        }
        results.push_back(std::move(result));
    }
    return results;
}

// Takes the verifier, which shares its Library, and the message and domain by value, so the work
// owns everything it reads. run_detached_within wraps verify's result once more.
asio::awaitable<std::optional<std::optional<std::vector<DkimSignatureResult>>>> verify_within(
    DkimVerifier verifier, std::string raw, std::string from_domain, std::chrono::steady_clock::duration limit) {
    // The message moves into the work and is released there once hashed, so a thread left behind by the
    // time limit holds nothing of it while it waits for its last key lookups.
    auto message = std::make_shared<std::string>(std::move(raw));
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto work = [verifier = std::move(verifier), message = std::move(message), from = std::move(from_domain)]() mutable {
        // The message is moved out of the shared string and the pointer is dropped, so the
        // lambda's capture holds none of it during verify.
        std::string owned = std::move(*message);
        message.reset();
        return verifier.verify(owned, from);
    };
    co_return co_await async::run_detached_within(std::move(work), limit);
}

}  // namespace pelso::mail
