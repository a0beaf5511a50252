/*
 * Builds the main window's GTK menu bar, the shortcuts of the other windows and the pop-up context
 * menus, and routes what is chosen in them. Items the platform handles itself (quit, window
 * commands, About, editing commands) act directly through the shell. Every other id goes to
 * handle_menu_event, which picks one target window with menu_action_window and emits "menu-action"
 * there. Copy-address items carry the address base64url-encoded in their id and never reach a
 * page: the address is decoded strictly, validated and put on the clipboard. A global pointer lets
 * the terminal item's label follow the link's state.
 */
#include "shell/menu.hpp"

#include "shell/shell.hpp"
#include "shell/terminal_link.hpp"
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

// The menu bar (and its shortcuts) belongs to the main window: an item chosen there acts in it.
void item_activated(GtkMenuItem*, gpointer data) { handle_menu_event(static_cast<const char*>(data), std::string("main")); }

// Items the platform carries out itself: nothing is sent to the pages.
void native_activated(GtkMenuItem*, gpointer data) {
    auto& shell = Shell::instance();
    std::string_view what = static_cast<const char*>(data);
    // With no focused window the command acts on "main".
    auto label = shell.focused_window_label().value_or("main");
    auto* w = shell.find_window(label);
    // Quit is checked before the window test, so it works even when no window is found.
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

// The title is read with mnemonics, so "_File" underlines F.
GtkWidget* submenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

// The menu bar's "terminal-command" item, relabelled as the link's state changes.
GtkWidget* g_terminal_item = nullptr;

// Returns the new item, or null when the entry is a separator (null id).
GtkWidget* add(GtkWidget* menu, GtkAccelGroup* accel, const Item& item, bool native = false) {
    if (!item.id) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        return nullptr;
    }
    GtkWidget* w = gtk_menu_item_new_with_label(item.label);
    if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator, &key, &mods);
        gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    // The id pointer itself is the handler's data, so ids must outlive the item; all ids given
    // here are string literals or WebKit command constants.
    g_signal_connect(w, "activate", G_CALLBACK(native ? native_activated : item_activated), const_cast<char*>(item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    return w;
}

}  // namespace

bool menu_action_targets_focused_window(std::string_view id) {
    // Only these mail actions and the address items follow the window they were chosen in; every
    // other action goes to the main window.
    return id == "reply" || id == "forward" || id == "archive" || id == "spam" ||
           id.starts_with("copy-email-address:") || id.starts_with("compose-email-address:");
}

std::string validated_context_menu_email_address(std::string_view text) {
    auto invalid = [] { return Error("Invalid email address", ErrorKind::invalid_input); };
    if (!text::is_valid_utf8(text)) throw invalid();
    // Trimmed of Unicode white space at both ends.
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // Steps back one UTF-8 character at a time from the end and stops at the first character that
    // is not a space.
    while (end > begin) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
        end = last;
    }
    std::string trimmed(begin, end);
    // Lengths are in bytes, so at most 320 bytes are allowed, with exactly one "@". "a@b@c" and an
    // all-space text are refused.
    if (trimmed.empty() || trimmed.size() > 320 || std::count(trimmed.begin(), trimmed.end(), '@') != 1) throw invalid();
    for (const char* p = trimmed.c_str(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        // Spaces or control characters inside the address are refused, so "a b@c" fails even after
        // trimming.
        if (g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_CONTROL) throw invalid();
    }
    return trimmed;
}

