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
    void* indicator_ = nullptr;  // AppIndicator*
};

// The tray icon's picture, 44 x 44 RGBA PNG carried in the program.
std::string tray_icon_png();

}  // namespace pelso::desktop
