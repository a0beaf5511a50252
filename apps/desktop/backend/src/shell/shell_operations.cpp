/*
 * Serves the page invocations that the shell answers itself. `run_shell_operation` strips the
 * command up to its ':' and matches the remaining "group|name" against events, windows, dialogs,
 * app facts, notifications, the opener, autostart, the updater and restart. Each branch answers
 * through `inv.resolve`, and an exception thrown before that answer becomes a failed answer
 * carrying the error's text. Message dialogs answer later, from GTK signal handlers that share one
 * heap request. Windows a page asks for are admitted by the access list first, and outside
 * programs are spawned from argument vectors.
 */
#include "shell/shell_operations.hpp"

#include "shell/notifier.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/single_instance.hpp"
#include "commands/registry.hpp"
#include "updater/shell_updater.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/url.hpp"

#include <spdlog/spdlog.h>

#include <fstream>

namespace pelso::desktop {

namespace {

// A required argument: absence or a non-string value fails the whole invocation as invalid input
// instead of falling back.
std::string str_arg(const json::Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        throw Error(std::string("missing or invalid argument `") + key + "`", ErrorKind::invalid_input);
    return args[key].get<std::string>();
}

// Any JSON number is read as a double and truncated toward zero, so 640.9 gives 640; a missing key
// or a non-number such as "640" gives the fallback.
int int_arg(const json::Json& args, const char* key, int fallback) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return fallback;
    return static_cast<int>(args[key].get<double>());
}

// The "label" argument is optional; without it the operation targets the calling page's own
// window.
std::string target_label(const json::Json& args, const std::string& caller) {
    if (args.is_object() && args.contains("label") && args["label"].is_string()) return args["label"].get<std::string>();
    return caller;
}

// One per shown dialog, owned by its signal handlers. `answered` exists because both the response
// and the destroy handler try to answer the page.
struct DialogRequest {
    Resolver resolve;
    std::string ok_label;
    bool confirmation;
    bool answered = false;
};

// A confirmation answers the OK label or "Cancel"; a plain message answers its OK label or "Ok".
// With okLabel "Delete" and cancelLabel "Keep", OK gives "Delete", while Keep, Escape or closing
// gives "Cancel".
void answer_dialog(DialogRequest& req, bool ok) {
    if (req.answered) return;
    req.answered = true;
    if (req.confirmation) req.resolve(true, json::Json(ok ? req.ok_label : "Cancel"));
    else req.resolve(true, json::Json(req.ok_label.empty() ? "Ok" : req.ok_label));
}

void dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    // Only the OK button counts as acceptance; any other response, including closing the dialog,
    // answers as cancel.
    answer_dialog(*static_cast<DialogRequest*>(data), response == GTK_RESPONSE_OK);
    // Destroying the dialog fires `dialog_destroyed`, which frees the request, so `data` must not
    // be touched after this line.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes with its window was dismissed: the page (if it still waits) hears what a close says.
void dialog_destroyed(GtkWidget*, gpointer data) {
    // Reached once per dialog, after a response or when the parent window goes. The second answer
    // is ignored by `answered`, so the page hears exactly one, and the request is freed only here.
    auto* req = static_cast<DialogRequest*>(data);
    answer_dialog(*req, false);
    delete req;
}

void show_dialog(Shell& shell, const json::Json& args, const std::string& caller, Resolver resolve) {
    // Read before any widget exists, so a missing message fails the invocation without leaving a
    // dialog behind.
    std::string message = str_arg(args, "message");
    std::string title = args.value("title", std::string(kProductName));
    std::string kind = args.value("kind", std::string("info"));
    std::string ok = args.value("okLabel", std::string());
    std::string cancel = args.value("cancelLabel", std::string());
    // Naming a cancel button is what turns the dialog into a two-button confirmation.
    const bool confirmation = !cancel.empty();
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // When the caller's window is not found, the dialog has no parent, belongs to no window group
    // and is not destroyed with any window.
    auto* parent = shell.find_window(caller);
    GtkWidget* dialog = gtk_message_dialog_new(parent ? parent->window : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    // Modal to its own window only (each window has a group of its own), and closed with it: a dialog left
    // behind by a closed window would hold nothing but confuse.
    if (parent) {
        gtk_window_group_add_window(gtk_window_get_group(parent->window), GTK_WINDOW(dialog));
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    }
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    if (confirmation) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // What the user was told, for the log: these texts carry no secrets (refusals are redacted before).
    spdlog::info("message dialog shown title={:?} text={:?}", title, message);
    // Handed to both signal handlers; `resolve` is not called here, so the page waits until the
    // dialog is answered or destroyed.
    auto* request = new DialogRequest{std::move(resolve), ok, confirmation};
    g_signal_connect(dialog, "response", G_CALLBACK(dialog_response), request);
    g_signal_connect(dialog, "destroy", G_CALLBACK(dialog_destroyed), request);
    gtk_widget_show_all(dialog);
}

// Pages open the four secondary window roles; the label must be one the access list admits.
void create_webview_window(Shell& shell, const json::Json& args) {
    // The options may come wrapped in "options" or as the arguments themselves.
    const json::Json& options = args.contains("options") ? args["options"] : args;
    std::string label = str_arg(options, "label");
    // The spare's label is refused even if the access list admits it, so a page cannot claim the
    // hidden spare window.
    if (!shell.context().access.window_admitted(label) || label == kSpareReaderLabel)
        throw Error("window label `" + label + "` is not allowed", ErrorKind::refused);
    std::string url = options.value("url", std::string("/"));
    // Only a path is accepted, so "/compose?to=x" is appended to the application origin, while any
    // absolute URL is refused.
    if (!url.starts_with("/")) throw Error("windows can only show the application's own pages", ErrorKind::refused);
    WindowRequest request;
    request.label = label;
    request.url = std::string(kAppOrigin) + url;
    request.title = options.value("title", std::string(kProductName));
    // Sizes default to 800 by 600, with no minimum size.
    request.width = int_arg(options, "width", 800);
    request.height = int_arg(options, "height", 600);
    request.min_width = int_arg(options, "minWidth", 0);
    request.min_height = int_arg(options, "minHeight", 0);
    request.center = true;
    // Under automation every window is one of the session's handles, so tests drive secondary windows too.
    if (shell.context().access.role_of(label) == WindowRole::reader) shell.open_reader_window(request, shell.options().automation);
    else shell.create_window(request, shell.options().automation);
}

}  // namespace

std::filesystem::path autostart_entry_path() {
    // The desktop entry named after the identifier, in the user's config directory's autostart
    // folder.
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" / (std::string(kIdentifier) + ".desktop");
}

void open_with_system(const std::string& url) {
    // An argument vector, never a shell line: the URL cannot become a command.
    const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
    GError* error = nullptr;
    // Searches PATH for xdg-open, discards its output and does not wait. Only a failure to start
    // is reported, with GLib's message as an io error; whatever xdg-open does afterwards is not
    // seen.
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                       nullptr, &error)) {
        std::string text = error->message;
        g_error_free(error);
        throw Error(text, ErrorKind::io);
    }
}

