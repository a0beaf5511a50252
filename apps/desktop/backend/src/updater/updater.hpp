#pragma once

// The updater: the manifest fetched over HTTPS from the configured endpoint, the version it names
// compared with the running one, the package streamed to disk within a size cap and checked against
// the configured public key, and the verified package put in place of the installed tree when that
// tree is the user's own. Every call blocks: run them on the blocking pool.
//
// A package is a gzip-compressed tar archive of an installed tree, its paths relative to the prefix
// (bin/pelso-desktop, bin/pelso, lib/pelso/..., share/pelso/...), signed with minisign.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop::updater {

// A semantic version: major.minor.patch, an optional pre-release after "-" and build data after "+"
// (ignored in comparisons). A leading "v" is accepted.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
std::optional<Version> parse_version(std::string_view text);

struct UpdaterSettings {
    // The HTTPS address of the manifest.
    std::string endpoint;
    // The minisign public key (base64 of its two lines).
    std::string public_key;
    std::string current_version;
    // The manifest's platform entry for this system: "linux-x86_64", "linux-aarch64", ...
    std::string platform;
    // Where packages are written while they download and once verified.
    std::filesystem::path download_dir;
    std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
    // Test builds only: the certificates that replace the system's web roots.
    std::optional<std::string> trust_anchors_pem;
};

// An update the manifest offers: newer than the running version.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

// The platform name of the running system ("linux-" and the machine: x86_64, aarch64, ...).
std::string current_platform();

// Fetches the manifest; nothing when its version is not newer than the running one. Throws Error on a
// failed request, an unsuccessful status or a manifest that cannot be read.
std::optional<UpdateInfo> check_for_update(const UpdaterSettings& settings, std::chrono::milliseconds timeout);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> progress;
    std::function<void()> finished;
};

// Streams the package to disk and checks its signature; answers the verified package's path. On any
// failure (request, status, size cap, time limit, `cancel` set, signature) nothing is left on disk and
// Error is thrown. `finished` is reported only for a verified package.
std::filesystem::path download_update(const UpdaterSettings& settings, const UpdateInfo& update,
                                      const DownloadEvents& events, std::chrono::milliseconds timeout,
                                      const std::atomic<bool>* cancel = nullptr);

// Checks the package file against the update's signature again; throws Error(refused) when it fails.
void verify_package(const UpdaterSettings& settings, const UpdateInfo& update, const std::filesystem::path& package);

// The prefix of the installed tree that `executable` (<prefix>/bin/<name>) belongs to, when that tree
// is the running user's own to replace; otherwise the reason it is not.
struct InstallTarget {
    std::optional<std::filesystem::path> prefix;
    std::string reason;
};
InstallTarget install_target(const std::filesystem::path& executable);

// Verifies the package once more and unpacks it over the installed tree of `executable`. When that
// tree is not the user's own, throws Error(refused) naming where the verified package lies.
void install_update(const UpdaterSettings& settings, const UpdateInfo& update, const std::filesystem::path& package,
                    const std::filesystem::path& executable);

}  // namespace pelso::desktop::updater
