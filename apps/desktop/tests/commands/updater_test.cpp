// The updater against a local HTTPS server and a signing key made for the test: the manifest's version
// against the running one, the package streamed and counted as ready only once its signature verifies,
// tampered, foreign-key and oversized packages leaving nothing behind, and installation into a tree
// that is the user's own (or a message naming where the verified package lies).

#include "updater/minisign.hpp"
#include "updater/updater.hpp"

#include "pelso/support/base64.hpp"
#include "pelso/support/json.hpp"
#include "pelso/support/error.hpp"
#include "support/https_stub_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelso::desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsStubServer;
using test::StubReply;
using ::testing::HasSubstr;

// A minisign key pair and signatures in the two forms minisign writes.
struct TestSigner {
    // The Ed25519 key pair that crypto_sign_keypair fills in the constructor. sk signs both the
    // package (or its digest) and the trusted comment, and pk goes into public_key().
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Eight raw bytes placed after the algorithm tag in the public key and in every signature.
    // UpdaterKeys compares a parsed key's id with this value. other_id overrides it so that a
    // signature is well formed but names a key the configured one does not claim.
    std::string key_id = "\x11\x22\x33\x44\x55\x66\x77\x88";

    TestSigner() {
        // sodium_init must succeed before any other libsodium call. Throwing here fails the
        // fixture's construction instead of leaving it with keys that were never generated.
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(pk, sk);
    }
    std::string public_key() const {
        // The key line holds the two-byte algorithm tag, the key id and then the raw public key.
        // Its base64 form is the second line of minisign's text format.
        std::string line = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        // The whole two-line text is base64-encoded again, and settings_.public_key takes that
        // form. UpdaterKeys checks that parse_public_key gives the same key whether it is handed
        // this form or the decoded text.
        return base64_encode("untrusted comment: minisign public key: 8877665544332211\n" + base64_encode(line) + "\n");
    }
    std::string sign(std::string_view data, bool prehashed = true) const {
        unsigned char sig[crypto_sign_BYTES];
        // In hashed mode, tagged "ED", the BLAKE2b digest made by crypto_generichash is signed at
        // its maximum length of 64 bytes. In legacy mode, tagged "Ed", the raw bytes are signed.
        // The tests run both modes through the same download path.
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        }
        std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
        // Every signature from this helper carries the same trusted comment.
        const std::string trusted = "timestamp:1765790000\tfile:pelso.tar.gz";
        unsigned char global[crypto_sign_BYTES];
        // The global signature covers the package signature followed by the trusted comment.
        // Changing either one, or pairing a signature with another comment, breaks it.
        std::string signed_comment = sig_bytes + trusted;
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                             signed_comment.size(), sk);
        // The four lines are the untrusted comment, base64 of tag + key id + signature, the
        // trusted comment, and base64 of the global signature.
        std::string text = "untrusted comment: signature from minisign secret key\n" +
                           base64_encode((prehashed ? "ED" : "Ed") + key_id + sig_bytes) + "\ntrusted comment: " +
                           trusted + "\n" + base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
                           "\n";
        // The text is base64-wrapped once more. Manifests carry it in this form in their
        // "signature" field, and UpdaterInstall sets it in this form as info_.signature.
        return base64_encode(text);
    }
};

