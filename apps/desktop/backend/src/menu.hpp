#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace pelso::desktop {

// The application menu as a GTK menu bar with Ctrl accelerators, placed on the main window.
GtkWidget* build_menu_bar(GtkWindow* window);

// The application-wide menu handler: forwards every activated id to the user interface as
// "menu-action" (the focused window for the mail actions, else "main").
void handle_menu_event(std::string_view id);
bool menu_action_targets_focused_window(std::string_view id);

}  // namespace pelso::desktop
