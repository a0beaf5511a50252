#pragma once

#include <string>

namespace pelso::desktop {

// The application's icon as PNG bytes, carried in the program (generated from resources/icons/32x32.png).
std::string app_icon_png();

// Makes it the default icon of every window, which is also the picture the standard About window shows;
// without it that window shows the theme's "missing image". Call after gtk_init.
void install_app_icon();

}  // namespace pelso::desktop
