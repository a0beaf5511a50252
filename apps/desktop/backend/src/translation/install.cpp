/*
 * Installs a translation model by streaming each of its files into a fresh staging folder,
 * checking every file against the catalogue's byte count and SHA-256 digest, then renaming the
 * folder into place as the model directory. install_model builds one HTTP client from
 * DownloadSettings and hands each artifact to download_file, which writes through StagingFile and
 * reports progress through a Tally shared across all files. install_registered wraps an install in
 * an entry of AppState's install map keyed by source and holding a cancel flag; cancel_install and
 * cancel_all_installs set that flag, and the entry is erased when the install ends. remove_model
 * deletes an installed model folder.
 */
#include "translation/install.hpp"

#include "state/app_state.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/http.hpp"
#include "pelso/support/sha256.hpp"
#include "pelso/support/url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelso::desktop::translation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCancelled = "Language pack download cancelled.";
constexpr std::string_view kIntegrity = "The language pack failed its integrity check.";

// Every error built here defaults to ErrorKind::io; callers pass another kind where the cause is
// refusal or bad input.
Error failure(std::string_view prefix, const std::string& detail, ErrorKind kind = ErrorKind::io) {
    return Error(std::string(prefix) + detail, kind);
}
std::string system_text(int error) { return std::strerror(error); }
std::string system_text(const std::error_code& ec) { return ec.message(); }

Error cancelled() { return Error(std::string(kCancelled), ErrorKind::cancelled); }
Error integrity() { return Error(std::string(kIntegrity), ErrorKind::conflict); }

// A null flag reads as not cancelled, so callers without a flag never cancel. Relaxed ordering is
// enough because the flag only signals and guards no other data.
bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// One staging file being written: plain POSIX calls, so every failure has its system text.
class StagingFile {
public:
    // The constructor throws when open fails, so a constructed object always holds an open
    // descriptor; the mode is still reduced by the process umask.
    explicit StagingFile(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw failure("Could not save the language pack: ", system_text(errno));
    }
    ~StagingFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            // A signal interrupting the call is retried rather than treated as a failure.
            if (n < 0 && errno == EINTR) continue;
            // A write the system accepts with nothing written would loop for ever.
            if (n <= 0) throw failure("Could not save the language pack: ", n == 0 ? "no bytes were written" : system_text(errno));
            // Short writes are normal for write(2); the loop continues with the bytes not yet
            // written.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish() {
        // fd_ is cleared before the calls so the destructor never closes this descriptor again;
        // fsync runs first so the data is on disk before the folder is renamed into place.
        const int fd = std::exchange(fd_, -1);
        if (::fsync(fd) != 0 || ::close(fd) != 0)
            throw failure("Could not finish saving the language pack: ", system_text(errno));
    }

private:
    int fd_ = -1;
};

// What the install has received so far, and what progress last reported.
struct Tally {
    InstallProgress now;
    std::uint64_t reported = 0;  // nothing is reported before the first byte

    void report(const ProgressFn& progress) {
        // Ticks that bring no new bytes report nothing, so a stalled download does not repeat the
        // same progress.
        if (reported == now.downloaded_bytes) return;
        reported = now.downloaded_bytes;
        if (progress) progress(now);
    }
};

