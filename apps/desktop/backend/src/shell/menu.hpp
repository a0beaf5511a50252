#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace pelso::desktop {

// The application menu as a GTK menu bar with Ctrl accelerators, placed on the main window.
GtkWidget* build_menu_bar(GtkWindow* window);
// The same keyboard shortcuts for a window without the menu bar (compose, reader and utility windows).
void install_menu_accelerators(GtkWindow* window);

// The application-wide menu handler: forwards every activated id to the user interface as
// "menu-action" (the focused window for the mail actions, else "main").
void handle_menu_event(std::string_view id);
bool menu_action_targets_focused_window(std::string_view id);

// The address carried by a "copy-email-address:" id: base64url without padding, then checked as an
// address (1 to 320 bytes, one "@", no white space or control characters). Throws the failure's text.
std::string decode_context_menu_email_address(std::string_view encoded);

}  // namespace pelso::desktop
