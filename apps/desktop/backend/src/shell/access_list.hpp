#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop {

// Which shell operations ("plugin:<plug-in>|<command>") a page may invoke, by window label. Every
// admitted window gets the same grants, for the application's own pages only; the program's own
// commands are open to every local page and closed to every remote one.
class AccessList {
public:
    static AccessList application();

    // Nothing when allowed; otherwise the refusal text.
    std::optional<std::string> check(std::string_view command, std::string_view window_label, bool local_page) const;
    bool window_admitted(std::string_view label) const;
    const std::vector<std::string>& allowed_commands() const { return allowed_; }
    const std::vector<std::string>& window_patterns() const { return window_patterns_; }
    // The opener scope: URL globs that open_url accepts.
    bool opener_allows(std::string_view url) const;

private:
    std::vector<std::string> allowed_;
    std::vector<std::string> window_patterns_;
    std::vector<std::string> opener_scope_;
};

// Whole-text glob match, case-sensitive; "*" matches any run, the empty run included.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pelso::desktop
