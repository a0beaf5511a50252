#include "app.hpp"
#include "output.hpp"

#include "account_commands.hpp"
#include "action_commands.hpp"
#include "ai_commands.hpp"
#include "classify_commands.hpp"
#include "search_commands.hpp"
#include "send_commands.hpp"
#include "show_commands.hpp"
#include "sync_commands.hpp"

#include "connection_settings.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/tls.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelso::cli {

namespace fs = std::filesystem;

namespace {

// Every line made terminal-safe (a server's refusal text is a stranger's); the lines after the first of a
// multi-line cause indented by `width`.
std::string indent_continuation(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        out += terminal_safe(std::string_view(text).substr(start, end == std::string::npos ? text.npos : end - start));
        if (end == std::string::npos) break;
        out += '\n';
        out.append(width, ' ');
        start = end + 1;
    }
    return out;
}

std::optional<std::string> home_from_password_database() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<fs::path> application_data_dir(const char* xdg_data_home, const char* home) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules ask.
    if (xdg_data_home && *xdg_data_home && fs::path(xdg_data_home).is_absolute())
        return fs::path(xdg_data_home) / kApplicationId;
    if (home && *home) return fs::path(home) / ".local" / "share" / kApplicationId;
    return std::nullopt;
}

fs::path default_data_dir() {
    const char* home = std::getenv("HOME");
    std::optional<std::string> fallback;
    if (!home || !*home) {
        fallback = home_from_password_database();
        if (fallback) home = fallback->c_str();
    }
    auto dir = application_data_dir(std::getenv("XDG_DATA_HOME"), home);
    if (!dir) throw Error("platform has no application data directory");
    return *dir;
}

fs::path resolve_data_dir(const Cli& cli) { return cli.data_dir ? *cli.data_dir : default_data_dir(); }

std::string error_report(const Error& error) {
    const auto& chain = error.chain();
    std::string report = "Error: " + indent_continuation(chain.front(), 0);
    if (chain.size() > 1) {
        report += "\n\nCaused by:";
        if (chain.size() == 2) {
            report += "\n    " + indent_continuation(chain[1], 4);
        } else {
            for (std::size_t i = 1; i < chain.size(); ++i)
                report += fmt::format("\n{:>5}: ", i - 1) + indent_continuation(chain[i], 7);
        }
    }
    report += '\n';
    return report;
}

asio::awaitable<void> dispatch(Store store, Command command, bool json) {
    if (auto* sync_command = std::get_if<command::Sync>(&command)) {
        co_await sync(std::move(store), std::move(sync_command->args), json);
        co_return;
    }
    if (auto* classify_command = std::get_if<command::Classify>(&command)) {
        co_await classify(std::move(store), std::move(classify_command->args), json);
        co_return;
    }
    if (auto* search_command = std::get_if<command::Search>(&command)) {
        co_await search(std::move(store), std::move(search_command->args), json);
        co_return;
    }
    if (auto* show_command = std::get_if<command::Show>(&command)) {
        co_await show(std::move(store), std::move(show_command->args), json);
        co_return;
    }
    if (auto* attachment = std::get_if<command::Attachment>(&command)) {
        if (auto* list = std::get_if<AttachmentList>(&attachment->command))
            co_await attachment_list(std::move(store), std::move(list->args), json);
        else
            co_await attachment_download(std::move(store), std::move(std::get<AttachmentDownload>(attachment->command).args),
                                         json);
        co_return;
    }
    if (auto* send_command = std::get_if<command::Send>(&command)) {
        co_await send(std::move(store), std::move(send_command->args), json);
        co_return;
    }
    if (auto* c = std::get_if<command::Archive>(&command)) {
        co_await archive(std::move(store), std::move(c->args), json);
        co_return;
    }
    if (auto* c = std::get_if<command::Spam>(&command)) {
        co_await spam(std::move(store), std::move(c->args), json);
        co_return;
    }
    if (auto* c = std::get_if<command::Trash>(&command)) {
        co_await trash(std::move(store), std::move(c->args), json);
        co_return;
    }
    if (auto* c = std::get_if<command::Delete>(&command)) {
        co_await delete_messages(std::move(store), std::move(c->args), json);
        co_return;
    }
    if (auto* ai_command = std::get_if<command::Ai>(&command)) {
        co_await ai(std::move(store), std::move(ai_command->command), json);
        co_return;
    }
    std::visit(
        [&](auto& member) {
            using T = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<T, command::Account>) {
                account_list(store, json);
            } else if constexpr (std::is_same_v<T, command::Sync> || std::is_same_v<T, command::Search> ||
                                 std::is_same_v<T, command::Show> || std::is_same_v<T, command::Attachment> ||
                                 std::is_same_v<T, command::Send> || std::is_same_v<T, command::Classify> ||
                                 std::is_same_v<T, command::Archive> || std::is_same_v<T, command::Spam> ||
                                 std::is_same_v<T, command::Trash> || std::is_same_v<T, command::Delete> ||
                                 std::is_same_v<T, command::Ai>) {
                // Dispatched above: they await the network or the store.
            } else {
                static_assert(sizeof(T) == 0, "every subcommand is dispatched");
            }
        },
        command);
}

