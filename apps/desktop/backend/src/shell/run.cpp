#include "shell/run.hpp"

#include "shell/shell.hpp"

#include "pelso/support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace pelso::desktop {

namespace {

constexpr const char* kUsage =
    "Usage: pelso-desktop [--background]\n"
    "\n"
    "Starts the Pelso desktop application.\n"
    "\n"
    "Options:\n"
    "  --background  start with the main window hidden; the tray icon shows it\n"
    "  -h, --help    print this help and exit\n";

}  // namespace

int run(int argc, char** argv) {
    // WebKit paints the page's tiles with Skia on GL, by default on painting threads of their own, each with
    // its own GL context, texture cache and glyph atlases; on a software GL display they held over 50 MiB of the
    // mailbox window's web process. The tiles are painted on the web process's main thread instead: the window
    // looks the same, compositing (and so WebDriver's screenshots) is unchanged. Set here, before any thread
    // exists, for the web processes to inherit; a value the user set is kept.
    setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", 0);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    init_desktop_logging();
    ShellOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
        if (std::strcmp(argv[i], "--background") == 0) options.background = true;
        if (std::string_view(argv[i]).starts_with("--automation-window="))
            options.automation_window = std::string(argv[i] + std::strlen("--automation-window="));
    }

    // The context only refers to the embedded application (built in): made here, on the main thread. A
    // thread of its own for it cost a thread start and a malloc arena that stayed for the process's life.
    std::optional<DesktopContext> context;
    try {
        context.emplace(build_desktop_context(generated::embedded_asset_table()));
    } catch (...) {
        std::fputs("pelso-desktop: the generated context failed during creation\n", stderr);
        std::_Exit(101);
    }
    Shell shell(std::move(*context), options);
    return shell.run(argc, argv);
}

}  // namespace pelso::desktop
