#include "shell/menu.hpp"

#include "shell/shell.hpp"
#include "shell/tray.hpp"

#include "pelso/support/base64.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace pelso::desktop {

namespace {

struct Item {
    const char* id;  // null: separator
    const char* label;
    const char* accelerator;  // GTK accelerator syntax, or null
};

void item_activated(GtkMenuItem*, gpointer data) { handle_menu_event(static_cast<const char*>(data)); }

// Items the platform carries out itself: nothing is sent to the pages.
void native_activated(GtkMenuItem*, gpointer data) {
    auto& shell = Shell::instance();
    std::string_view what = static_cast<const char*>(data);
    auto label = shell.focused_window_label().value_or("main");
    auto* w = shell.find_window(label);
    if (what == "quit") return quit_after_stopping_watchers();
    if (!w) return;
    if (what == "close-window") return shell.request_close(label);
    if (what == "minimize") return gtk_window_iconify(w->window);
    if (what == "maximize") return gtk_window_maximize(w->window);
    if (what == "fullscreen") return gtk_window_fullscreen(w->window);
    if (what == "about") {
        gtk_show_about_dialog(w->window, "program-name", "Pelso", "version", shell.context().configuration.version.c_str(),
                              nullptr);
        return;
    }
    // Edit commands act on the focused view.
    webkit_web_view_execute_editing_command(w->view, static_cast<const char*>(data));
}

GtkWidget* submenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

void add(GtkWidget* menu, GtkAccelGroup* accel, const Item& item, bool native = false) {
    if (!item.id) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        return;
    }
    GtkWidget* w = gtk_menu_item_new_with_label(item.label);
    if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator, &key, &mods);
        gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect(w, "activate", G_CALLBACK(native ? native_activated : item_activated), const_cast<char*>(item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
}

}  // namespace

bool menu_action_targets_focused_window(std::string_view id) {
    return id == "reply" || id == "forward" || id == "archive" || id == "spam" ||
           id.starts_with("copy-email-address:") || id.starts_with("compose-email-address:");
}

std::string decode_context_menu_email_address(std::string_view encoded) {
    std::string b64(encoded);
    for (auto& c : b64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=') b64.clear();
    }
    while (!b64.empty() && b64.size() % 4 != 0) b64 += '=';
    auto bytes = b64.empty() && !encoded.empty() ? std::nullopt : base64_decode(b64);
    if (!bytes) throw Error("Invalid encoded email address", ErrorKind::invalid_input);
    std::string address(bytes->begin(), bytes->end());
    gchar* copy = g_strdup(address.c_str());
    std::string trimmed = g_strstrip(copy);
    g_free(copy);
    bool valid = !trimmed.empty() && trimmed.size() <= 320 && text::is_valid_utf8(trimmed) &&
                 std::count(trimmed.begin(), trimmed.end(), '@') == 1 && trimmed.size() == address.size();
    for (const char* p = trimmed.c_str(); valid && *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_CONTROL) valid = false;
    }
    if (!valid) throw Error("Invalid email address", ErrorKind::invalid_input);
    return trimmed;
}

void handle_menu_event(std::string_view id) {
    auto& shell = Shell::instance();
    constexpr std::string_view kCopyPrefix = "copy-email-address:";
    if (id.size() > kCopyPrefix.size() - 1 && id.starts_with(kCopyPrefix)) {
        // Carried out here: the address goes to the clipboard, never to a page.
        try {
            std::string address = decode_context_menu_email_address(id.substr(kCopyPrefix.size()));
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), address.c_str(), -1);
        } catch (const std::exception& e) {
            spdlog::warn("could not copy email address: {}", e.what());
            if (shell.focused_window_label() || shell.find_window("main"))
                shell.emit("menu-action", json::Json("copy-email-address-failed"));
        }
        return;
    }
    std::optional<std::string> target;
    if (menu_action_targets_focused_window(id)) target = shell.focused_window_label();
    if (!target && shell.find_window("main")) target = "main";
    if (!target) return;
    // Plain emission: every window's listeners hear it; the target only decides whether it is sent.
    shell.emit("menu-action", json::Json(std::string(id)));
}

