#include "shell/tray.hpp"

#include "shell/menu.hpp"
#include "shell/shell.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>

#include <filesystem>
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
        quit_after_stopping_watchers();
    }
    handle_menu_event(id);
}

asio::awaitable<void> stop_watchers_then_quit(std::shared_ptr<AppState> state) {
    try {
        co_await state->realtime.stop_all();
    } catch (const std::exception& e) {
        // Quitting goes on whatever a watcher did.
        spdlog::warn("could not stop the real-time watchers before quitting: error={}", e.what());
    }
    Shell::run_on_main([] { Shell::instance().quit(0); });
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

// Where the icon's picture is written: the indicator names its icon by file.
std::filesystem::path icon_directory() { return std::filesystem::path(g_get_user_runtime_dir()) / "pelso"; }

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr guint kCheckSeconds = 5;
constexpr int kMaxChecks = 12;
constexpr int kMaxRecreations = 4;

}  // namespace

Tray::~Tray() {
    if (check_source_) g_source_remove(check_source_);
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    if (indicator_) {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_unref(indicator_);
    }
}

void Tray::configure(const std::string& open_label, const std::string& quit_label) {
    const std::string open = trimmed(open_label);
    const std::string quit = trimmed(quit_label);
    if (open.empty() || quit.empty()) throw Error("Tray labels are required", ErrorKind::invalid_input);
    open_label_ = open;
    quit_label_ = quit;
    if (indicator_) {
        app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(build_tray_menu(open, quit)));
        return;
    }
    // The picture is written once to the runtime directory.
    const auto dir = icon_directory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    {
        std::ofstream out(dir / "pelso-tray.png", std::ios::binary);
        out << tray_icon_png();
        if (!out) throw Error("could not write the tray icon", ErrorKind::io);
    }
    create_indicator();

    // The indicator watches for the tray's watcher and fetches its own bus connection in parallel; when the
    // watcher's arrival is reported first (seen on loaded machines), or a restarting watcher refuses the item,
    // it never registers and the icon stays missing for the whole run, which leaves a window started hidden
    // out of reach. So for the first minute the icon is checked, and an icon left unregistered while the
    // watcher is present is created again.
    watcher_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<Tray*>(self)->watcher_present_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->watcher_present_ = false; },
        this, nullptr);
    check_source_ = g_timeout_add_seconds(kCheckSeconds, &Tray::check_registration, this);
}

void Tray::create_indicator() {
    const auto dir = icon_directory();
    AppIndicator* indicator =
        app_indicator_new_with_path("pelso-tray", "pelso-tray", APP_INDICATOR_CATEGORY_COMMUNICATIONS, dir.c_str());
    registered_ = false;
    // Emitted with true once the watcher has accepted the item, with false when the watcher goes away.
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<Tray*>(self)->registered_ = connected;
                     }),
                     this);
    app_indicator_set_title(indicator, "Pelso");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    GtkWidget* menu = build_tray_menu(open_label_, quit_label_);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The middle click is the only direct activation the indicator protocol offers here.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
    g_list_free(children);
    indicator_ = indicator;
}

gboolean Tray::check_registration(gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    if (tray->registered_ || ++tray->checks_ >= kMaxChecks) {
        tray->check_source_ = 0;
        return G_SOURCE_REMOVE;
    }
    // Two checks in a row with the watcher present: a registration in flight has had a whole interval.
    tray->present_ticks_ = tray->watcher_present_ ? tray->present_ticks_ + 1 : 0;
    if (tray->present_ticks_ < 2) return G_SOURCE_CONTINUE;
    if (tray->recreated_ >= kMaxRecreations) {
        spdlog::warn("the tray icon could not register with the status area");
        tray->check_source_ = 0;
        return G_SOURCE_REMOVE;
    }
    g_signal_handlers_disconnect_by_data(tray->indicator_, tray);
    g_object_unref(tray->indicator_);
    tray->indicator_ = nullptr;
    tray->create_indicator();
    ++tray->recreated_;
    tray->present_ticks_ = 0;
    return G_SOURCE_CONTINUE;
}

void quit_after_stopping_watchers() {
    auto& shell = Shell::instance();
    auto state = shell.state();
    if (!state) return shell.quit(0);
    shell.runtime().spawn(stop_watchers_then_quit(std::move(state)));
}

}  // namespace pelso::desktop
