#pragma once

#include "state/app_state.hpp"
#include "shell/bridge_parts.hpp"
#include "shell/context.hpp"
#include "shell/dropped_files.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/json.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pelso::desktop {

// Options of a window the shell creates (the main window from the configuration, the others on a
// page's request).
struct WindowRequest : WindowConfig {
    bool center = false;
    bool visible = true;
};

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content_manager = nullptr;
    std::set<std::string> listened_events;
    // True between a drag's first motion over the webview and its leave, for the page's drag events.
    bool drag_inside = false;
    // Large requests of the window's page still arriving in parts.
    BridgeParts incoming_parts;
    // A reader window made in advance and kept hidden until a page asks for a reader window.
    bool spare = false;
    // Its page has committed: the bridge is in place and can be told the window's label.
    bool page_committed = false;
    bool page_loaded = false;
    // The spare's page has painted and waits for its seed: only then is it handed out.
    bool spare_ready = false;
    // The next spare reader window is made once this window's page has loaded.
    bool make_spare_after_load = false;
};

// One answer to one page invocation, delivered on the main thread exactly once.
using Resolver = std::function<void(bool ok, json::Json value)>;
// The text of the page's answer made from a result, on any thread; packs the value in place.
using ReplyEncoder = std::function<std::string(bool ok, json::Json& value)>;

struct Invocation {
    std::string command;
    json::Json args;
    std::string window_label;
    Resolver resolve;
    // The page's answer in two steps, when its caller has them: `encode` writes the reply's text on any
    // thread (packing the value in place), `send` hands it to the page on the main thread. A task's answer
    // is then written on the thread that made it: a page of conversations takes milliseconds to write,
    // which the main thread (it also draws every window and hands out every other answer) need not wait
    // for. `resolve` does both.
    ReplyEncoder encode = {};
    std::function<void(std::string text)> send = {};
};

struct ShellOptions {
    bool automation = false;
    bool background = false;
    // Under automation, the label of the first window the driver opens (the mailbox window's by default):
    // each window role may call only its own commands, so a test drives the role it exercises.
    std::string automation_window;
};

class Tray;
class Notifier;
class SingleInstance;

// The event that hands a mailto: link (a launch argument, or one a second launch passed on) to the
// mailbox window, which opens a compose window from it.
inline constexpr const char* kMailtoEvent = "mailto-requested";

// The spare reader window's own label until a page asks for a reader window; a reader's label is
// "reader-" and 32 hex digits, so it never meets this one, and the access list grants it the reader's role.
// No page may ask for a window under it.
inline constexpr const char* kSpareReaderLabel = "reader-spare";

// The webview shell: windows, the application protocol, the page bridge and event delivery. Lives on
// the main thread; other threads reach it through run_on_main.
class Shell {
public:
    Shell(DesktopContext context, ShellOptions options);
    ~Shell();
    static Shell& instance();

    int run(int argc, char** argv);

    const DesktopContext& context() const { return context_; }
    const ShellOptions& options() const { return options_; }
    std::shared_ptr<AppState> state() const { return state_; }
    const std::shared_ptr<DroppedFileReceiptStore>& receipts() const { return receipts_; }
    async::Runtime& runtime() { return *runtime_; }
    Tray& tray() { return *tray_; }
    Notifier& notifier() { return *notifier_; }

    ShellWindow* find_window(const std::string& label);
    std::vector<std::string> window_labels() const;
    ShellWindow* create_window(const WindowRequest& request, bool controlled_by_automation = false);
    // A reader window: the spare one given the request's label, title, size and page when there is one,
    // else a new one. Either way another spare is made once this window's page has loaded.
    ShellWindow* open_reader_window(const WindowRequest& request, bool controlled_by_automation);
    void show_main_window();
    // Asks the window to close as its close button does (the main window only hides).
    void request_close(const std::string& label);
    std::optional<std::string> focused_window_label() const;

    // Events go to every window that listens to the name; emit_to only to one window.
    void emit(const std::string& event, const json::Json& payload);
    bool emit_to(const std::string& label, const std::string& event, const json::Json& payload);
    void send_to_channel(const std::string& label, std::uint64_t channel, const json::Json& message);

    // Judges and carries out one page invocation.
    void invoke(Invocation invocation);

    static void run_on_main(std::function<void()> fn);
    void quit(int status);

    // A mailto: link for the mailbox window: sent once its page listens (a link given at launch arrives
    // before the page has loaded).
    void request_mailto(std::string url);
    void deliver_pending_mailtos();
    // The one-copy guard, when this process holds it (a restart hands it on).
    SingleInstance* single_instance() { return single_instance_.get(); }

private:
    friend struct ShellCallbacks;
    void setup();
    // Ends set-up on the main thread once the state is ready: hands it to the commands that waited.
    void finish_setup(std::shared_ptr<AppState> state);
    void register_protocols();
    void install_bridge(ShellWindow& w);
    // The scripts every page of the window gets at document start (the page interface bakes in the label).
    void install_page_scripts(ShellWindow& w);
    ShellWindow* adopt_spare_reader(const WindowRequest& request);
    void schedule_spare_reader(ShellWindow& reader);
    void make_spare_reader();
    void on_drop(ShellWindow& w, const std::vector<std::filesystem::path>& paths);
    void forget_window(const std::string& label);

    DesktopContext context_;
    ShellOptions options_;
    std::unique_ptr<async::Runtime> runtime_;
    std::shared_ptr<DroppedFileReceiptStore> receipts_;
    std::shared_ptr<AppState> state_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<ShellWindow>> windows_;
    // Whether a spare reader window exists or is about to be made (at most one at a time).
    bool spare_reader_wanted_ = false;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<SingleInstance> single_instance_;
    std::vector<std::string> pending_mailtos_;
    std::filesystem::path asset_scope_root_;
    int exit_status_ = 0;
    bool self_test_done_ = false;
    // Page invocations that arrived while the store was still being opened; carried out in order once it is.
    std::vector<Invocation> waiting_for_state_;
};

// The application-local data directory: $XDG_DATA_HOME/dev.pelso.mail.
std::filesystem::path local_data_directory();

}  // namespace pelso::desktop