// Shortcut ids and their accelerators, shared by the menu bar and the other windows.
constexpr std::pair<const char*, const char*> kShortcuts[] = {
    {"settings", "<Control>comma"},     {"new-message", "<Control>n"},      {"sync", "<Control><Shift>n"},
    {"search", "<Control>f"},           {"reply", "<Control>r"},            {"forward", "<Control><Shift>f"},
    {"archive", "<Control><Shift>a"},   {"spam", "<Control><Shift>j"},
};

const char* accelerator_of(const char* id) {
    for (const auto& [item, accel] : kShortcuts)
        if (std::string_view(item) == id) return accel;
    return nullptr;
}

void install_menu_accelerators(GtkWindow* window) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    for (const auto& [id, accelerator] : kShortcuts) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accelerator, &key, &mods);
        GClosure* closure = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                handle_menu_event(static_cast<const char*>(data));
                return TRUE;
            }),
            const_cast<char*>(id), nullptr);
        gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
    gtk_window_add_accel_group(window, accel);
    g_object_unref(accel);
}

GtkWidget* build_menu_bar(GtkWindow* window) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app = submenu(bar, "_Pelso");
    add(app, accel, {"about", "About Pelso", nullptr}, true);
    add(app, accel, {nullptr, nullptr, nullptr});
    add(app, accel, {"settings", "Settings…", accelerator_of("settings")});
    add(app, accel, {"check-for-updates", "Check for Updates…", nullptr});
    add(app, accel, {nullptr, nullptr, nullptr});
    add(app, accel, {"terminal-command", "Use Pelso from Terminal…", nullptr});
    add(app, accel, {nullptr, nullptr, nullptr});
    add(app, accel, {"quit", "Quit", "<Control>q"}, true);

    GtkWidget* file = submenu(bar, "_File");
    add(file, accel, {"new-message", "New Message", accelerator_of("new-message")});
    add(file, accel, {"add-account", "Add Account…", nullptr});
    add(file, accel, {nullptr, nullptr, nullptr});
    add(file, accel, {"close-window", "Close Window", "<Control>w"}, true);

    GtkWidget* edit = submenu(bar, "_Edit");
    add(edit, accel, {WEBKIT_EDITING_COMMAND_UNDO, "Undo", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_REDO, "Redo", nullptr}, true);
    add(edit, accel, {nullptr, nullptr, nullptr});
    add(edit, accel, {WEBKIT_EDITING_COMMAND_CUT, "Cut", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_COPY, "Copy", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_PASTE, "Paste", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_SELECT_ALL, "Select All", nullptr}, true);

    GtkWidget* mailbox = submenu(bar, "_Mailbox");
    add(mailbox, accel, {"sync", "Get New Mail", accelerator_of("sync")});
    add(mailbox, accel, {nullptr, nullptr, nullptr});
    add(mailbox, accel, {"search", "Find in Mailbox", accelerator_of("search")});

    GtkWidget* message = submenu(bar, "Mess_age");
    add(message, accel, {"reply", "Reply", accelerator_of("reply")});
    add(message, accel, {"forward", "Forward", accelerator_of("forward")});
    add(message, accel, {nullptr, nullptr, nullptr});
    add(message, accel, {"archive", "Archive", accelerator_of("archive")});
    add(message, accel, {"spam", "Mark as Junk", accelerator_of("spam")});

    GtkWidget* win = submenu(bar, "_Window");
    add(win, accel, {"minimize", "Minimize", nullptr}, true);
    add(win, accel, {"maximize", "Maximize", nullptr}, true);
    add(win, accel, {"fullscreen", "Fullscreen", nullptr}, true);

    GtkWidget* help = submenu(bar, "_Help");
    add(help, accel, {"keyboard-shortcuts", "Keyboard Shortcuts", nullptr});
    return bar;
}

}  // namespace pelso::desktop
