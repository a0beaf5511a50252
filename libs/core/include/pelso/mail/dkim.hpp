#pragma once

// The DKIM verifier the mail service holds: OpenDKIM with the system's DNS resolver (or, for tests, a
// file of keys). It tells, for each signature of a message, whether it passed and which headers it
// signs; deciding what that means is the caller's.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::mail {

// The longest one DNS query of the verifier may wait.
inline constexpr std::chrono::seconds kDkimQueryTimeout{5};

struct DkimSignatureResult {
    bool pass = false;
    // The signing domain (d=), lower-cased; empty when the signature could not be read.
    std::string domain;
    // The names of the h= tag, as written; absent when the signature could not be read.
    std::optional<std::vector<std::string>> signed_headers;
};

class DkimVerifier {
public:
    // With the operating system's resolver configuration; nothing when it names no name server.
    static std::optional<DkimVerifier> with_system_resolver();
    // Keys from a file ("selector._domainkey.domain<TAB>v=DKIM1; k=rsa; p=...", one per line) instead of
    // DNS: for tests, which have no DNS.
    static DkimVerifier with_key_file(const std::filesystem::path& path);

    // One result per signature, in header order; nothing when the message cannot be read as one or
    // carries no signature. Blocking (DNS): run it on the blocking pool, under a time limit.
    std::optional<std::vector<DkimSignatureResult>> verify(std::string_view raw) const;

private:
    struct Library;
    explicit DkimVerifier(std::shared_ptr<Library> library) : library_(std::move(library)) {}
    std::shared_ptr<Library> library_;
};

// The verification of `raw` on a thread of its own, waited for at most `limit`: none when the time ran
// out (the thread is abandoned and ends with its DNS queries), else what verify() gave.
asio::awaitable<std::optional<std::optional<std::vector<DkimSignatureResult>>>> verify_within(
    DkimVerifier verifier, std::string raw, std::chrono::steady_clock::duration limit);

}  // namespace pelso::mail
