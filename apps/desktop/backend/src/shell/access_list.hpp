#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop {

// The five kinds of window the web application opens, told apart by label.
enum class WindowRole { mailbox, reader, compose, settings, account };

// What a page may invoke, by the role of its window: the shell operations ("plugin:<plug-in>|<command>")
// and the program's own commands that the role's screens call, and nothing else, so a page that is
// made to run foreign script can do no more than its own screens do (a compose window cannot remove
// an account). Only the application's own pages are served; a window of no role gets nothing.
class AccessList {
public:
    static AccessList application();

    // Nothing when allowed; otherwise the refusal text.
    std::optional<std::string> check(std::string_view command, std::string_view window_label, bool local_page) const;
    // The role whose label pattern admits the label, if any.
    std::optional<WindowRole> role_of(std::string_view label) const;
    bool window_admitted(std::string_view label) const { return role_of(label).has_value(); }
    // What one role is granted, shell operations and own commands together.
    const std::set<std::string, std::less<>>& grants(WindowRole role) const { return grants_.at(role); }
    // Whether a page of the window `sender_label` may send `event` to the window `target` through
    // "plugin:event|emit_to": only the events its screens send, to the windows they send them to. Nothing
    // when allowed; otherwise the refusal text. The shell's and the back end's own events are never
    // granted, so no page can pass one off as theirs.
    std::optional<std::string> check_relay(std::string_view sender_label, std::string_view event,
                                           std::string_view target) const;
    // Whether a page of the window `caller` may close the window `target` through "plugin:window|close": only
    // its own, whatever its role (the page passes its own label). Nothing when allowed; otherwise the refusal
    // text.
    std::optional<std::string> check_close(std::string_view caller, std::string_view target) const;
    // The opener scope: URL globs that open_url accepts.
    bool opener_allows(std::string_view url) const;

private:
    std::vector<std::pair<std::string, WindowRole>> window_patterns_;
    std::map<WindowRole, std::set<std::string, std::less<>>> grants_;
    // Per role: (event, target label pattern) pairs its pages may send.
    std::map<WindowRole, std::vector<std::pair<std::string, std::string>>> relays_;
    std::vector<std::string> opener_scope_;
};

// Whole-text glob match, case-sensitive; "*" matches any run, the empty run included.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pelso::desktop
