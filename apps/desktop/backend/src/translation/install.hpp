#pragma once

// Downloading a language pack into a staging folder, checking every file's size and digest while it
// arrives, and moving the finished pack into place; cancelling a download; removing a pack.

#include "translation/catalogue.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace pelso::desktop {
struct AppState;
}

namespace pelso::desktop::translation {

struct DownloadSettings {
    std::string allowed_scheme = "https";
    // The only host a catalogue address may name (redirects are followed, over https only).
    std::string trusted_host;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds request_timeout{1'800'000};
    // The longest wait for the next piece of a file.
    std::chrono::milliseconds stall_timeout{30'000};
    long max_redirects = 3;
    // How often a download looks at its cancel flag and reports progress while it runs.
    std::chrono::milliseconds tick{100};
    // Certificates to trust instead of the system's roots (the test build's local servers).
    std::optional<std::string> trusted_roots_pem;
    // Test seam: fixed addresses for host names ("host:port:addr"), to stand for a machine whose network
    // does not reach the catalogue's host. Never set by the program.
    std::vector<std::string> pinned_addresses;
};

// The settings of the program: the catalogue's host and the system's roots (the test build's own).
DownloadSettings application_download_settings();

struct InstallProgress {
    std::string source;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::size_t file_index = 0;  // 1-based
    std::size_t file_count = 0;
};
json::Json to_json(const InstallProgress& progress);

using ProgressFn = std::function<void(const InstallProgress&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Installs one pack (blocking: run it on the blocking pool). An installed, intact pack is returned at
// once. Progress goes out on the settings' tick while bytes arrive, and once more when a file is
// complete. A failure or cancellation leaves the earlier pack (or none) in place and no staging folder.
TranslationModelFiles install_model(const std::filesystem::path& base, const ModelManifest& model,
                                    const ProgressFn& progress, const CancelFlag& cancel,
                                    const DownloadSettings& settings);

// The install command: one install per pack at a time (a second one is refused while the first runs,
// which stays cancellable), registered in the state's cancel list while it runs.
TranslationModelFiles install_registered(AppState& state, const std::string& source, const ProgressFn& progress,
                                         const DownloadSettings& settings);
// Asks a running install of `source` to stop; nothing when none runs.
void cancel_install(AppState& state, const std::string& source);
// Stops every running install (the application is quitting: the blocking pool waits for its tasks).
void cancel_all_installs(AppState& state);
// Deletes the installed pack of `source`; nothing when it is not on disk.
void remove_model(const std::filesystem::path& base, const std::string& source);

}  // namespace pelso::desktop::translation