Store open_store(const Cli& cli) { return Store::open(resolve_data_dir(cli) / kDatabaseFileName); }

asio::awaitable<void> run(Cli cli) {
    // Every subcommand opens the store first, so an unreachable database fails them all alike.
    auto run_open_store = [&] { return open_store(cli); };
    Store store = co_await async::run_blocking(run_open_store);
    co_await dispatch(std::move(store), std::move(cli.command), cli.json);
}

bool reads_only_the_store(const Command& command) {
    if (std::holds_alternative<command::Account>(command)) return true;
    if (const auto* search_command = std::get_if<command::Search>(&command)) return !search_command->args.remote;
    return false;
}

void run_on_this_thread(Cli cli) {
    Store store = open_store(cli);
    if (std::holds_alternative<command::Account>(cli.command)) {
        account_list(store, cli.json);
        return;
    }
    search_local(store, std::get<command::Search>(cli.command).args, cli.json);
}

// One thread serves the command's sockets: parsing and the store run on the blocking pool, and more io
// threads only traded the socket reads between them (futex wake-ups and context switches).
constexpr std::size_t kIoThreads = 1;

int main_entry(int argc, const char* const* argv) {
    // A closed pipe on standard output then fails the write instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<async::Runtime> runtime;
    try {
        init_cli_logging();
        auto parsed = Cli::try_parse(std::vector<std::string>(argv, argv + argc));
        if (auto* exit = std::get_if<ParseExit>(&parsed)) {
            std::cout << exit->out << std::flush;
            std::cerr << exit->err << std::flush;
            return exit->status;
        }
        Cli& cli = std::get<Cli>(parsed);
        // A command that only reads the store is over in a few milliseconds: starting the runtime's threads
        // and handing the work between them cost it more than the work itself.
        if (reads_only_the_store(cli.command)) {
            run_on_this_thread(std::move(cli));
            return kExitSuccess;
        }
        // A sync connects as soon as it has read its account: the TLS library is made ready on a thread of
        // its own meanwhile (runtime, store, credentials), not afterwards on the connection's path.
        std::jthread tls_ready;
        if (std::holds_alternative<command::Sync>(cli.command)) {
            try {
                tls_ready = std::jthread([] { tls::prepare_client_context(imap_connect_options().tls); });
            } catch (const std::system_error&) {
                // Without the thread the connection does the same work itself.
            }
        }
        try {
            runtime.emplace(async::Runtime::Options{.io_threads = kIoThreads});
        } catch (...) {
            std::fputs("Failed building the Runtime\n", stderr);
            return kExitFailure;
        }
        runtime->block_on(run(std::move(cli)));
        return kExitSuccess;
    } catch (...) {
        auto report = error_report(current_exception_as_error());
        std::fflush(stdout);
        std::fwrite(report.data(), 1, report.size(), stderr);
        return kExitFailure;
    }
}

}  // namespace pelso::cli
