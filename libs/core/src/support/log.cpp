/*
 * Sets up the process-wide spdlog logger from the filter held in the environment variable named by
 * kLogFilterVariable. parse_log_filter reads a comma-separated list of level names, target names
 * and target=level directives. From those aimed at targets starting with pelso, it keeps only the
 * most verbose level. The command-line setup logs to stderr with a default of error, and the
 * desktop setup logs to stdout with a default of info. Both drop color when NO_COLOR is set to a
 * non-empty value.
 */
#include "pelso/support/log.hpp"

#include "pelso/support/text.hpp"
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>

namespace pelso {

namespace {

// Case-insensitive; warn and warning both give warn, and error gives spdlog's err.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    const std::string lower = text::ascii_lowercase(name);
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

bool is_target_name(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return text::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A plain prefix test, so pelso, pelso::core and pelsofoo all count.
bool applies_to_us(std::string_view target) { return target.substr(0, 5) == "pelso"; }

// Replaces the default logger, so the init that runs last decides. The pattern writes a UTC
// timestamp with microseconds, and %^ and %$ mark the level name as the part the color sink
// colors.
void install(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>("pelso", std::move(sink));
    logger->set_level(level);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(std::move(logger));
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v && *v;
}

}  // namespace

// "info, pelso=debug, other=trace" gives debug, because other is not ours. "other=trace" alone
// gives off, and a filter with no valid directive gives nullopt so that the caller's default
// applies.
std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view filter) {
    bool any_valid = false;
    std::optional<spdlog::level::level_enum> most_verbose;
    auto consider = [&](spdlog::level::level_enum level) {
        // spdlog levels rise from trace to off, so the smaller value is the more verbose one.
        if (!most_verbose || level < *most_verbose) most_verbose = level;
    };
    while (!filter.empty()) {
        auto comma = filter.find(',');
        auto directive = text::trim_ascii_whitespace(filter.substr(0, comma));
        // Advances past the directive just taken, ending the loop after the last one.
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        if (directive.empty()) continue;
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(directive)) {
                any_valid = true;
                consider(*level);
            } else if (is_target_name(directive)) {
                any_valid = true;  // a bare target enables everything for that target
                if (applies_to_us(directive)) consider(spdlog::level::trace);
            }
            continue;
        }
        auto target = text::trim_ascii_whitespace(directive.substr(0, eq));
        auto level = level_named(text::trim_ascii_whitespace(directive.substr(eq + 1)));
        if (!level || !is_target_name(target)) continue;
        any_valid = true;
        if (applies_to_us(target)) consider(*level);
    }
    if (!any_valid) return std::nullopt;
    return most_verbose.value_or(spdlog::level::off);
}

void init_cli_logging() {
    const char* filter = std::getenv(kLogFilterVariable);
    auto level = filter ? parse_log_filter(filter) : std::nullopt;
    spdlog::sink_ptr sink;
    if (no_color())
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else
        sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    install(std::move(sink), level.value_or(spdlog::level::err));
}

void init_desktop_logging() {
    const char* filter = std::getenv(kLogFilterVariable);
    auto level = filter ? parse_log_filter(filter) : std::nullopt;
    spdlog::sink_ptr sink;
    if (no_color())
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    else
        sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    install(std::move(sink), level.value_or(spdlog::level::info));
}

}  // namespace pelso
