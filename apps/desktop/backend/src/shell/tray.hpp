#pragma once

#include <gtk/gtk.h>

#include <string>

namespace pelso::desktop {

// The status-area icon (StatusNotifierItem through libayatana-appindicator) with its two-item menu.
class Tray {
public:
    Tray() = default;
    ~Tray();
    // Creates the icon on the first call; later calls only relabel its menu.
    void configure(const std::string& open_label, const std::string& quit_label);
    bool exists() const { return indicator_ != nullptr; }

private:
    void create_indicator();
    static gboolean check_registration(gpointer self);

    void* indicator_ = nullptr;  // AppIndicator*
    std::string open_label_;
    std::string quit_label_;
    guint watcher_watch_ = 0;
    bool watcher_present_ = false;
    bool registered_ = false;
    int present_ticks_ = 0;  // consecutive checks that saw the watcher while the icon was unregistered
    int checks_ = 0;
    int recreated_ = 0;
    guint check_source_ = 0;
};

// The tray icon's picture, 44 x 44 RGBA PNG carried in the program.
std::string tray_icon_png();

// The orderly quit: every real-time watcher (and its hydration) is stopped and awaited on the runtime,
// then the application exits with status 0. Returns at once; call it on the main thread.
void quit_after_stopping_watchers();

}  // namespace pelso::desktop
