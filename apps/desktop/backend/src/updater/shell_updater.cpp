/*
 * Answers the page's os and updater commands on Linux. A check stores each found update in a
 * process-wide table under a fresh resource id, which the page passes back to download, install or
 * close it. Download and install run on the blocking pool through answer_in_background and reply
 * on the main thread. Download marks its entry as downloading while the lock is released and
 * records the verified package path only on success. Install accepts only an entry with a recorded
 * package, so the order is check, download, install.
 */
#include "updater/shell_updater.hpp"
#include "shell/desktop_entry.hpp"

#include "commands/registry.hpp"
#include "shell/context.hpp"
#include "state/connection_settings.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/error.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace pelso::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The updates a check found, by resource id, with the verified package once it is downloaded.
struct HeldUpdate {
    updater::UpdateInfo info;
    // Set only after download_update returns and cleared when a new download starts, so a failed
    // retry leaves nothing to install.
    std::optional<fs::path> package;
    // Keeps two downloads of the same entry from running at once; it is reset on both success and
    // failure.
    bool downloading = false;
};

struct HeldUpdates {
    std::mutex mutex;
    std::map<std::uint64_t, HeldUpdate> updates;
    // Ids start at 1 and are not reused within a run, so a closed id never names a later update.
    std::uint64_t next_id = 1;
};

// Built on first use as a function-local static; every access below holds its mutex.
HeldUpdates& held() {
    static HeldUpdates table;
    return table;
}

std::uint64_t rid_arg(const json::Json& args) {
    // `rid` must be an unsigned JSON integer, so a negative or fractional value is refused.
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned())
        throw Error("missing or invalid argument `rid`", ErrorKind::invalid_input);
    return args["rid"].get<std::uint64_t>();
}

std::chrono::milliseconds timeout_arg(const json::Json& args, std::chrono::milliseconds fallback) {
    // A missing, non-numeric or non-positive timeout falls back to the default. A fractional value
    // is truncated, so 1500.9 becomes 1500 ms.
    if (args.is_object() && args.contains("timeout") && args["timeout"].is_number() && args["timeout"].get<double>() > 0)
        return std::chrono::milliseconds(static_cast<std::int64_t>(args["timeout"].get<double>()));
    return fallback;
}

// Runs `work` on the blocking pool and answers the page on the main thread.
void answer_in_background(Shell& shell, Resolver resolve, std::function<json::Json()> work) {
    asio::co_spawn(
        shell.runtime().executor(),
        [resolve = std::move(resolve), work = std::move(work)]() mutable -> asio::awaitable<void> {
            bool ok = true;
            json::Json value;
            // Any exception from `work` becomes a failed answer carrying its error text instead of
            // escaping the detached coroutine.
            try {
                value = co_await async::run_blocking([&] { return work(); });
            } catch (const std::exception& e) {
                ok = false;
                value = json::Json(error_text(e));
            }
            // The resolver is only ever called on the main thread.
            Shell::run_on_main([resolve = std::move(resolve), ok, value = std::move(value)]() mutable {
                resolve(ok, std::move(value));
            });
        },
        asio::detached);
}

std::string os_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        // Takes what follows the 11 characters of `VERSION_ID=` and strips one pair of enclosing
        // quotes, so VERSION_ID="22.04" gives 22.04. With no usable line, the kernel release from
        // uname is used instead.
        std::string v = line.substr(11);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (!v.empty()) return v;
    }
    struct utsname u {};
    if (::uname(&u) == 0) return u.release;
    return "unknown";
}

std::string os_arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

}  // namespace

updater::UpdaterSettings current_updater_settings() {
    const auto& config = desktop_configuration();
    updater::UpdaterSettings s;
    s.endpoint = config.updater_endpoint;
    s.public_key = config.updater_public_key;
    s.current_version = config.version;
    s.platform = updater::current_platform();
    // Packages are downloaded under the user's cache directory, in a folder named after the
    // identifier.
    s.download_dir = fs::path(g_get_user_cache_dir()) / std::string(kIdentifier) / "updates";
    s.trust_anchors_pem = test_web_trust_anchors();
    return s;
}

fs::path running_executable() {
    std::error_code ec;
    return executable_from_proc_link(fs::read_symlink("/proc/self/exe", ec).string());
}