std::string encode_context_menu_email_address(std::string_view address) {
    // Base64url without padding, so the address fits inside a menu id: "+" becomes "-", "/"
    // becomes "_", and trailing "=" are dropped.
    std::string out = base64_encode(address);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string decode_context_menu_email_address(std::string_view encoded) {
    auto bad = [] { return Error("Invalid encoded email address", ErrorKind::invalid_input); };
    // Unpadded base64 never has a length of 1 modulo 4, so such a length is refused before
    // decoding.
    if (encoded.empty() || encoded.size() % 4 == 1) throw bad();
    std::string b64(encoded);
    for (auto& c : b64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!text::is_ascii_alnum(c)) throw bad();
    }
    while (b64.size() % 4 != 0) b64 += '=';
    auto bytes = base64_decode(b64);
    if (!bytes) throw bad();
    std::string address(bytes->begin(), bytes->end());
    // Strict: the one encoding of these bytes, so stray trailing bits are refused.
    if (encode_context_menu_email_address(address) != encoded || !text::is_valid_utf8(address)) throw bad();
    // The decoded text passes the same trimming and checks as any other address, so only a
    // single-"@" address with no spaces can reach the clipboard.
    return validated_context_menu_email_address(address);
}

void popup_context_menu(const std::string& window_label, const std::vector<std::pair<std::string, std::string>>& items) {
    auto& shell = Shell::instance();
    auto* w = shell.find_window(window_label);
    if (!w) throw Error("window not found", ErrorKind::not_found);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
    if (!gdk) throw Error("the window is not shown", ErrorKind::not_found);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& [id, label] : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        // Id and window label are copied onto the item and freed with it, so they stay valid after
        // the caller's vector is gone.
        g_object_set_data_full(G_OBJECT(item), "pelso-menu-id", g_strdup(id.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(item), "pelso-menu-window", g_strdup(window_label.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer) {
                             handle_menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(i), "pelso-menu-id")),
                                               std::string(static_cast<const char*>(
                                                   g_object_get_data(G_OBJECT(i), "pelso-menu-window"))));
                         }),
                         nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // Attaching ties the menu to the view's window.
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w->view), nullptr);
    // Gone once closed; the chosen item's activation has run by the time the idle comes.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                         g_idle_add(+[](gpointer data) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(data));
                             return G_SOURCE_REMOVE;
                         }, m);
                     }),
                     nullptr);
    // At the pointer: the page asked right after the user's click there.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    int x = 0, y = 0;
    // With no pointer device the menu opens at the window's corner (0, 0).
    if (pointer) gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void set_terminal_menu_label(TerminalCommandStatus status) {
    // Does nothing before the menu bar is built or after its item has been destroyed.
    if (g_terminal_item) gtk_menu_item_set_label(GTK_MENU_ITEM(g_terminal_item), std::string(terminal_menu_label(status)).c_str());
}

std::string terminal_menu_item_label() {
    // Empty when there is no terminal item.
    return g_terminal_item ? gtk_menu_item_get_label(GTK_MENU_ITEM(g_terminal_item)) : "";
}

std::optional<std::string> menu_action_window(std::string_view id, const std::optional<std::string>& acting_window,
                                             const std::optional<std::string>& focused_window, bool main_exists) {
    // The failure notice follows the same rule as the copy it reports. Example: acting window
    // "reader-2" wins over the focused one; with neither, the action goes to "main" if it exists,
    // else nothing is sent.
    if (menu_action_targets_focused_window(id) || id == "copy-email-address-failed") {
        if (acting_window) return acting_window;
        if (focused_window) return focused_window;
    }
    if (main_exists) return std::string("main");
    return std::nullopt;
}

void handle_menu_event(std::string_view id, std::optional<std::string> acting_window) {
    auto& shell = Shell::instance();
    // A window closed since the choice was made is dropped, so the action falls back to the
    // focused or main window.
    if (acting_window && !shell.find_window(*acting_window)) acting_window.reset();
    auto deliver = [&](std::string_view action) {
        // One window only: a mail action pressed in one reader window must not act in the others.
        const auto target = menu_action_window(action, acting_window, shell.focused_window_label(),
                                               shell.find_window("main") != nullptr);
        if (target) shell.emit_to(*target, "menu-action", json::Json(std::string(action)));
    };
    constexpr std::string_view kCopyPrefix = "copy-email-address:";
    if (id.size() > kCopyPrefix.size() - 1 && id.starts_with(kCopyPrefix)) {
        // Carried out here: the address goes to the clipboard, never to a page.
        try {
            // Any decoding or validation error is logged, and the page is told only
            // "copy-email-address-failed", without the address.
            std::string address = decode_context_menu_email_address(id.substr(kCopyPrefix.size()));
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), address.c_str(), -1);
        } catch (const std::exception& e) {
            spdlog::warn("could not copy email address: {}", e.what());
            deliver("copy-email-address-failed");
        }
        return;
    }
    // All other ids, including "compose-email-address:…", are sent on unchanged.
    deliver(id);
}