// Downloads one file into `target`, checking it against the catalogue; returns its digest.
std::string download_file(const http::Client& client, const Artifact& artifact, const fs::path& target,
                          const CancelFlag& cancel, const DownloadSettings& settings, Tally& tally,
                          const ProgressFn& progress) {
    if (is_set(cancel)) throw cancelled();
    auto url = parse_absolute_url(artifact.url);
    // The address is checked before any connection: scheme and host must equal the settings
    // exactly, or the download is refused.
    if (!url) throw failure("Invalid model URL: ", "the address could not be read", ErrorKind::invalid_input);
    if (url->scheme != settings.allowed_scheme || !url->host || *url->host != settings.trusted_host)
        throw Error("The translation model source is not trusted.", ErrorKind::refused);

    // The file is made only once the response status is accepted, so a refused response leaves
    // nothing in the staging folder.
    std::optional<StagingFile> file;
    Sha256 digest;
    std::uint64_t received = 0;
    bool head = false;
    // Set when the transfer ends because of this install's own checks (cancel, status, size, saving):
    // those failures pass through as they are, while the transfer's own get the download's wording.
    bool ours = false;
    // Marks any exception from the step as this install's own before passing it on, which the
    // catch around get_stream relies on.
    auto own = [&ours](auto&& step) {
        try {
            step();
        } catch (...) {
            ours = true;
            throw;
        }
    };
    auto receive = [&](std::string_view bytes) {
        if (is_set(cancel)) throw cancelled();
        // Nothing past one byte more than the catalogue size is read: such a file is refused anyway.
        const std::uint64_t room = artifact.bytes + 1 - received;
        const bool over = bytes.size() > room;
        if (over) bytes = bytes.substr(0, static_cast<std::size_t>(room));
        file->write(bytes);
        digest.add(bytes);
        received += bytes.size();
        tally.now.downloaded_bytes += bytes.size();
        if (over || received > artifact.bytes) {
            // Progress is reported before the throw so the bytes already counted are shown.
            tally.report(progress);
            throw integrity();
        }
    };
    http::StreamCallbacks callbacks;
    callbacks.tick = settings.tick;
    callbacks.on_head = [&](int status) {
        head = true;
        own([&] {
            if (status >= 400)
                throw failure("The language pack download failed: ",
                              http::status_error(status, url->serialized).message(), ErrorKind::refused);
            file.emplace(target);
        });
    };
    callbacks.on_body = [&](std::string_view bytes) { own([&] { receive(bytes); }); };
    callbacks.on_tick = [&] {
        own([&] {
            if (is_set(cancel)) throw cancelled();
            tally.report(progress);
        });
    };
    // Errors from the transfer itself are reworded by stage: no response head means the connection
    // failed, a timeout saying no data arrived becomes a stall, and anything later is an
    // interruption.
    try {
        client.get_stream(artifact.url, callbacks);
    } catch (const Error& e) {
        if (ours) throw;
        if (!head) throw failure("Could not download the language pack: ", e.full_message());
        if (e.is(ErrorKind::timeout) && e.full_message().find("no data received") != std::string::npos)
            throw Error("The language pack download stalled without receiving data.", ErrorKind::timeout);
        throw failure("The language pack download was interrupted: ", e.full_message());
    }
    tally.report(progress);
    if (!file) file.emplace(target);  // an empty body: the head callback made it unless refused
    file->finish();
    std::string sha = digest.hex();
    // Both size and digest must match; the digest is compared as text, so the catalogue's hex must
    // be written the way digest.hex() writes it.
    if (received != artifact.bytes || sha != artifact.sha256) throw integrity();
    return sha;
}

}  // namespace

// All other settings keep their defaults; only the host and extra root certificates come from the
// application.
DownloadSettings application_download_settings() {
    DownloadSettings settings;
    settings.trusted_host = trusted_host();
    settings.trusted_roots_pem = test_trusted_roots();
    return settings;
}

// Keys are camelCase as the JSON consumer reads them.
json::Json to_json(const InstallProgress& p) {
    json::Json out = json::Json::object();
    out["source"] = p.source;
    out["downloadedBytes"] = p.downloaded_bytes;
    out["totalBytes"] = p.total_bytes;
    out["fileIndex"] = p.file_index;
    out["fileCount"] = p.file_count;
    return out;
}

