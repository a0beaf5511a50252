/*
 * Decodes the PNG carried in the program and makes it the default icon of every GTK window.
 */
#include "shell/app_icon.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

namespace pelso::desktop {

void install_app_icon() {
    const std::string png = app_icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // Closing the loader finishes decoding; when write fails, && skips that close, so the else
    // branch closes it.
    const bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                        gdk_pixbuf_loader_close(loader, &error);
    if (loaded) {
        gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
        // Only a broken build gets here; the windows then go without an icon.
        spdlog::warn("the application icon could not be read: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    // Dropped on both paths; GTK was given the pixbuf before.
    g_object_unref(loader);
}

}  // namespace pelso::desktop
