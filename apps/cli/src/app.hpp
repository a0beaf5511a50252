#pragma once

// The frame of one run of `pelso`: logger, command line, data directory, store, one command, and the
// exit status with the error report on standard error.

#include "cli.hpp"

#include <asio/awaitable.hpp>

#include "pelso/storage/store.hpp"
#include "pelso/support/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::cli {

// The application identifier: also the name of the data directory both programs share.
inline constexpr std::string_view kApplicationId = "dev.pelso.mail";
inline constexpr std::string_view kDatabaseFileName = "pelso.db";

// $XDG_DATA_HOME/<id> when that variable holds an absolute path, else <home>/.local/share/<id>;
// none without a home directory. Null pointers stand for unset variables.
std::optional<std::filesystem::path> application_data_dir(const char* xdg_data_home, const char* home);
// The same for this process, falling back to the password database for the home directory; fails
// with "platform has no application data directory".
std::filesystem::path default_data_dir();
// `--data-dir` (or PELSO_DATA_DIR, already folded in by the parser), else the default.
std::filesystem::path resolve_data_dir(const Cli& cli);

// "Error: " and the outermost message; then, when there are causes, a blank line, "Caused by:" and the
// causes (indented by four, or numbered from 0 when there are two or more). Ends with a newline.
std::string error_report(const Error& error);

// Runs the one subcommand of the run on the open store.
asio::awaitable<void> dispatch(Store store, Command command, bool json);
// The store of the run's data directory, opened (and brought up to date).
Store open_store(const Cli& cli);
// Everything after parsing: data directory, store, command.
asio::awaitable<void> run(Cli cli);
// Whether the command only reads the store (`account list`, a search without --remote): it then runs
// on the calling thread, without the runtime.
bool reads_only_the_store(const Command& command);
// Runs such a command on the calling thread: data directory, store, command.
void run_on_this_thread(Cli cli);
// Process entry: logger, command line, then the command, on the calling thread when it only reads the
// store, else on a runtime with one io thread. Usage errors, help and version print the parser's texts
// and return its status before the store is opened; a failure prints the error report and returns 1.
int main_entry(int argc, const char* const* argv);

}  // namespace pelso::cli
