#include "tray.hpp"

#include "menu.hpp"
#include "shell.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>

#include <fstream>

namespace pelso::desktop {

namespace {

std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

// The tray's own handler: it acts on its two ids; the application-wide handler forwards every id.
void tray_item_activated(GtkMenuItem*, gpointer data) {
    const char* id = static_cast<const char*>(data);
    auto& shell = Shell::instance();
    if (std::string_view(id) == "tray-open") shell.show_main_window();
    if (std::string_view(id) == "tray-quit") {
        // No background watchers exist in this build yet; stopping them comes first once they do.
        Shell::run_on_main([] { Shell::instance().quit(0); });
    }
    handle_menu_event(id);
}

GtkWidget* build_tray_menu(const std::string& open, const std::string& quit) {
    GtkWidget* menu = gtk_menu_new();
    static const char* ids[] = {"tray-open", "tray-quit"};
    const std::string labels[] = {open, quit};
    for (int i = 0; i < 2; ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(labels[i].c_str());
        g_signal_connect(item, "activate", G_CALLBACK(tray_item_activated), const_cast<char*>(ids[i]));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
}

void Tray::configure(const std::string& open_label, const std::string& quit_label) {
    const std::string open = trimmed(open_label);
    const std::string quit = trimmed(quit_label);
    if (open.empty() || quit.empty()) throw Error("Tray labels are required", ErrorKind::invalid_input);
    GtkWidget* menu = build_tray_menu(open, quit);
    if (indicator_) {
        app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(menu));
        return;
    }
    // The indicator names its icon by file: the picture is written once to the runtime directory.
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "pelso";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    {
        std::ofstream out(dir / "pelso-tray.png", std::ios::binary);
        out << tray_icon_png();
        if (!out) throw Error("could not write the tray icon", ErrorKind::io);
    }
    AppIndicator* indicator =
        app_indicator_new_with_path("pelso-tray", "pelso-tray", APP_INDICATOR_CATEGORY_COMMUNICATIONS, dir.c_str());
    app_indicator_set_title(indicator, "Pelso");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The middle click is the only direct activation the indicator protocol offers here.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
    g_list_free(children);
    indicator_ = indicator;
}

}  // namespace pelso::desktop
