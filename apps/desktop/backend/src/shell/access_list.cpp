#include "shell/access_list.hpp"

#include <algorithm>
#include <initializer_list>

namespace pelso::desktop {

namespace {

void add(std::vector<std::string>& out, std::string_view plugin, std::initializer_list<std::string_view> commands) {
    for (auto c : commands) out.push_back("plugin:" + std::string(plugin) + "|" + std::string(c));
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

AccessList AccessList::application() {
    AccessList list;
    auto& a = list.allowed_;
    add(a, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                   "supports_multiple_windows", "version", "tauri_version"});
    add(a, "autostart", {"disable", "enable", "is_enabled"});
    add(a, "dialog", {"message", "open", "save"});
    add(a, "event", {"emit", "emit_to", "listen", "unlisten"});
    add(a, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add(a, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                    "set_text", "text"});
    add(a, "notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                            "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                            "register_action_types", "register_listener", "remove_active", "request_permission", "show"});
    add(a, "opener", {"open_url", "reveal_item_in_dir"});
    add(a, "os", {"arch", "os_type", "version"});
    add(a, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
    add(a, "process", {"restart"});
    add(a, "resources", {"close"});
    add(a, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                    "set_visible"});
    add(a, "updater", {"check", "download", "download_and_install", "install"});
    add(a, "webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                       "webview_size"});
    add(a, "window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                      "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                      "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                      "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                      "scene_identifier", "set_focus", "show", "start_dragging", "theme", "title"});
    list.window_patterns_ = {"account", "compose-*", "main", "reader-*", "settings"};
    list.opener_scope_ = {"mailto:*", "tel:*", "http://*", "https://*"};
    return list;
}

bool AccessList::window_admitted(std::string_view label) const {
    return std::any_of(window_patterns_.begin(), window_patterns_.end(),
                       [&](const std::string& p) { return glob_match(p, label); });
}

std::optional<std::string> AccessList::check(std::string_view command, std::string_view window_label,
                                             bool local_page) const {
    const std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
    if (!command.starts_with("plugin:")) {
        // The program's own commands: every local page, no remote one.
        if (local_page) return std::nullopt;
        return refusal;
    }
    if (!local_page) return refusal;
    if (std::find(allowed_.begin(), allowed_.end(), command) == allowed_.end()) return refusal;
    if (!window_admitted(window_label)) return refusal;
    return std::nullopt;
}

bool AccessList::opener_allows(std::string_view url) const {
    return std::any_of(opener_scope_.begin(), opener_scope_.end(),
                       [&](const std::string& p) { return glob_match(p, url); });
}

}  // namespace pelso::desktop