void start_program(const std::filesystem::path& program) {
    const gchar* argv[] = {program.c_str(), nullptr};
    GError* error = nullptr;
    // No PATH search: `program` must be a path to the file, and the new process is not waited for.
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "the program could not be started";
        if (error) g_error_free(error);
        throw Error(text, ErrorKind::io);
    }
}

void open_external_url(const std::string& url) {
    auto parsed = parse_absolute_url(url);
    if (!parsed) throw Error("relative URL without a base", ErrorKind::invalid_input);
    // Only web and mail schemes pass; file:, javascript: and other schemes are refused before
    // anything is spawned.
    if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")
        throw Error("Only web and email links can be opened", ErrorKind::refused);
    open_with_system(url);
}

void run_shell_operation(Shell& shell, Invocation inv) {
    const std::string& cmd = inv.command;
    // "plugin:window|close" gives "window|close". Without a ':' find returns npos, npos + 1 wraps
    // to 0, and the whole command is kept.
    const std::string op = cmd.substr(cmd.find(':') + 1);
    const json::Json& a = inv.args;
    try {
        if (op == "event|listen") {
            // The event is recorded only when the caller's window is found, yet the page is
            // answered either way, with its handler id echoed back.
            if (auto* w = shell.find_window(inv.window_label)) w->listened_events.insert(str_arg(a, "event"));
            inv.resolve(true, a.value("handler", json::Json(nullptr)));
            // A link given at launch waited for the mailbox window's page to listen.
            if (inv.window_label == "main") shell.deliver_pending_mailtos();
            return;
        }
        if (op == "event|unlisten") return inv.resolve(true, nullptr);
        if (op == "event|emit_to") {
            std::string target = str_arg(a, "target");
            std::string event = str_arg(a, "event");
            // The relay is judged before any delivery. A target that does not listen for the event
            // gets nothing, and the caller still hears success.
            if (auto refusal = shell.context().access.check_relay(inv.window_label, event, target))
                throw Error(*refusal, ErrorKind::refused);
            auto* w = shell.find_window(target);
            if (w && w->listened_events.count(event)) shell.emit_to(target, event, a.value("payload", json::Json(nullptr)));
            return inv.resolve(true, nullptr);
        }
        if (op == "event|emit") {
            shell.emit(str_arg(a, "event"), a.value("payload", json::Json(nullptr)));
            return inv.resolve(true, nullptr);
        }
        if (op == "window|get_all_windows") return inv.resolve(true, shell.window_labels());
        // Both operations show and raise the window; a label that matches no window still answers
        // success.
        if (op == "window|show" || op == "window|set_focus") {
            auto* w = shell.find_window(target_label(a, inv.window_label));
            if (w) {
                gtk_widget_show(GTK_WIDGET(w->window));
                gtk_window_present(w->window);
            }
            return inv.resolve(true, nullptr);
        }
        if (op == "window|close") {
            // A page closes its own window only: another's may hold a message being written.
            std::string label = target_label(a, inv.window_label);
            if (auto refusal = shell.context().access.check_close(inv.window_label, label))
                throw Error(*refusal, ErrorKind::refused);
            // Answered before closing, since closing may take down the calling page, and the
            // answer could then no longer reach it.
            inv.resolve(true, nullptr);
            shell.request_close(label);
            return;
        }
        if (op == "window|is_focused") {
            auto* w = shell.find_window(target_label(a, inv.window_label));
            return inv.resolve(true, w && gtk_window_is_active(w->window));
        }
        if (op == "window|is_visible") {
            auto* w = shell.find_window(target_label(a, inv.window_label));
            return inv.resolve(true, w && gtk_widget_get_visible(GTK_WIDGET(w->window)));
        }
        if (op == "window|start_dragging") {
            auto* w = shell.find_window(inv.window_label);
            gint x = 0, y = 0;
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            if (w && seat) {
                // The pointer is read in root-window coordinates and the move drag is started as
                // if with the primary button.
                gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), &x, &y, nullptr);
                gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
            }
            return inv.resolve(true, nullptr);
        }
        if (op == "window|internal_toggle_maximize") {
            if (auto* w = shell.find_window(inv.window_label)) {
                if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
                else gtk_window_maximize(w->window);
            }
            return inv.resolve(true, nullptr);
        }
        if (op == "webview|create_webview_window") {
            create_webview_window(shell, a);
            return inv.resolve(true, nullptr);
        }
        // The resolver moves into the dialog; this invocation is answered only when the dialog is
        // dismissed.
        if (op == "dialog|message") return show_dialog(shell, a, inv.window_label, std::move(inv.resolve));
        if (op == "app|version") return inv.resolve(true, shell.context().configuration.version);
        if (op == "app|name") return inv.resolve(true, shell.context().configuration.product_name);
        if (op == "app|identifier") return inv.resolve(true, shell.context().configuration.identifier);
        // Permission is never asked of the user: both queries report whether the notifier is
        // available.
        if (op == "notification|is_permission_granted") return inv.resolve(true, shell.notifier().available());
        if (op == "notification|request_permission")
            return inv.resolve(true, shell.notifier().available() ? "granted" : "denied");
        if (op == "notification|notify") {
            shell.notifier().show_plain(a.contains("options") ? a["options"] : a);
            return inv.resolve(true, nullptr);
        }
        if (op == "opener|open_url") {
            std::string url = str_arg(a, "url");
            if (!shell.context().access.opener_allows(url)) throw Error("Not allowed to open url " + url, ErrorKind::refused);
            open_with_system(url);
            return inv.resolve(true, nullptr);
        }
        // Enabled means only that the entry file exists, whatever it contains.
        if (op == "autostart|is_enabled") return inv.resolve(true, std::filesystem::exists(autostart_entry_path()));
        if (op == "autostart|enable") {
            std::error_code ec;
            // Errors are ignored here; a directory that is still missing shows up as the stream's
            // write failure below.
            std::filesystem::create_directories(autostart_entry_path().parent_path(), ec);
            // The program file itself, also after an update replaced it while this copy runs.
            std::ofstream out(autostart_entry_path(), std::ios::binary | std::ios::trunc);
            out << autostart_desktop_entry(running_executable());
            out.close();
            if (!out) throw Error("could not write the autostart entry", ErrorKind::io);
            return inv.resolve(true, nullptr);
        }
        if (op == "autostart|disable") {
            std::error_code ec;
            // Removing an entry that is not there still answers success.
            std::filesystem::remove(autostart_entry_path(), ec);
            return inv.resolve(true, nullptr);
        }
        // Returns true when the updater recognised and handled the command, which is then answered
        // there.
        if (run_updater_operation(shell, inv)) return;
        if (op == "process|restart") {
            // The program's file, also when an installed update has replaced it. The new process must find
            // the application's name free, or it would only bring this one forward and end.
            if (auto* guard = shell.single_instance()) guard->release_name();
            try {
                start_program(running_executable());
            } catch (...) {
                // This copy keeps running: the page is told, nothing quits.
                if (auto* guard = shell.single_instance()) guard->reclaim_name();
                throw;
            }
            // Answered before quitting, so the page hears success before the process ends.
            inv.resolve(true, nullptr);
            shell.quit(0);
            return;
        }
        // Granted, but not served by this shell.
        inv.resolve(false, json::Json("Command " + op.substr(op.find('|') + 1) + " not found"));
    } catch (const std::exception& e) {
        // Every throwing branch throws before answering, so this failed answer is the only one the
        // page receives.
        inv.resolve(false, json::Json(error_text(e)));
    }
}

}  // namespace pelso::desktop
