#include "shell/access_list.hpp"

#include <algorithm>
#include <initializer_list>

namespace pelso::desktop {

namespace {

using Grants = std::set<std::string, std::less<>>;

void add(Grants& out, std::initializer_list<std::string_view> names) {
    for (auto n : names) out.emplace(n);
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
    using enum WindowRole;
    AccessList list;
    list.window_patterns_ = {{"account", account}, {"compose-*", compose}, {"main", mailbox},
                             {"reader-*", reader}, {"settings", settings}};
    list.opener_scope_ = {"mailto:*", "tel:*", "http://*", "https://*"};
    auto& g = list.grants_;
    for (auto role : {mailbox, reader, compose, settings, account}) {
        // Every page sends events to named windows, shows messages, and carries a drag region.
        add(g[role], {"plugin:event|emit_to", "plugin:dialog|message", "plugin:window|start_dragging",
                      "plugin:window|internal_toggle_maximize"});
    }
    for (auto role : {mailbox, reader, compose, settings}) add(g[role], {"plugin:event|listen", "plugin:event|unlisten"});
    for (auto role : {mailbox, reader, settings}) add(g[role], {"plugin:webview|create_webview_window"});
    for (auto role : {mailbox, settings})
        add(g[role], {"plugin:window|get_all_windows", "plugin:window|show", "plugin:window|set_focus",
                      "plugin:app|version", "plugin:notification|is_permission_granted",
                      "plugin:notification|request_permission", "plugin:notification|notify",
                      // The usage report and its preview.
                      "plugin:os|version", "plugin:os|arch", "plugin:os|os_type"});
    for (auto role : {reader, compose, settings, account}) add(g[role], {"plugin:window|close"});
    add(g[mailbox], {"plugin:window|is_focused", "plugin:notification|register_listener", "plugin:updater|check",
                     "plugin:updater|download", "plugin:updater|install", "plugin:resources|close",
                     "plugin:process|restart"});
    add(g[settings], {"plugin:autostart|is_enabled", "plugin:autostart|enable", "plugin:autostart|disable"});
    // Links opened through the opener's interception exist only in the compose editor.
    add(g[compose], {"plugin:opener|open_url"});

    // The program's own commands. The conversation view (message cards, translation) serves the
    // mailbox window's reading pane and the reader window alike.
    for (auto role : {mailbox, reader})
        add(g[role], {"accounts", "show_email_address_context_menu", "message_content", "set_message_read",
                      "set_message_starred", "apply_mailbox_action", "trash_messages_from_sender",
                      "unsubscribe_message", "save_attachment", "save_all_attachments", "export_message",
                      "open_external_url", "translation_models", "translation_model_files",
                      "translation_detect_language", "translation_install_model", "translation_cancel_install"});
    // The mailbox window reads the sync states (and the messages syncs left out) once at load; events
    // carry every change after that. It also takes the sends of an earlier run whose delivery is unknown.
    add(g[mailbox], {"show_account_context_menu", "sync_account", "start_realtime_sync", "mail_rebuild_status",
                     "realtime_sync_status", "take_uncertain_sends",
                     "set_message_category", "search", "search_smart_inbox", "search_remote",
                     "starred_conversation_count", "classify_pending", "send_desktop_notification",
                     "record_notification_delivered", "configure_tray", "terminal_command_status",
                     "install_terminal_command", "remove_terminal_command"});
    add(g[reader], {"conversation_for_target"});
    add(g[compose], {"accounts", "send_message", "forward_attachments", "read_dropped_files"});
    // Settings names each account's provider from the presets.
    add(g[settings], {"accounts", "provider_presets", "update_account", "remove_account", "sync_account",
                      "realtime_sync_status", "mail_rebuild_status", "translation_models",
                      "translation_remove_model", "open_external_url"});
    add(g[account], {"provider_presets", "add_account", "open_external_url"});

    // Events between windows, by sender: the hand-over to a reused window (reader target, Settings account
    // selection) and the announcements each screen makes. "menu-action", "notification-action", the
    // dropped-file receipts and every event of the back end come only from the back end.
    auto& r = list.relays_;
    r[mailbox] = {{"select-account", "settings"},
                  {"reader-target", "reader-*"},
                  {"analytics-consent-changed", "main"},
                  {"analytics-consent-changed", "settings"}};
    r[reader] = {{"reader-window-mutated", "main"}, {"reader-window-failed", "main"}};
    r[compose] = {{"outbox-changed", "main"}, {"compose-sent", "main"}};
    r[settings] = {{"account-updated", "main"},
                   {"notification-settings-changed", "main"},
                   {"analytics-consent-changed", "main"},
                   {"analytics-consent-changed", "settings"}};
    r[account] = {{"account-connected", "main"}, {"account-connected", "settings"}};

    // reconcile_realtime_sync, hydrate_message, message_attachments and the AI commands are the back
    // end's own: no page calls them, so none may (the AI commands run a program the caller names).
    return list;
}

std::optional<WindowRole> AccessList::role_of(std::string_view label) const {
    for (const auto& [pattern, role] : window_patterns_)
        if (glob_match(pattern, label)) return role;
    return std::nullopt;
}

std::optional<std::string> AccessList::check(std::string_view command, std::string_view window_label,
                                             bool local_page) const {
    auto refusal = [&] { return "Command " + std::string(command) + " not allowed by ACL"; };
    if (!local_page) return refusal();
    auto role = role_of(window_label);
    if (!role || !grants_.at(*role).contains(command)) return refusal();
    return std::nullopt;
}

std::optional<std::string> AccessList::check_relay(std::string_view sender_label, std::string_view event,
                                                  std::string_view target) const {
    const auto role = role_of(sender_label);
    if (role) {
        const auto it = relays_.find(*role);
        if (it != relays_.end())
            for (const auto& [name, pattern] : it->second)
                if (name == event && glob_match(pattern, target)) return std::nullopt;
    }
    return "Event " + std::string(event) + " to " + std::string(target) + " not allowed by ACL";
}

std::optional<std::string> AccessList::check_close(std::string_view caller, std::string_view target) const {
    if (target == caller && window_admitted(caller)) return std::nullopt;
    return "Command plugin:window|close on " + std::string(target) + " not allowed by ACL";
}

bool AccessList::opener_allows(std::string_view url) const {
    return std::any_of(opener_scope_.begin(), opener_scope_.end(),
                       [&](const std::string& p) { return glob_match(p, url); });
}

}  // namespace pelso::desktop
