/*
 * Builds the GTK menu bar and routes what its items do. Items added as native are carried out in
 * place by native_activated: quit, window controls, the About dialog and WebKit editing commands
 * on the focused window's view. Every other item goes to handle_menu_event, which emits a
 * "menu-action" event carrying the item's id. Ids are string literals handed to the signal as user
 * data, so they stay valid for the whole run. build_menu_bar attaches its accelerator group to the
 * window it is given.
 */
#include "menu.hpp"

#include "shell.hpp"

#include <spdlog/spdlog.h>

namespace pelso::desktop {

namespace {

// One menu entry; `id` is also the signal payload, so it must outlive the widget (the literals
// below do).
struct Item {
    const char* id;  // null: separator
    const char* label;
    const char* accelerator;  // GTK accelerator syntax, or null
};

// Every item not added as native ends here, with `data` being the id string that `add` connected.
void item_activated(GtkMenuItem*, gpointer data) { handle_menu_event(static_cast<const char*>(data)); }

// Items the platform carries out itself: nothing is sent to the pages.
void native_activated(GtkMenuItem*, gpointer data) {
    auto& shell = Shell::instance();
    std::string_view what = static_cast<const char*>(data);
    // With no focused window, the actions fall back to the window labelled "main".
    auto label = shell.focused_window_label().value_or("main");
    auto* w = shell.find_window(label);
    // Quit is tested before the window check so it works even when no window is found.
    if (what == "quit") return shell.quit(0);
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

// The underscore in `title` marks the mnemonic key, e.g. "_File" opens with Alt+F; the inner menu
// is returned for `add` to fill.
GtkWidget* submenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

// A null id makes a separator and ignores the other fields; e.g. "<Control><Shift>n" parses to key
// n with Control and Shift, shown beside the label.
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
    // The cast only satisfies gpointer; both handlers read the id and never write it.
    g_signal_connect(w, "activate", G_CALLBACK(native ? native_activated : item_activated), const_cast<char*>(item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
}

}  // namespace

bool menu_action_targets_focused_window(std::string_view id) {
    // The prefixed ids carry an address after the colon, so they are matched by prefix, not by
    // equality.
    return id == "reply" || id == "forward" || id == "archive" || id == "spam" ||
           id.starts_with("copy-email-address:") || id.starts_with("compose-email-address:");
}

// The mail actions take the focused window's label; anything else, or a mail action with nothing
// focused, falls back to "main" if it exists, and with neither nothing is sent. E.g. "reply" with
// "reader-1" focused targets "reader-1"; "settings" with no main window is dropped.
void handle_menu_event(std::string_view id) {
    auto& shell = Shell::instance();
    std::optional<std::string> target;
    if (menu_action_targets_focused_window(id)) target = shell.focused_window_label();
    if (!target && shell.find_window("main")) target = "main";
    if (!target) return;
    // Plain emission: every window's listeners hear it; the target only decides whether it is sent.
    shell.emit("menu-action", json::Json(std::string(id)));
}

GtkWidget* build_menu_bar(GtkWindow* window) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    // Submenus appear on the bar in the order they are appended below.
    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app = submenu(bar, "_Pelso");
    add(app, accel, {"about", "About Pelso", nullptr}, true);
    add(app, accel, {nullptr, nullptr, nullptr});
    add(app, accel, {"settings", "Settings…", "<Control>comma"});
    add(app, accel, {"check-for-updates", "Check for Updates…", nullptr});
    add(app, accel, {nullptr, nullptr, nullptr});
    add(app, accel, {"terminal-command", "Use Pelso from Terminal…", nullptr});
    add(app, accel, {nullptr, nullptr, nullptr});
    add(app, accel, {"quit", "Quit", "<Control>q"}, true);

    GtkWidget* file = submenu(bar, "_File");
    add(file, accel, {"new-message", "New Message", "<Control>n"});
    add(file, accel, {"add-account", "Add Account…", nullptr});
    add(file, accel, {nullptr, nullptr, nullptr});
    add(file, accel, {"close-window", "Close Window", "<Control>w"}, true);

    GtkWidget* edit = submenu(bar, "_Edit");
    // These ids are WebKit's own command names, which native_activated hands straight to the view.
    add(edit, accel, {WEBKIT_EDITING_COMMAND_UNDO, "Undo", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_REDO, "Redo", nullptr}, true);
    add(edit, accel, {nullptr, nullptr, nullptr});
    add(edit, accel, {WEBKIT_EDITING_COMMAND_CUT, "Cut", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_COPY, "Copy", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_PASTE, "Paste", nullptr}, true);
    add(edit, accel, {WEBKIT_EDITING_COMMAND_SELECT_ALL, "Select All", nullptr}, true);

    GtkWidget* mailbox = submenu(bar, "_Mailbox");
    add(mailbox, accel, {"sync", "Get New Mail", "<Control><Shift>n"});
    add(mailbox, accel, {nullptr, nullptr, nullptr});
    add(mailbox, accel, {"search", "Find in Mailbox", "<Control>f"});

    GtkWidget* message = submenu(bar, "Mess_age");
    add(message, accel, {"reply", "Reply", "<Control>r"});
    add(message, accel, {"forward", "Forward", "<Control><Shift>f"});
    add(message, accel, {nullptr, nullptr, nullptr});
    add(message, accel, {"archive", "Archive", "<Control><Shift>a"});
    add(message, accel, {"spam", "Mark as Junk", "<Control><Shift>j"});

    GtkWidget* win = submenu(bar, "_Window");
    add(win, accel, {"minimize", "Minimize", nullptr}, true);
    add(win, accel, {"maximize", "Maximize", nullptr}, true);
    add(win, accel, {"fullscreen", "Fullscreen", nullptr}, true);

    GtkWidget* help = submenu(bar, "_Help");
    add(help, accel, {"keyboard-shortcuts", "Keyboard Shortcuts", nullptr});
    return bar;
}

}  // namespace pelso::desktop
