#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>

namespace pelso {

// The log-filter environment variable of both programs.
inline constexpr const char* kLogFilterVariable = "PELSO_LOG";

// Parses a filter such as "info", "warn,pelso=debug" or "pelso::imap=trace"; directives that cannot be
// parsed are skipped. Without any valid directive the result is nullopt. The level applied is the
// most verbose among the directives that apply to Pelso's own targets.
std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view filter);

// The command-line tool's logger: standard error, filter from PELSO_LOG, errors only when it is unset
// or holds no valid directive, no colour when NO_COLOR is set to a non-empty value.
void init_cli_logging();
// The desktop's logger: standard output, default directive "info".
void init_desktop_logging();

}  // namespace pelso