std::string read_file(const fs::path& p) {
    // The file is opened in binary mode so its bytes compare exactly with the served or archived
    // package.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
    // Parent directories are created first, so a fixture can lay out a nested tree one file at a
    // time. An existing file is overwritten.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string manifest(std::string_view version, const std::string& url, const std::string& signature,
                     std::string_view platform = "linux-x86_64") {
    // The manifest has one platform entry. The default matches settings_.platform, so the check
    // finds a package. AFailedCheckIsAnErrorNotUpToDate passes another platform to reach "no
    // package for".
    json::Json m = {{"version", version},
                    {"notes", "Faster search."},
                    {"pub_date", "2026-12-01T09:00:00Z"},
                    {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
    return json::dump(m);
}

class Updater : public ::testing::Test {
protected:
    // The members are declared in the order dir_, server_, signer_, settings_, so all of them
    // exist before this body runs. The running version 0.4.4 makes the 0.5.0 offered by offered()
    // newer. The stub server's CA is the only trust anchor, so HTTPS verifies against the test's
    // own certificate.
    Updater() {
        settings_.endpoint = server_.url("/linux/latest/latest.json");
        settings_.public_key = signer_.public_key();
        settings_.current_version = "0.4.4";
        settings_.platform = "linux-x86_64";
        settings_.download_dir = dir_.path() / "updates";
        settings_.trust_anchors_pem = server_.ca_pem();
    }

    // The check's answer for a manifest offering 0.5.0 with this signature.
    UpdateInfo offered(const std::string& signature) {
        // Exactly one reply is queued, and the check consumes it. The package URL points back at
        // the stub server, so a later download_update reaches the reply the test pushes next.
        server_.push_reply(StubReply::json(200, "OK", manifest("0.5.0", server_.url("/pelso-0.5.0.tar.gz"), signature)));
        auto info = check_for_update(settings_, 15s);
        // A check that offers nothing throws here, so the test stops at once instead of using an
        // empty optional.
        if (!info) throw std::runtime_error("no update offered");
        return *info;
    }

    // Records what the DownloadEvents callbacks reported. counted sums the sizes passed to
    // progress, so it can be compared with the package length or with a byte limit.
    struct Seen {
        std::optional<std::uint64_t> total;
        bool started = false;
        std::uint64_t counted = 0;
        bool finished = false;
    };
    DownloadEvents events(Seen& seen) {
        DownloadEvents e;
        // Each lambda captures seen by reference, so the Seen must outlive every download_update
        // call that uses these events.
        e.started = [&seen](std::optional<std::uint64_t> total) {
            seen.started = true;
            seen.total = total;
        };
        e.progress = [&seen](std::size_t n) { seen.counted += n; };
        e.finished = [&seen] { seen.finished = true; };
        return e;
    }
    std::vector<fs::path> downloads() const {
        std::vector<fs::path> out;
        // The download directory may not exist yet, or may have been removed by a test. Every
        // entry counts, so a partial or temporary file left beside the package shows up here.
        if (fs::exists(settings_.download_dir))
            for (const auto& e : fs::directory_iterator(settings_.download_dir)) out.push_back(e.path());
        return out;
    }

    test::TempDir dir_;
    HttpsStubServer server_;
    TestSigner signer_;
    UpdaterSettings settings_;
};

// Each order comes from <=> folded to -1, 0 or 1. The cases expect the following: numeric parts
// compare as numbers (0.10.0 > 0.9.9); a leading "v" is accepted; a pre-release sorts below its
// release; numeric pre-release identifiers compare as numbers (rc.2 < rc.10); a numeric identifier
// sorts below an alphanumeric one; a shorter pre-release sorts lower; build metadata does not
// count.
TEST(UpdaterVersion, OrdersReleasesAndPreReleases) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    } cases[] = {
        {"0.4.5", "0.4.4", 1},       {"0.4.4", "0.4.4", 0},       {"0.4.3", "0.4.4", -1},
        {"0.10.0", "0.9.9", 1},      {"1.0.0", "0.99.99", 1},     {"v0.4.4", "0.4.4", 0},
        {"0.4.4-rc.1", "0.4.4", -1}, {"0.4.5-rc.1", "0.4.4", 1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"0.4.4+build.7", "0.4.4", 0},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        auto order = *a <=> *b;
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    // These must be rejected: the wrong number of parts, non-numeric or leading-zero components,
    // and an empty pre-release or an empty pre-release identifier.
    for (const char* bad : {"", "0.4", "0.4.4.1", "a.b.c", "01.2.3", "0.4.4-", "0.4.4-rc..1", "0.4.x"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST_F(Updater, ANewerVersionIsOfferedWithItsNotesAndDate) {
    // check_for_update copies the manifest's fields into UpdateInfo without fetching the package
    // URL, which is why only one request reaches the stub below.
    server_.push_reply(StubReply::json(200, "OK", manifest("0.5.0", "https://updates.example/p.tar.gz", "c2ln")));
    auto info = check_for_update(settings_, 15s);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "0.5.0");
    EXPECT_EQ(info->current_version, "0.4.4");
    EXPECT_EQ(info->notes, "Faster search.");
    EXPECT_EQ(info->pub_date, "2026-12-01T09:00:00Z");
    EXPECT_EQ(info->url, "https://updates.example/p.tar.gz");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/linux/latest/latest.json");
}

TEST_F(Updater, AnOlderOrEqualVersionIsNotOffered) {
    // No way back: an older signed package is never offered, nor the running version again.
    for (const char* version : {"0.4.4", "0.4.3", "0.4.4-rc.1", "0.1.0"}) {
        server_.push_reply(StubReply::json(200, "OK", manifest(version, "https://updates.example/p.tar.gz", "c2ln")));
        // "Not offered" means an empty result with no exception, unlike the failures in the next
        // test.
        EXPECT_FALSE(check_for_update(settings_, 15s)) << version;
    }
}

// Each case feeds the check one bad reply, which must surface as an Error rather than as "up to
// date". In order, the cases are: a non-2xx status, an unparsable body, a bad version string, no
// entry for this platform, a plain-HTTP package URL, and a body one byte over the 1 MiB manifest
// limit (1048577 bytes).
TEST_F(Updater, AFailedCheckIsAnErrorNotUpToDate) {
    struct Case {
        StubReply reply;
        const char* expected;
    } cases[] = {
        {StubReply::json(404, "Not Found", "{}"), "404 Not Found"},
        {StubReply::json(200, "OK", "not json"), "cannot be read"},
        {StubReply::json(200, "OK", R"({"version":"next"})"), "is not a version"},
        {StubReply::json(200, "OK", manifest("0.5.0", "https://u.example/p", "c2ln", "darwin-aarch64")),
         "no package for linux-x86_64"},
        {StubReply::json(200, "OK", manifest("0.5.0", "http://u.example/p", "c2ln")), "not an HTTPS address"},
        {StubReply::json(200, "OK", std::string(1024 * 1024 + 1, ' ')), "larger than 1048576 bytes"},
    };
    for (auto& c : cases) {
        server_.push_reply(c.reply);
        try {
            check_for_update(settings_, 15s);
            // Reaching this line means the check returned normally, with or without an update, and
            // that counts as a failure.
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const Error& e) {
            EXPECT_THAT(e.full_message(), HasSubstr(c.expected));
        }
    }
}

TEST_F(Updater, ThePackageIsReadyOnlyOnceItsSignatureVerifies) {
    // Both signature modes must yield the same file and the same events.
    for (bool prehashed : {true, false}) {
        const std::string package(200'000, 'p');
        auto info = offered(signer_.sign(package, prehashed));
        server_.push_reply(StubReply{200, "OK", {{"Content-Type", "application/gzip"}}, package});
        Seen seen;
        auto path = download_update(settings_, info, events(seen), 60s);
        EXPECT_EQ(read_file(path), package);
        EXPECT_EQ(path.parent_path(), settings_.download_dir);
        EXPECT_TRUE(seen.started);
        // started received the full length of the 200000-byte body, and the progress counts add up
        // to exactly that.
        EXPECT_EQ(seen.total, package.size());
        EXPECT_EQ(seen.counted, package.size());
        EXPECT_TRUE(seen.finished);
        // Only the final file remains in the download directory, so any partial file was renamed
        // or removed on success.
        EXPECT_EQ(downloads(), std::vector<fs::path>{path}) << "no partial file is left beside it";
        // Verifying the kept file again succeeds, so what was kept is byte for byte what was
        // signed.
        EXPECT_NO_THROW(verify_package(settings_, info, path));
        EXPECT_EQ(server_.requests().back().target, "/pelso-0.5.0.tar.gz");
        // The file is removed so that the next iteration's downloads() check sees only its own
        // file.
        fs::remove(path);
    }
}

TEST_F(Updater, APackageBehindARedirectIsFollowedOnlyOverHttps) {
    const std::string package = "redirected package";
    auto info = offered(signer_.sign(package));
    // The 302 points at another path on the same HTTPS server, and the download follows it.
    server_.push_reply(StubReply{302, "Found", {{"Location", server_.url("/cdn/pelso-0.5.0.tar.gz")}}, ""});
    server_.push_reply(StubReply{200, "OK", {}, package});
    Seen seen;
    EXPECT_EQ(read_file(download_update(settings_, info, events(seen), 60s)), package);
    EXPECT_EQ(server_.requests().back().target, "/cdn/pelso-0.5.0.tar.gz");

    // A redirect to plain HTTP must be refused. The directory is removed first, so the empty
    // downloads() below shows that the refused attempt created nothing at all.
    server_.push_reply(StubReply{302, "Found", {{"Location", "http://127.0.0.1:9/pelso-0.5.0.tar.gz"}}, ""});
    fs::remove_all(settings_.download_dir);
    EXPECT_THROW(download_update(settings_, info, events(seen), 60s), Error);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(Updater, ATamperedOrForeignPackageFailsAndLeavesNothingInstallable) {
    const std::string package = "the signed package bytes";
    // stranger gets its own key pair but the default key_id. Its signature therefore passes the
    // key-id check and fails only when the bytes are verified.
    TestSigner stranger;
    struct Case {
        std::string served;
        std::string signature;
        const char* expected;
        bool fetched = true;
    } cases[] = {
        {"the signed package byteS", signer_.sign(package), "does not match its signature"},
        {package + "!", signer_.sign(package, false), "does not match its signature"},
        {package, stranger.sign(package), "does not match its signature"},
        // An unreadable signature stops the download before it starts.
        {package, base64_encode("not a signature"), "not in the minisign format", false},
    };
    // A different key id is refused before the bytes are looked at.
    TestSigner other_id;
    // Eight bytes, the same length as the default id, so the signature stays well formed and only
    // its id differs.
    other_id.key_id = "ABCDEFGH";
    for (auto& c : cases) {
        auto info = offered(c.signature);
        // No package reply is queued for the unreadable signature, because that download stops
        // before making a request. A reply left queued would be served to the next case's manifest
        // check.
        if (c.fetched) server_.push_reply(StubReply{200, "OK", {}, c.served});
        Seen seen;
        try {
            download_update(settings_, info, events(seen), 60s);
            ADD_FAILURE() << "accepted: " << c.expected;
        } catch (const Error& e) {
            EXPECT_THAT(e.message(), HasSubstr(c.expected));
        }
        // finished never fires for a rejected package.
        EXPECT_FALSE(seen.finished);
        EXPECT_TRUE(downloads().empty()) << c.expected;
    }
    {
        auto info = offered(other_id.sign(package));
        server_.push_reply(StubReply{200, "OK", {}, package});
        Seen seen;
        try {
            download_update(settings_, info, events(seen), 60s);
            ADD_FAILURE() << "a package of another key was accepted";
        } catch (const Error& e) {
            EXPECT_THAT(e.message(), HasSubstr("signed with a different key"));
        }
        EXPECT_TRUE(downloads().empty());
    }
}

TEST_F(Updater, AnOversizedOrMissingPackageStopsWithNothingLeft) {
    const std::string package(64 * 1024, 'x');
    // The 64 KiB package is over a 10000-byte limit. The error must be of kind budget, and the
    // progress counts must stay within the limit, so reading stops at the limit instead of taking
    // in the whole body first.
    settings_.max_package_bytes = 10'000;
    auto info = offered(signer_.sign(package));
    server_.push_reply(StubReply{200, "OK", {}, package});
    Seen seen;
    try {
        download_update(settings_, info, events(seen), 60s);
        ADD_FAILURE() << "an oversized package was kept";
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("larger than the limit of 10000 bytes"));
        EXPECT_EQ(e.kind(), ErrorKind::budget);
    }
    EXPECT_LE(seen.counted, 10'000u);
    EXPECT_TRUE(downloads().empty());

    // The limit is raised so that the 404 status is the only reason to fail. seen is reused, and
    // finished must still be false.
    settings_.max_package_bytes = 1 << 20;
    server_.push_reply(StubReply::json(404, "Not Found", "gone"));
    try {
        download_update(settings_, info, events(seen), 60s);
        ADD_FAILURE() << "a 404 counted as a package";
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("404 Not Found"));
    }
    EXPECT_FALSE(seen.finished);
    EXPECT_TRUE(downloads().empty());
}

class UpdaterInstall : public Updater {
protected:
    // An installed tree <prefix>/bin/pelso-desktop and a package that replaces it and adds a file.
    UpdaterInstall() {
        // The prefix holds an old binary and a file the package does not contain. The source tree
        // holds a new binary and a new library, which together become the package.
        prefix_ = dir_.path() / "prefix";
        write_file(prefix_ / "bin" / "pelso-desktop", "old program");
        write_file(prefix_ / "share" / "pelso" / "kept.txt", "kept");
        const fs::path source = dir_.path() / "source";
        write_file(source / "bin" / "pelso-desktop", "new program");
        write_file(source / "lib" / "pelso" / "libnew.so", "new library");
        package_ = dir_.path() / "pelso-0.5.0.tar.gz";
        // The archive holds bin and lib at its top level, taken relative to source, so unpacking
        // them into the prefix lands them on prefix/bin and prefix/lib. The paths are
        // single-quoted for the shell.
        const std::string command = "tar -czf '" + package_.string() + "' -C '" + source.string() + "' bin lib";
        // The system's tar builds the archive, and a nonzero exit throws so the fixture fails.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("tar");
        info_.version = "0.5.0";
        // The signature covers the archive's bytes as written. info_ sets only the version and the
        // signature.
        info_.signature = signer_.sign(read_file(package_));
    }
    fs::path prefix_, package_;
    UpdateInfo info_;
};

TEST_F(UpdaterInstall, ReplacesTheUsersOwnInstalledTree) {
    // install_target reports a prefix for a tree the test user owns and can write to.
    ASSERT_TRUE(install_target(prefix_ / "bin" / "pelso-desktop").prefix);
    install_update(settings_, info_, package_, prefix_ / "bin" / "pelso-desktop");
    EXPECT_EQ(read_file(prefix_ / "bin" / "pelso-desktop"), "new program");
    EXPECT_EQ(read_file(prefix_ / "lib" / "pelso" / "libnew.so"), "new library");
    // A file that is not in the package survives, so the install replaces and adds files rather
    // than wiping the prefix.
    EXPECT_EQ(read_file(prefix_ / "share" / "pelso" / "kept.txt"), "kept");
    // Nothing named .pelso-update is left in the prefix after a successful install.
    EXPECT_FALSE(fs::exists(prefix_ / ".pelso-update"));
}

TEST_F(UpdaterInstall, APackageChangedAfterItsCheckIsNotInstalled) {
    // Bytes appended after signing must make install_update verify again and refuse, leaving the
    // old program in place.
    std::ofstream(package_, std::ios::binary | std::ios::app) << "appended";
    try {
        install_update(settings_, info_, package_, prefix_ / "bin" / "pelso-desktop");
        ADD_FAILURE() << "a changed package was installed";
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("does not match its signature"));
    }
    EXPECT_EQ(read_file(prefix_ / "bin" / "pelso-desktop"), "old program");
}

TEST_F(UpdaterInstall, ATreeThatIsNotTheUsersOwnIsLeftAndThePackageNamed) {
    // Someone else's tree (here: owned by "nobody"), and a program not run from an installed tree.
    const fs::path exe = prefix_ / "bin" / "pelso-desktop";
    // As root, the tree is handed to uid and gid 65534. Otherwise the owner loses write permission
    // on the prefix. Either way the tree is not one the running user can replace.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(prefix_.c_str(), 65534, 65534), 0);
    } else {
        fs::permissions(prefix_, fs::perms::owner_write, fs::perm_options::remove);
    }
    // The second path sits under a build directory with no installed tree around it.
    for (const auto& executable : {exe, dir_.path() / "build" / "pelso-desktop"}) {
        EXPECT_FALSE(install_target(executable).prefix);
        try {
            install_update(settings_, info_, package_, executable);
            ADD_FAILURE() << "installed into " << executable;
        } catch (const Error& e) {
            // A refusal must be of kind refused and must name where the verified package lies, so
            // the user can install it by hand.
            EXPECT_THAT(e.message(), HasSubstr("The verified update is saved at " + package_.string()));
            EXPECT_EQ(e.kind(), ErrorKind::refused);
        }
    }
    EXPECT_EQ(read_file(exe), "old program");
    // Owner permissions are restored so the temporary tree can be removed after the test.
    fs::permissions(prefix_, fs::perms::owner_all, fs::perm_options::add);
}

TEST(UpdaterKeys, TheConfiguredFormsOfKeysAndSignaturesAreRead) {
    TestSigner signer;
    // Both the base64-wrapped key and its decoded text must yield the same key and the signer's
    // key id.
    auto from_base64 = parse_public_key(signer.public_key());
    auto text = base64_decode(signer.public_key());
    ASSERT_TRUE(text);
    auto from_text = parse_public_key(std::string(text->begin(), text->end()));
    EXPECT_EQ(from_base64.key, from_text.key);
    EXPECT_EQ(std::string(from_base64.key_id.begin(), from_base64.key_id.end()), signer.key_id);
    // Three malformed inputs, the empty string among them, must each throw Error.
    for (const char* bad : {"", "untrusted comment: x\nAAAA", "bm90IGEga2V5"})
        EXPECT_THROW(parse_public_key(bad), Error) << bad;
}

}  // namespace
}  // namespace pelso::desktop::updater