TranslationModelFiles install_model(const fs::path& base, const ModelManifest& model, const ProgressFn& progress,
                                    const CancelFlag& cancel, const DownloadSettings& settings) {
    // An already verified model is returned as it is, with no network access.
    if (verified(base, model)) return artifact_paths(base, model);

    std::error_code ec;
    fs::create_directories(models_root(base), ec);
    if (ec) throw failure("Could not create the translation model directory: ", system_text(ec));
    const fs::path staging = staging_dir(base, model.source);
    // Left by a process that ended during an install.
    if (fs::exists(fs::symlink_status(staging, ec))) {
        fs::remove_all(staging, ec);
        if (ec) throw failure("Could not clear an incomplete model download: ", system_text(ec));
    }
    // create_directory returns false when the path already exists, which gives the EEXIST text if
    // no error code was set.
    if (!fs::create_directory(staging, ec) || ec)
        throw failure("Could not prepare the model download: ", ec ? system_text(ec) : system_text(EEXIST));

    try {
        http::ClientOptions options;
        options.allowed_schemes = settings.allowed_scheme;
        options.connect_timeout = settings.connect_timeout;
        options.total_timeout = settings.request_timeout;
        options.read_timeout = settings.stall_timeout;
        options.max_redirects = settings.max_redirects;
        options.extra_trusted_roots_pem = settings.trusted_roots_pem;
        options.pinned_addresses = settings.pinned_addresses;
        // With pinned addresses the proxy is skipped, so the connection goes to the pinned address
        // itself.
        if (!settings.pinned_addresses.empty()) options.no_proxy = true;
        std::optional<http::Client> client;
        try {
            client.emplace(options);
        } catch (...) {
            throw failure("Could not initialize the model downloader: ", current_exception_as_error().full_message());
        }

        const TranslationModelFiles result = artifact_paths(base, model);
        std::vector<std::pair<Artifact, std::string>> downloads;
        // Order is model, shortlist, then vocabularies by index; with two vocabularies the files
        // are vocab-0.spm and vocab-1.spm and file_count is 4.
        downloads.emplace_back(model.files.model, "model.bin");
        downloads.emplace_back(model.files.shortlist, "shortlist.bin");
        for (std::size_t i = 0; i < model.files.vocabs.size(); ++i)
            downloads.emplace_back(model.files.vocabs[i], "vocab-" + std::to_string(i) + ".spm");

        Tally tally;
        tally.now.source = model.source;
        tally.now.total_bytes = model.download_bytes();
        tally.now.file_count = downloads.size();
        std::vector<std::pair<std::string, std::string>> digests;
        for (std::size_t i = 0; i < downloads.size(); ++i) {
            // file_index counts from 1 for display, while the totals cover all files together.
            tally.now.file_index = i + 1;
            const auto& [artifact, name] = downloads[i];
            digests.emplace_back(name, download_file(*client, artifact, staging / name, cancel, settings, tally, progress));
        }

        const fs::path target = model_dir(base, model.source);
        // An existing model folder is deleted first so the rename can take its place.
        if (fs::exists(fs::symlink_status(target, ec))) {
            fs::remove_all(target, ec);
            if (ec) throw failure("Could not replace the language pack: ", system_text(ec));
        }
        fs::rename(staging, target, ec);
        if (ec) throw failure("Could not install the language pack: ", system_text(ec));
        // Digests are recorded under the final paths, after the rename has moved the files there.
        for (const auto& [name, sha] : digests) remember_digest(target / name, sha);
        return result;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

TranslationModelFiles install_registered(AppState& state, const std::string& source, const ProgressFn& progress,
                                         const DownloadSettings& settings) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(state.translation_installs_lock);
        // A second install would share the staging folder with the first and take over its cancel flag.
        if (!state.translation_installs.emplace(source, flag).second)
            throw Error("This language pack is already being downloaded.", ErrorKind::conflict);
    }
    // The destructor erases the entry on every exit, including exceptions from model_for or
    // install_model; it refers to the caller's source string, which outlives this object.
    struct Unregister {
        AppState& state;
        const std::string& source;
        ~Unregister() {
            std::lock_guard guard(state.translation_installs_lock);
            state.translation_installs.erase(source);
        }
    } unregister{state, source};
    const ModelManifest model = model_for(source);
    return install_model(state.data_dir, model, progress, flag, settings);
}

// An unknown source, or one whose install has already finished, is ignored.
void cancel_install(AppState& state, const std::string& source) {
    std::lock_guard guard(state.translation_installs_lock);
    if (auto it = state.translation_installs.find(source); it != state.translation_installs.end())
        it->second->store(true, std::memory_order_relaxed);
}

void cancel_all_installs(AppState& state) {
    std::lock_guard guard(state.translation_installs_lock);
    for (auto& [source, flag] : state.translation_installs) flag->store(true, std::memory_order_relaxed);
}

void remove_model(const fs::path& base, const std::string& source) {
    const ModelManifest model = model_for(source);
    const fs::path dir = model_dir(base, model.source);
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    // A missing folder or a status error counts as nothing to remove and returns quietly.
    if (ec || !fs::exists(status)) return;
    fs::remove_all(dir, ec);
    if (ec) throw failure("Could not remove the language pack: ", system_text(ec));
}

}  // namespace pelso::desktop::translation
