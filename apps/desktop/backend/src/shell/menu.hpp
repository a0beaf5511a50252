#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::desktop {

// The application menu as a GTK menu bar with Ctrl accelerators, placed on the main window.
GtkWidget* build_menu_bar(GtkWindow* window);
// The same keyboard shortcuts for a window without the menu bar (compose, reader and utility windows).
void install_menu_accelerators(GtkWindow* window);

// The application-wide menu handler: forwards every activated id to one window of the user interface
// as "menu-action". `acting_window` is the window the item was chosen in (its shortcut was pressed
// there, or it showed the context menu), when known.
void handle_menu_event(std::string_view id, std::optional<std::string> acting_window = std::nullopt);
bool menu_action_targets_focused_window(std::string_view id);
// The one window a "menu-action" with this id goes to: for the mail actions, the context-menu compose ids
// and "copy-email-address-failed", the window acted in, else the focused one, else "main"; for every
// other id "main". Nothing when that window does not exist.
std::optional<std::string> menu_action_window(std::string_view id, const std::optional<std::string>& acting_window,
                                             const std::optional<std::string>& focused_window, bool main_exists);

// An address as the context menus accept it: trimmed of white space, 1 to 320 bytes, one "@", no white
// space or control character inside. Throws "Invalid email address".
std::string validated_context_menu_email_address(std::string_view text);
// The accepted address in base64url without padding, as the menu ids carry it.
std::string encode_context_menu_email_address(std::string_view address);

// Pops up a menu of (id, label) items at the pointer in the window `label`; a chosen item goes to
// handle_menu_event. Main thread only; throws when the window is gone.
void popup_context_menu(const std::string& window_label, const std::vector<std::pair<std::string, std::string>>& items);

// Relabels the menu bar's "terminal-command" item for the link's state; nothing without a menu bar.
enum class TerminalCommandStatus;
void set_terminal_menu_label(TerminalCommandStatus status);
// The item's current label (empty without a menu bar).
std::string terminal_menu_item_label();

// The address carried by a "copy-email-address:" id: base64url without padding, then checked as an
// address (1 to 320 bytes, one "@", no white space or control characters). Throws the failure's text.
std::string decode_context_menu_email_address(std::string_view encoded);

}  // namespace pelso::desktop
