// The desktop's floor: the least a GTK3 + WebKitGTK 4.1 program can do to show a painted page. One window of
// the main window's size, one WebKitWebView, one small static page loaded from memory. When the page has
// painted (two animation frames after its script ran) it prints "first-paint" on stdout and keeps running
// until it is stopped, so its memory can be read beside pelso-desktop's (bench/desktop_startup.mjs).
// It makes the application's own choices of how WebKit runs (apps/desktop/backend/src/shell): web processes in
// the sandbox, tiles painted on the web process's main thread; nothing of the application's page or back end.
//   bench_webview_floor [--no-acceleration | --webkit-defaults]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="UTF-8"><title>Floor</title>
<style>body { font-family: sans-serif; margin: 0; } header { background: #244d46; color: white; padding: 12px; }
main { display: flex; } nav { width: 240px; } section { flex: 1; padding: 12px; }</style></head>
<body><header>Inbox</header><main><nav><ul><li>Inbox</li><li>Sent</li><li>Archive</li></ul></nav>
<section><p>No messages.</p></section></main>
<script>
requestAnimationFrame(() => requestAnimationFrame(() => {
  window.webkit.messageHandlers.firstPaint.postMessage(Math.round(performance.now()));
}));
</script></body></html>)HTML";

void painted(WebKitUserContentManager*, gpointer, gpointer) {
    std::printf("first-paint\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // "--webkit-defaults": WebKit's own defaults instead of the application's choices (no sandbox, painting
    // threads), to show what those choices cost or save.
    const bool defaults = argc > 1 && std::string_view(argv[1]) == "--webkit-defaults";
    if (!defaults) setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", 0);
    gtk_init(&argc, &argv);
    if (!defaults) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::firstPaint", G_CALLBACK(painted), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    // "--no-acceleration": painting on the processor, to show how much of the floor is WebKit's GL compositing.
    if (argc > 1 && std::string_view(argv[1]) == "--no-acceleration")
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
