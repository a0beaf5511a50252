#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop {

// The "mailto:" links among a launch's arguments (the desktop entry passes the clicked link as one), in
// order; every other argument is not a link this application opens.
std::vector<std::string> mailto_arguments(const std::vector<std::string>& args);

// One running copy per session: the first launch owns the application's name on the session bus; a later
// launch asks that copy to come forward (handing it the launch's mailto: links) and ends, so two copies
// never watch, notify and re-index one store side by side.
class SingleInstance {
public:
    enum class Outcome {
        primary,    // this process is the running copy
        forwarded,  // another copy runs and was asked to come forward: end now
        alone,      // no session bus: run without the guard
    };
    struct Handlers {
        // With the second launch's startup-notification token, when it had one.
        std::function<void(std::string startup_id)> activate;
        std::function<void(std::string url)> open_mailto;
    };

    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // `replace` takes the name over from a running copy that allows it (the copies that tests drive
    // through WebDriver: one may still be ending when the next starts). `come_forward` false (a login
    // launch) only checks: a second copy then ends without bringing the first forward.
    Outcome claim(const std::string& application_id, const std::vector<std::string>& mailto_urls, bool come_forward,
                  bool replace, Handlers handlers);

    // A restart hands the name to the new process: given up before it starts, taken back if it could not.
    void release_name();
    void reclaim_name();

private:
    static void on_open(GApplication* app, GFile** files, gint n, gchar* hint, gpointer self);

    GApplication* app_ = nullptr;
    std::string application_id_;
    Handlers handlers_;
};

}  // namespace pelso::desktop