// Shortcut ids and their accelerators, shared by the menu bar and the other windows.
constexpr std::pair<const char*, const char*> kShortcuts[] = {
    {"settings", "<Control>comma"},     {"new-message", "<Control>n"},      {"sync", "<Control><Shift>n"},
    {"search", "<Control>f"},           {"reply", "<Control>r"},            {"forward", "<Control><Shift>f"},
    {"archive", "<Control><Shift>a"},   {"spam", "<Control><Shift>j"},
};

const char* accelerator_of(const char* id) {
    // Null for an id with no shortcut, which add takes as "no accelerator".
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
            G_CALLBACK(+[](GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer data) -> gboolean {
                // The window role serves as the window label, so the action acts in the window
                // where the key was pressed. A window without a role passes no acting window and
                // falls back to the focused or main window.
                const char* label = gtk_window_get_role(GTK_WINDOW(acceleratable));
                handle_menu_event(static_cast<const char*>(data),
                                  label ? std::optional<std::string>(label) : std::nullopt);
                return TRUE;
            }),
            const_cast<char*>(id), nullptr);
        gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
    // Close Window acts on every window, as the application-wide menu's item does where the menu bar is
    // shared; the window closes itself here, so no page needs to close another.
    GClosure* close = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType,
                                                     gpointer) -> gboolean {
                                         const char* label = gtk_window_get_role(GTK_WINDOW(acceleratable));
                                         // The window asks for its own close by its role label; a
                                         // window without a role ignores Control+W.
                                         if (label) Shell::instance().request_close(label);
                                         return TRUE;
                                     }),
                                     nullptr, nullptr);
    gtk_accel_group_connect(accel, GDK_KEY_w, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, close);
    gtk_window_add_accel_group(window, accel);
    // The window holds its own reference to the group, so the creator's reference is released
    // here.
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
    // The item is kept globally so set_terminal_menu_label can relabel it; the destroy handler
    // clears the pointer so no later relabel touches a freed widget.
    g_terminal_item = add(app, accel, {"terminal-command", "Use Pelso from Terminal…", nullptr});
    g_signal_connect(g_terminal_item, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_terminal_item = nullptr; }),
                     nullptr);
    // The label follows the link's state from the start.
    try {
        // If the link state cannot be read, the error is ignored and the item keeps its first
        // label.
        set_terminal_menu_label(terminal_command_status_for(bundled_cli_path(), terminal_link_path()));
    } catch (const std::exception&) {
    }
    add(app, accel, {nullptr, nullptr, nullptr});
    // Quit's accelerator is not in kShortcuts, so Control+Q is bound only in the window that has
    // this bar.
    add(app, accel, {"quit", "Quit", "<Control>q"}, true);

    GtkWidget* file = submenu(bar, "_File");
    add(file, accel, {"new-message", "New Message", accelerator_of("new-message")});
    add(file, accel, {"add-account", "Add Account…", nullptr});
    add(file, accel, {nullptr, nullptr, nullptr});
    // Here Close Window acts on the focused window through native_activated; the other windows get
    // Control+W from install_menu_accelerators instead.
    add(file, accel, {"close-window", "Close Window", "<Control>w"}, true);

    GtkWidget* edit = submenu(bar, "_Edit");
    // The editing items use WebKit command names as ids, and native_activated passes these on
    // unchanged to the focused view.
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
    // Keyboard Shortcuts has no native handler, so it is sent to the main window as a page action.
    add(help, accel, {"keyboard-shortcuts", "Keyboard Shortcuts", nullptr});
    return bar;
}

}  // namespace pelso::desktop
