/*
 * Parses minisign public keys and signatures and checks a file against them with libsodium. The
 * parsers accept the raw text or its base64 form, split it into lines with file_lines, and decode
 * each payload line at a fixed size. MinisignVerifier is fed the file in pieces through update.
 * For the "ED" form it hashes them into a BLAKE2b state; otherwise it keeps the whole file. verify
 * then checks the key id, the file signature and the global signature over the trusted comment, in
 * that order.
 */
#include "updater/minisign.hpp"

#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace pelso::desktop::updater {

namespace {

// libsodium is set up once per process. The stored result makes every later call throw again if
// that setup failed, so no verifier is built on an unready library.
void sodium_ready() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] { rc = sodium_init(); });
    if (rc < 0) throw Error("the signature library could not be set up");
}

// Splits on '\n' and drops a trailing '\r' from each line, so CRLF files parse the same. Trailing
// blank lines are removed, so "a\nb\n\n" gives two lines, which keeps the parsers' line-count
// checks exact.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The file's own lines, or those of its base64 form.
std::vector<std::string> file_lines(std::string_view text, std::string_view what) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    // Surrounding whitespace is trimmed first, so a key pasted with a final newline still matches
    // the prefix test.
    text = trim(text);
    if (text.starts_with("untrusted comment:")) return lines_of(text);
    // Text that does not start with the untrusted-comment line is taken as base64, and the decoded
    // text must itself start with that line.
    auto decoded = base64_decode(text);
    if (!decoded) throw Error("the " + std::string(what) + " is neither minisign text nor its base64 form", ErrorKind::invalid_input);
    std::string inner(decoded->begin(), decoded->end());
    if (!trim(inner).starts_with("untrusted comment:"))
        throw Error("the " + std::string(what) + " is not in the minisign format", ErrorKind::invalid_input);
    return lines_of(trim(inner));
}

// Each payload line must decode to exactly `size` bytes, so the fixed offsets the parsers copy
// from are always in range.
std::vector<std::uint8_t> decode_line(const std::string& line, std::size_t size, std::string_view what) {
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != size)
        throw Error("the " + std::string(what) + " is not in the minisign format", ErrorKind::invalid_input);
    return *bytes;
}

}  // namespace

MinisignPublicKey parse_public_key(std::string_view text) {
    auto lines = file_lines(text, "update public key");
    if (lines.size() != 2) throw Error("the update public key is not in the minisign format", ErrorKind::invalid_input);
    // 42 bytes: 2 for the algorithm, 8 for the key id at offset 2 and 32 for the key at offset 10.
    auto bytes = decode_line(lines[1], 42, "update public key");
    if (bytes[0] != 'E' || bytes[1] != 'd')
        throw Error("the update public key is not an Ed25519 key", ErrorKind::invalid_input);
    MinisignPublicKey key;
    std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes.begin() + 10, 32, key.key.begin());
    return key;
}

MinisignSignature parse_signature(std::string_view text) {
    auto lines = file_lines(text, "update signature");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[2].starts_with(kTrusted))
        throw Error("the update signature is not in the minisign format", ErrorKind::invalid_input);
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. The third text
    // line holds the trusted comment, kept without its prefix, and the fourth the 64-byte global
    // signature.
    auto bytes = decode_line(lines[1], 74, "update signature");
    MinisignSignature sig;
    if (bytes[0] == 'E' && bytes[1] == 'D') sig.prehashed = true;
    else if (bytes[0] == 'E' && bytes[1] == 'd') sig.prehashed = false;
    else throw Error("the update signature uses an unknown algorithm", ErrorKind::invalid_input);
    std::copy_n(bytes.begin() + 2, 8, sig.key_id.begin());
    std::copy_n(bytes.begin() + 10, 64, sig.signature.begin());
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    auto global = decode_line(lines[3], 64, "update signature");
    std::copy(global.begin(), global.end(), sig.global_signature.begin());
    return sig;
}

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)) {
    sodium_ready();
    if (signature_.prehashed) {
        // The hash state is held as raw bytes sized by libsodium and reinterpreted at each call.
        // Its 64-byte output length is the digest size the "ED" form signs.
        state_.resize(crypto_generichash_statebytes());
        crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                                crypto_generichash_BYTES_MAX);
    }
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view bytes) {
    if (signature_.prehashed)
        crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    else
        whole_.append(bytes);
}

void MinisignVerifier::verify() {
    // The key id is compared before any signature work, so a package signed by another key gets
    // its own message.
    if (signature_.key_id != key_.key_id)
        throw Error("the update package was signed with a different key", ErrorKind::refused);
    bool file_ok;
    if (signature_.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest, sizeof digest);
        file_ok = crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest, key_.key.data()) == 0;
    } else {
        file_ok = crypto_sign_verify_detached(signature_.signature.data(),
                                              reinterpret_cast<const unsigned char*>(whole_.data()), whole_.size(),
                                              key_.key.data()) == 0;
    }
    if (!file_ok) throw Error("the update package does not match its signature", ErrorKind::refused);
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // the comment cannot be altered or paired with another signature.
    std::string signed_comment(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
    signed_comment += signature_.trusted_comment;
    if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                    key_.key.data()) != 0)
        throw Error("the update signature's trusted comment does not verify", ErrorKind::refused);
}

}  // namespace pelso::desktop::updater
