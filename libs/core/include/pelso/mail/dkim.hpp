#pragma once

// The DKIM verifier the mail service holds: OpenDKIM with the system's DNS resolver (or, for tests, a
// file of keys). It tells, for each signature of a message, whether it passed and which headers it
// signs; deciding what that means is the caller's.

#include "pelso/support/tls.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mail {

// The longest one DNS query of the verifier may wait.
inline constexpr std::chrono::seconds kDkimQueryTimeout{5};
// Signatures checked per message, one key lookup each: a message may carry any number, and only those of
// the sender's domain can matter.
inline constexpr int kMaxDkimSignatures = 3;

// A DNS-over-TLS resolver: the address to connect to, its port, and the name its certificate must
// carry. `tls` is the test seam (the trust anchors of a local server); the programs leave it empty.
struct DnsOverTlsServer {
    DnsOverTlsServer() = default;
    std::string address;
    std::uint16_t port = 853;
    std::string server_name;
    tls::TlsOptions tls;
};

// The public DNS-over-TLS service the verifier asks when the system's resolver configuration cannot be
// read.
struct DnsOverTlsService {
    std::string_view address;
    std::uint16_t port;
    std::string_view server_name;
};
inline constexpr DnsOverTlsService kPublicDnsOverTls{"1.1.1.1", 853, "cloudflare-dns.com"};

struct DkimSignatureResult {
    bool pass = false;
    // The signing domain (d=), lower-cased; empty when the signature could not be read.
    std::string domain;
    // The names of the h= tag, as written; absent when the signature could not be read.
    std::optional<std::vector<std::string>> signed_headers;
};

class DkimVerifier {
public:
    // With the operating system's resolver configuration; when that cannot be read or names no name
    // server, with the public DNS-over-TLS service (kPublicDnsOverTls); nothing when neither can be set up.
    static std::optional<DkimVerifier> with_system_resolver();
    // Keys looked up over DNS over TLS at `server`, one connection per query.
    static DkimVerifier with_dns_over_tls(DnsOverTlsServer server);
    // Keys from a file ("selector._domainkey.domain<TAB>v=DKIM1; k=rsa; p=...", one per line) instead of
    // DNS: for tests, which have no DNS.
    static DkimVerifier with_key_file(const std::filesystem::path& path);

    // One result per checked signature, in header order; nothing when the message cannot be read as one
    // or carries no signature. Only signatures whose d= is `from_domain` or a parent of it are checked,
    // the first kMaxDkimSignatures of them; the others are left out. Blocking (DNS): run it on a thread
    // of its own, under a time limit.
    std::optional<std::vector<DkimSignatureResult>> verify(std::string_view raw, std::string_view from_domain) const;

private:
    struct Library;
    explicit DkimVerifier(std::shared_ptr<Library> library) : library_(std::move(library)) {}
    std::shared_ptr<Library> library_;
};

// The verification of `raw` on a thread of its own, waited for at most `limit`: none when the time ran
// out, else what verify() gave. An abandoned thread ends with its DNS queries, at most kMaxDkimSignatures
// of kDkimQueryTimeout each, and no longer holds the message by then.
asio::awaitable<std::optional<std::optional<std::vector<DkimSignatureResult>>>> verify_within(
    DkimVerifier verifier, std::string raw, std::string from_domain, std::chrono::steady_clock::duration limit);

// True when the signing domain `d` is `from_domain` or a parent of it (both lower case).
bool dkim_domain_aligns(std::string_view d, std::string_view from_domain);

}  // namespace pelso::mail