bool run_updater_operation(Shell& shell, Invocation& inv) {
    // The operation is the text after the first colon. With no colon, find returns npos and adding
    // one wraps to zero, so the whole command is compared.
    const std::string op = inv.command.substr(inv.command.find(':') + 1);
    const json::Json args = inv.args;
    if (op == "os|os_type") {
        inv.resolve(true, "linux");
        return true;
    }
    if (op == "os|version") {
        inv.resolve(true, os_version());
        return true;
    }
    if (op == "os|arch") {
        inv.resolve(true, os_arch());
        return true;
    }
    if (op == "updater|check") {
        const auto timeout = timeout_arg(args, 15'000ms);
        answer_in_background(shell, std::move(inv.resolve), [timeout]() -> json::Json {
            auto found = updater::check_for_update(current_updater_settings(), timeout);
            if (!found) return nullptr;
            auto& table = held();
            std::lock_guard lock(table.mutex);
            // The entry is inserted under the same lock that issues the id, so a later close or
            // download with this id finds it.
            const auto rid = table.next_id++;
            json::Json answer = {{"rid", rid},
                                 {"currentVersion", found->current_version},
                                 {"version", found->version},
                                 {"date", found->pub_date},
                                 {"body", found->notes}};
            table.updates.emplace(rid, HeldUpdate{std::move(*found), std::nullopt, false});
            return answer;
        });
        return true;
    }
    if (op == "resources|close") {
        const auto rid = rid_arg(args);
        auto& table = held();
        std::lock_guard lock(table.mutex);
        // Erasing an unknown id is not an error. Closing during a download means the download's
        // result is never recorded.
        table.updates.erase(rid);
        inv.resolve(true, nullptr);
        return true;
    }
    if (op == "updater|download") {
        const auto rid = rid_arg(args);
        const auto timeout = timeout_arg(args, 600'000ms);
        std::optional<std::uint64_t> channel;
        // Events are sent only when the page passed an object with an unsigned __pelsoChannel;
        // otherwise `send` does nothing.
        if (args.contains("onEvent") && args["onEvent"].is_object() && args["onEvent"].contains("__pelsoChannel") &&
            args["onEvent"]["__pelsoChannel"].is_number_unsigned())
            channel = args["onEvent"]["__pelsoChannel"].get<std::uint64_t>();
        // The window label is copied now because the invocation is not kept by the background
        // task.
        const std::string label = inv.window_label;
        answer_in_background(shell, std::move(inv.resolve), [rid, timeout, channel, label]() -> json::Json {
            updater::UpdateInfo info;
            {
                auto& table = held();
                std::lock_guard lock(table.mutex);
                auto it = table.updates.find(rid);
                if (it == table.updates.end()) throw Error("the update is no longer held", ErrorKind::not_found);
                if (it->second.downloading) throw Error("the update is already downloading", ErrorKind::conflict);
                it->second.downloading = true;
                // The previous package is forgotten before the lock is released, so install cannot
                // pick it up during a retry or after one fails.
                it->second.package.reset();
                info = it->second.info;
            }
            // Events raised on the pool are posted to the main thread, which alone sends to the
            // page's channel.
            auto send = [channel, label](json::Json message) {
                if (!channel) return;
                Shell::run_on_main([channel, label, message = std::move(message)] {
                    Shell::instance().send_to_channel(label, *channel, message);
                });
            };
            updater::DownloadEvents events;
            events.started = [&](std::optional<std::uint64_t> length) {
                send({{"event", "Started"}, {"data", {{"contentLength", length ? json::Json(*length) : json::Json(nullptr)}}}});
            };
            events.progress = [&](std::size_t chunk) { send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}); };
            events.finished = [&] { send({{"event", "Finished"}}); };
            std::optional<fs::path> package;
            try {
                package = updater::download_update(current_updater_settings(), info, events, timeout);
            } catch (...) {
                // On failure the flag is cleared so the page can retry, and the error is rethrown
                // to become the failed answer.
                auto& table = held();
                std::lock_guard lock(table.mutex);
                if (auto it = table.updates.find(rid); it != table.updates.end()) it->second.downloading = false;
                throw;
            }
            spdlog::info("update {} downloaded and verified at {}", info.version, package->string());
            auto& table = held();
            std::lock_guard lock(table.mutex);
            // The entry may have been closed in the meantime; then the verified package is only
            // logged.
            if (auto it = table.updates.find(rid); it != table.updates.end()) {
                it->second.downloading = false;
                it->second.package = package;
            }
            return nullptr;
        });
        return true;
    }
    if (op == "updater|install") {
        const auto rid = rid_arg(args);
        answer_in_background(shell, std::move(inv.resolve), [rid]() -> json::Json {
            updater::UpdateInfo info;
            fs::path package;
            {
                auto& table = held();
                std::lock_guard lock(table.mutex);
                auto it = table.updates.find(rid);
                // Only a package whose signature check passed may be installed.
                if (it == table.updates.end() || !it->second.package)
                    throw Error("the update has not been downloaded and verified", ErrorKind::invalid_input);
                // Info and path are copied out under the lock, so the install itself runs without
                // holding it.
                info = it->second.info;
                package = *it->second.package;
            }
            updater::install_update(current_updater_settings(), info, package, running_executable());
            spdlog::info("update {} installed", info.version);
            return nullptr;
        });
        return true;
    }
    // False tells the caller that the command is not an updater operation.
    return false;
}

}  // namespace pelso::desktop
