#include "shell/shell.hpp"
#include "translation/install.hpp"
#include "translation/catalogue.hpp"

#include "shell/app_icon.hpp"
#include "shell/asset_protocol.hpp"
#include "state/connection_settings.hpp"
#include "state/classification_scheduler.hpp"
#include "state/startup.hpp"
#include "shell/bridge_parts.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/menu.hpp"
#include "shell/notifier.hpp"
#include "commands/registry.hpp"
#include "shell/shell_operations.hpp"
#include "shell/single_instance.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/tray.hpp"

#include "pelso/support/error.hpp"

#include <asio/post.hpp>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelso::desktop {

namespace {

Shell* g_shell = nullptr;

// Exit status of a start-up that cannot run the shell at all.
constexpr int kRuntimeFailureStatus = 101;

// How long an expiry timer of a dropped-file receipt waits.
constexpr auto kReceiptTimer = kReceiptLifetime;

// When the start-up burst (the store's first queries, the first window's commands, the update check) is over
// and the heap it freed in the worker threads' arenas is given back; glibc keeps it otherwise (~2 MiB).
constexpr guint kStartupTrimDelaySeconds = 2;

gboolean invoke_main(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}

// Its page: the reader screen without a seed, which waits to be told its label and page address.
constexpr const char* kSpareReaderPath = "/?view=reader";
// How long after a reader window's page loaded the next spare is begun: the shown window's script and its
// commands go first, the spare's page (in the same web process) after them.
constexpr guint kSpareReaderDelayMs = 400;
// A reader window's size as the pages ask for it.
constexpr int kReaderWidth = 980;
constexpr int kReaderHeight = 760;

// Stored (compressed) size from which an entry is decompressed off the main thread.
constexpr std::size_t kLargeEntryStoredBytes = 256 * 1024;
// An answer's value is freed before its text is handed to the webview above this size, after it below.
constexpr std::size_t kReplyKeptWhileSent = 4 * 1024 * 1024;

// Whether the entry the path names is large enough to be decompressed on the runtime.
bool answered_on_runtime(const EmbeddedAssetTable& assets, std::string_view path) {
    const auto stored = assets.lookup(path);
    return stored && stored->size() >= kLargeEntryStoredBytes;
}

bool is_app_page(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

void finish_with(WebKitURISchemeRequest* request, guint status, const std::string& type, std::string bytes,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* owned = new std::string(std::move(bytes));
    const auto size = static_cast<gint64>(owned->size());
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type given above is not visible to scripts as a header; name it again.
    soup_message_headers_append(h, "Content-Type", type.c_str());
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

namespace {
// The store is opened on the blocking pool (the release self-test waits for it; a normal start does not).
asio::awaitable<std::shared_ptr<AppState>> prepare_on_runtime(std::filesystem::path data_dir,
                                                              std::filesystem::path classifier_dir,
                                                              ClassifierAtSetup classifier) {
    auto run_prepare_application_state = [&data_dir, &classifier_dir, classifier] {
        return prepare_application_state(data_dir, classifier_dir, classifier);
    };
    auto state = co_await async::run_blocking(run_prepare_application_state);
    // Bodies the background hydration stored are classified next. A weak reference: the manager that
    // calls the hook belongs to the state.
    std::weak_ptr<AppState> weak = state;
    auto executor = co_await asio::this_coro::executor;
    state->realtime.set_hydration_complete_hook([weak, executor] {
        if (auto current = weak.lock()) kick_classification(current, executor);
    });
    co_return state;
}
}  // namespace

std::filesystem::path local_data_directory() {
    return std::filesystem::path(g_get_user_data_dir()) / std::string(kIdentifier);
}

Shell::Shell(DesktopContext context, ShellOptions options)
    : context_(std::move(context)), options_(options), runtime_(std::make_unique<async::Runtime>()),
      receipts_(std::make_shared<DroppedFileReceiptStore>()) {
    g_shell = this;
}

Shell::~Shell() {
    runtime_.reset();
    g_shell = nullptr;
}

Shell& Shell::instance() { return *g_shell; }

void Shell::run_on_main(std::function<void()> fn) {
    g_main_context_invoke(nullptr, invoke_main, new std::function<void()>(std::move(fn)));
}

void Shell::request_mailto(std::string url) {
    pending_mailtos_.push_back(std::move(url));
    deliver_pending_mailtos();
}

void Shell::deliver_pending_mailtos() {
    auto* main = find_window("main");
    if (!main || !main->listened_events.count(kMailtoEvent)) return;
    auto pending = std::move(pending_mailtos_);
    pending_mailtos_.clear();
    for (const auto& url : pending) emit_to("main", kMailtoEvent, json::Json(url));
}

void Shell::quit(int status) {
    exit_status_ = status;
    gtk_main_quit();
}

ShellWindow* Shell::find_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Shell::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_)
        if (!w->spare) out.push_back(label);
    return out;
}

std::optional<std::string> Shell::focused_window_label() const {
    for (const auto& [label, w] : windows_)
        if (gtk_window_is_active(w->window)) return label;
    return std::nullopt;
}

namespace {

// One bridge message of a page: a whole request's JSON text, or a part of a larger one
// {"transfer", "part", "last", "text"}, or a part of one of its long string values, which also names the
// value and its size {..., "value", "size"} (parts from a page outside the application are not kept).
// Answers the request once it is whole, its long values back in place; the text is parsed as it came,
// without another copy of it, and the long values are taken as they are, not parsed.
std::optional<json::Json> read_bridge_request(ShellWindow& w, JSCValue* value, bool app_page) {
    auto malformed = [] { return Error("malformed bridge request", ErrorKind::invalid_input); };
    if (!jsc_value_is_object(value)) {
        std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
        json::Json request = json::parse_strict(text ? std::string_view(text.get()) : std::string_view());
        text.reset();
        restore_long_values(request, {});
        return request;
    }
    if (!app_page) throw malformed();
    auto property = [value](const char* name) {
        return std::unique_ptr<JSCValue, decltype(&g_object_unref)>(jsc_value_object_get_property(value, name),
                                                                     g_object_unref);
    };
    auto count = [&](const char* name) {
        auto v = property(name);
        const double n = jsc_value_is_number(v.get()) ? jsc_value_to_double(v.get()) : -1;
        if (!(n >= 0 && n <= 9007199254740991.0 && n == static_cast<double>(static_cast<std::uint64_t>(n))))
            throw malformed();
        return static_cast<std::uint64_t>(n);
    };
    BridgePart part;
    part.transfer = count("transfer");
    part.index = count("part");
    if (!jsc_value_is_undefined(property("value").get())) {
        part.value = count("value");
        part.value_size = count("size");
    }
    auto last = property("last"), text = property("text");
    if (!jsc_value_is_boolean(last.get()) || !jsc_value_is_string(text.get())) throw malformed();
    part.last = jsc_value_to_boolean(last.get());
    // As bytes: a long value may hold U+0000, which a C string would end at.
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(text.get()), g_bytes_unref);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    part.text = std::string_view(data ? data : "", data ? size : 0);
    std::optional<BridgeRequestText> whole = w.incoming_parts.add(part);
    bytes.reset();
    if (!whole) return std::nullopt;
    json::Json request = json::parse_strict_pieces(std::move(whole->pieces));
    restore_long_values(request, std::move(whole->long_values));
    return request;
}

}  // namespace

struct ShellCallbacks {
    static void answer_application_request(WebKitURISchemeRequest* request, std::optional<ServedAsset> served) {
        if (!served) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no document in the embedded assets");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        std::vector<std::pair<std::string, std::string>> headers;
        if (!served->content_security_policy.empty())
            headers.emplace_back("Content-Security-Policy", served->content_security_policy);
        finish_with(request, 200, served->content_type, std::move(served->bytes), headers);
    }

    // The page's documents, scripts, styles and fonts decompress in a millisecond or two and are answered
    // here, on the main thread: handing each to a runtime thread and back cost two thread switches per
    // request while the page loads, and each runtime thread it landed on kept a malloc arena of its own
    // holding the decompressed copies. Larger entries (the translation engine) are decompressed on the
    // runtime, so that never holds up the windows; WebKit is told the answer back on the main thread.
    static void uri_scheme(WebKitURISchemeRequest* request, gpointer) {
        auto& shell = Shell::instance();
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        std::string path = raw_path ? raw_path : "/";
        if (!answered_on_runtime(shell.context().assets, path)) {
            answer_application_request(request, serve_application_request(shell.context().assets, path));
            return;
        }
        g_object_ref(request);
        asio::post(shell.runtime().executor(), [request, path, &shell] {
            auto served = serve_application_request(shell.context().assets, path);
            Shell::run_on_main([request, served = std::move(served)]() mutable {
                answer_application_request(request, std::move(served));
                g_object_unref(request);
            });
        });
    }

    // Language-pack files under the asset scope; nothing else on the disk is readable by pages. A pack's
    // model is tens of megabytes: read on the blocking pool, so no window waits for the disk, and handed
    // to WebKit back on the main thread.
    static void asset_scheme(WebKitURISchemeRequest* request, gpointer) {
        auto& shell = Shell::instance();
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<std::string> range;
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
            if (const char* value = soup_message_headers_get_one(h, "Range")) range = value;
        g_object_ref(request);
        auto read = [](std::filesystem::path root, std::string uri, std::optional<std::string> range,
                       WebKitURISchemeRequest* request) -> asio::awaitable<void> {
            auto answer = std::make_shared<AssetAnswer>();
            auto work = [&root, &uri, &range] { return answer_asset_request(root, uri, range, kAppOrigin); };
            try {
                *answer = co_await async::run_blocking(std::move(work));
            } catch (...) {
                answer->status = 500;
                answer->content_type = "text/plain";
                answer->headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
                answer->body = "the file could not be read";
            }
            Shell::run_on_main([request, answer] {
                finish_with(request, answer->status, answer->content_type, std::move(answer->body), answer->headers);
                g_object_unref(request);
            });
        };
        async::spawn(shell.runtime().executor(), read(shell.asset_scope_root_, uri ? uri : "", std::move(range), request));
    }

    static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        auto& shell = Shell::instance();
        webkit_script_message_reply_ref(reply);
        std::string label = w->label;
        const char* uri = webkit_web_view_get_uri(w->view);
        json::Json request;
        std::uint64_t id = 0;
        try {
            std::optional<json::Json> whole = read_bridge_request(*w, value, is_app_page(uri));
            if (!whole) {
                // A part of a larger request: acknowledged so that the page sends the next one.
                JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
                webkit_script_message_reply_return_value(reply, ack);
                g_object_unref(ack);
                webkit_script_message_reply_unref(reply);
                return TRUE;
            }
            request = std::move(*whole);
            id = request.value("id", std::uint64_t{0});
        } catch (...) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge request");
            webkit_script_message_reply_unref(reply);
            return TRUE;
        }
        auto* context = jsc_value_get_context(value);
        g_object_ref(context);
        auto answered = std::make_shared<bool>(false);
        auto encode = [id](bool ok, json::Json& value) { return reply_envelope_text(id, ok, value); };
        auto send = [reply, context, answered](std::string text) {
            if (*answered) return;
            *answered = true;
            // Given with its length the text is made a string in half the time a C string takes (that one is
            // converted character by character).
            GBytes* bytes = g_bytes_new_static(text.data(), text.size());
            JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            std::string().swap(text);
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        Resolver resolve = [encode, send, answered](bool ok, json::Json result) {
            if (*answered) return;
            std::string text = encode(ok, result);
            // A page of conversations is let go only once it is on its way (freeing its thousands of values
            // takes as long as writing them); an answer that carries attachments of tens of megabytes is let
            // go at once, and its text once handed to the webview.
            if (text.size() > kReplyKeptWhileSent) result = nullptr;
            send(std::move(text));
        };
        // Only the application's own pages reach the commands; a page from anywhere else is refused all.
        std::string command = request.contains("cmd") && request["cmd"].is_string() ? request["cmd"].get<std::string>() : "";
        if (!is_app_page(uri)) {
            resolve(false, json::Json("Command " + command + " not allowed by ACL"));
            return TRUE;
        }
        // The arguments are moved out (they may hold attachments of tens of megabytes) and the rest let go.
        json::Json args = json::Json::object();
        if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
        request = nullptr;
        shell.invoke(Invocation{command, std::move(args), label, std::move(resolve), std::move(encode), std::move(send)});
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
        const char* uri = webkit_uri_request_get_uri(req);
        std::string_view u(uri ? uri : "");
        // A window that shows an application page only ever moves to another application page: the
        // application makes no frames and messages carry none, so nothing else may load in it (an empty
        // page only before the first application page).
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (is_app_page(uri) || (u == "about:blank" && !is_app_page(webkit_web_view_get_uri(view)))))
            return FALSE;
        if (!webkit_navigation_action_get_frame_name(nav) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            !webkit_navigation_action_is_user_gesture(nav)) {
            // Sub-frame loads and script navigations away from the application are simply refused.
        }
        // Everything outside the application's origin stays out of its windows; web and mail links the
        // user clicked go to the system's opener.
        webkit_policy_decision_ignore(decision);
        if (webkit_navigation_action_is_user_gesture(nav) &&
            (u.starts_with("http:") || u.starts_with("https:") || u.starts_with("mailto:"))) {
            try {
                open_with_system(std::string(u));
            } catch (const std::exception& e) {
                spdlog::warn("could not open link: {}", e.what());
            }
        }
        return TRUE;
    }

    // window.open() and target=_blank never make webviews of their own.
    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // A page closed from outside (a WebDriver session's window close) takes its window with it, rather than
    // leaving an empty one behind; the mailbox window is never closed this way.
    static void view_closed(WebKitWebView*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        if (w->label != "main") gtk_widget_destroy(GTK_WIDGET(w->window));
    }

    static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        if (w->label == "main") {
            gtk_widget_hide(widget);
            return TRUE;
        }
        // The page may refuse (a compose window while it sends): its unload listeners are asked first,
        // as a browser would. A page that no longer answers, or whose answer fails, is closed.
        if (!webkit_web_view_get_is_web_process_responsive(w->view)) return FALSE;
        static constexpr const char* kAsk =
            "(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e);"
            " return !e.defaultPrevented; })()";
        webkit_web_view_evaluate_javascript(w->view, kAsk, -1, nullptr, nullptr, nullptr, close_answered,
                                            new std::string(w->label));
        return TRUE;
    }

    static void close_answered(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> label(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* answer = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        const bool may_close = !answer || jsc_value_to_boolean(answer);
        if (answer) g_object_unref(answer);
        if (error) g_error_free(error);
        auto* w = Shell::instance().find_window(*label);
        if (!w) return;
        if (!may_close) {
            spdlog::info("window {} refused to close", *label);
            return;
        }
        gtk_widget_destroy(GTK_WIDGET(w->window));
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        // A page begun again must say anew that it waits for a seed.
        if (event == WEBKIT_LOAD_STARTED) w->spare_ready = false;
        if (event == WEBKIT_LOAD_COMMITTED) w->page_committed = true;
        if (event != WEBKIT_LOAD_FINISHED) return;
        w->page_loaded = true;
        if (!w->make_spare_after_load) return;
        w->make_spare_after_load = false;
        g_timeout_add(kSpareReaderDelayMs, +[](gpointer) -> gboolean {
            Shell::instance().make_spare_reader();
            return G_SOURCE_REMOVE;
        }, nullptr);
    }

    // A spare whose page is gone is let go; the next reader window is made new and brings another. Any other
    // window shows its page again: the mailbox window and its reader windows share one web process, so one
    // page's crash would otherwise leave them all blank.
    static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        if (!w->spare) {
            if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && is_app_page(webkit_web_view_get_uri(view)))
                webkit_web_view_reload(view);
            return;
        }
        // Never handed out from now on, and its window goes once this signal is over: WebKit writes to the view
        // after its handlers return, and the window holds the view's last reference (destroyed here, the view
        // was freed under WebKit and the whole application ended with a segmentation fault).
        w->spare_ready = false;
        Shell::instance().spare_reader_wanted_ = false;
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer window) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(window));
            return G_SOURCE_REMOVE;
        }, g_object_ref(w->window), g_object_unref);
    }

    static void destroyed(GtkWidget*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        std::string label = w->label;
        Shell::instance().receipts()->revoke_window(label);
        Shell::run_on_main([label] { Shell::instance().forget_window(label); });
    }

    // The page sees no drag events of its own while the shell takes the drop: it is told of them instead.
    static void drag_event(ShellWindow& w, const char* kind, gint x, gint y) {
        json::Json payload = json::Json::object();
        payload["x"] = x;
        payload["y"] = y;
        Shell::instance().emit_to(w.label, std::string("pelso://drag-") + kind, payload);
    }

    static gboolean drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        if (!w->drag_inside) {
            w->drag_inside = true;
            drag_event(*w, "enter", x, y);
        }
        drag_event(*w, "over", x, y);
        return TRUE;
    }

    static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        if (!w->drag_inside) return;
        w->drag_inside = false;
        drag_event(*w, "leave", 0, 0);
    }

    // The one request for the dropped data: the destination has no default handlers that would ask again.
    static gboolean drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        w->drag_inside = false;
        drag_event(*w, "drop", x, y);
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void drag_data_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                   guint time, gpointer user) {
        auto* w = static_cast<ShellWindow*>(user);
        std::vector<std::filesystem::path> paths;
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** u = uris; u && *u; ++u) {
            gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
            if (file) {
                paths.emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        Shell::instance().on_drop(*w, paths);
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
        auto& shell = Shell::instance();
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, shell.context().configuration.product_name.c_str());
        const auto& v = shell.context().version;
        webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                            static_cast<guint64>(v.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), nullptr);
    }

    // The driver's session drives the main window (or the window the options name): it is made for the
    // session, under that label; later ones get labels of no role.
    static WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer) {
        auto& shell = Shell::instance();
        const auto& main = shell.context().configuration.main_window;
        const std::string first = shell.options().automation_window.empty() ? main.label : shell.options().automation_window;
        std::string label = shell.find_window(first) ? "automation-" + Uuid::new_v4().to_string() : first;
        WindowRequest request{main};
        request.label = label;
        request.url = "about:blank";
        auto* w = shell.create_window(request, true);
        return w->view;
    }
};

void Shell::register_protocols() {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (local_data_directory() / "webview").c_str(), "base-cache-directory",
        (std::filesystem::path(g_get_user_cache_dir()) / std::string(kIdentifier) / "webview").c_str(), nullptr);
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    if (auto pem = test_page_certificate()) {
        GError* error = nullptr;
        if (GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem->c_str(), -1, &error)) {
            webkit_web_context_allow_tls_certificate_for_host(web_context_, cert, "127.0.0.1");
            g_object_unref(cert);
        } else {
            spdlog::warn("the test page certificate cannot be read: {}", error->message);
            g_error_free(error);
        }
    }
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), ShellCallbacks::uri_scheme,
                                           nullptr, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(),
                                           ShellCallbacks::asset_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), nullptr);
    }
}

void Shell::install_bridge(ShellWindow& w) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content_manager, kBridgeHandler,
                                                                           kBridgeWorld);
    g_signal_connect(w.content_manager, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(ShellCallbacks::script_message), &w);
    install_page_scripts(w);
}

void Shell::install_page_scripts(ShellWindow& w) {
    const char* allow[] = {"pelso://localhost/*", nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(w.content_manager, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* page = webkit_user_script_new(page_interface_script(w.label).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w.content_manager, page);
    webkit_user_script_unref(page);
}

ShellWindow* Shell::create_window(const WindowRequest& request, bool controlled_by_automation) {
    if (windows_.count(request.label)) throw Error("a webview with label `" + request.label + "` already exists", ErrorKind::conflict);
    auto w = std::make_unique<ShellWindow>();
    w->label = request.label;
    w->spare = request.label == kSpareReaderLabel;
    w->content_manager = webkit_user_content_manager_new();
    install_bridge(*w);
    if (w->spare) {
        g_signal_connect(w->content_manager, "script-message-received::spareReaderReady",
                         G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer data) {
                             static_cast<ShellWindow*>(data)->spare_ready = true;
                         }),
                         w.get());
        webkit_user_content_manager_register_script_message_handler(w->content_manager, "spareReaderReady");
    }
    // The start-up benchmark learns when the page first painted (it runs the program without a driver).
    if (std::getenv("PELSO_REPORT_FIRST_PAINT")) {
        g_signal_connect(w->content_manager, "script-message-received::firstPaint",
                         G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                             std::fputs("first-paint\n", stdout);
                             std::fflush(stdout);
                         }),
                         nullptr);
        webkit_user_content_manager_register_script_message_handler(w->content_manager, "firstPaint");
        // And when the mailbox list first painted rows (the page's first paint may be an empty list).
        g_signal_connect(w->content_manager, "script-message-received::firstRows",
                         G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                             std::fputs("first-rows\n", stdout);
                             std::fflush(stdout);
                         }),
                         nullptr);
        webkit_user_content_manager_register_script_message_handler(w->content_manager, "firstRows");
    }
    // A reader window's page runs in the mailbox window's web process: no process is launched for it, and its
    // page's storage is the mailbox page's at once. Both show only the application's own pages, and a message's
    // HTML is held apart from the page the same way in the reading pane and the reader window.
    ShellWindow* mailbox = nullptr;
    if (context_.access.role_of(request.label) == WindowRole::reader) mailbox = find_window("main");
    // A related view is under automation when the mailbox window is; WebKit refuses the flag beside it.
    if (mailbox)
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", mailbox->view, "user-content-manager",
                                               w->content_manager, nullptr));
    else
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                               w->content_manager, "is-controlled-by-automation",
                                               controlled_by_automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("PELSO_DEVTOOLS") != nullptr);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // A group of its own, so that a dialog modal to this window holds this window only: in the shared default
    // group a dialog over a reader window took the keyboard and mouse from every window of the application.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, w->window);
    g_object_unref(group);
    gtk_window_set_title(w->window, request.title.c_str());
    gtk_window_set_default_size(w->window, request.width, request.height);
    if (request.min_width > 0) {
        GdkGeometry g{};
        g.min_width = request.min_width;
        g.min_height = request.min_height;
        gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (request.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    gtk_window_set_role(w->window, request.label.c_str());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (request.label == "main") gtk_box_pack_start(GTK_BOX(box), build_menu_bar(w->window), FALSE, FALSE, 0);
    else install_menu_accelerators(w->window);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), box);

    // Dropped files reach the back end only; WebKit must not navigate to them.
    // No default handlers: with them GTK asks for the data on drop as well, and one drop gave two receipts.
    gtk_drag_dest_set(GTK_WIDGET(w->view), static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(w->view));
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(ShellCallbacks::drag_motion), w.get());
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(ShellCallbacks::drag_leave), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(ShellCallbacks::drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(ShellCallbacks::drag_data_received), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(ShellCallbacks::create_view), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::view_closed), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::destroyed), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(ShellCallbacks::web_process_terminated), w.get());

    if (request.url != "about:blank") webkit_web_view_load_uri(w->view, request.url.c_str());
    if (w->spare) {
        // Mapped, so that WebKit runs its page as a shown one (painting, timers, animation frames), but outside
        // the screen, undecorated, unfocusable and out of the window manager's hands until it is handed out.
        gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
        gtk_window_set_decorated(w->window, FALSE);
        gtk_window_set_skip_taskbar_hint(w->window, TRUE);
        gtk_window_set_skip_pager_hint(w->window, TRUE);
        gtk_window_set_accept_focus(w->window, FALSE);
        gtk_window_set_focus_on_map(w->window, FALSE);
        gtk_widget_show_all(box);
        gtk_widget_realize(GTK_WIDGET(w->window));
        gdk_window_set_override_redirect(gtk_widget_get_window(GTK_WIDGET(w->window)), TRUE);
        gtk_window_move(w->window, -request.width - 1000, -request.height - 1000);
        gtk_widget_show(GTK_WIDGET(w->window));
    } else {
        gtk_widget_show_all(GTK_WIDGET(w->window));
        if (!request.visible) gtk_widget_hide(GTK_WIDGET(w->window));
    }
    auto* raw = w.get();
    windows_[request.label] = std::move(w);
    return raw;
}

void Shell::forget_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    g_object_unref(it->second->content_manager);
    windows_.erase(it);
}

ShellWindow* Shell::open_reader_window(const WindowRequest& request, bool controlled_by_automation) {
    if (windows_.count(request.label)) throw Error("a webview with label `" + request.label + "` already exists", ErrorKind::conflict);
    ShellWindow* w = adopt_spare_reader(request);
    if (w) spare_reader_wanted_ = false;
    else w = create_window(request, controlled_by_automation);
    schedule_spare_reader(*w);
    return w;
}

ShellWindow* Shell::adopt_spare_reader(const WindowRequest& request) {
    auto it = windows_.find(kSpareReaderLabel);
    // One whose page is not yet waiting for its seed stays the spare; this request gets a new window.
    if (it == windows_.end() || !it->second->spare_ready) return nullptr;
    std::unique_ptr<ShellWindow> owned = std::move(it->second);
    windows_.erase(it);
    ShellWindow& w = *owned;
    w.spare = false;
    w.label = request.label;
    webkit_user_content_manager_unregister_script_message_handler(w.content_manager, "spareReaderReady");
    // A reload of the page, and every later page of the window, is given the new label at document start.
    webkit_user_content_manager_remove_all_scripts(w.content_manager);
    install_page_scripts(w);
    // The running page learns its label and takes the address it would have been opened at (its seed).
    const std::string path = request.url.substr(std::string(kAppOrigin).size());
    const std::string code = "window.__PELSO__ && window.__PELSO__.__adopt(" + json::dump(json::Json(request.label)) +
                             ", " + json::dump(json::Json(path)) + ");";
    webkit_web_view_evaluate_javascript(w.view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);

    // Unmapped for a moment so that the window manager takes it as any new window when it is mapped again.
    GtkWidget* top = GTK_WIDGET(w.window);
    gtk_widget_hide(top);
    gdk_window_set_override_redirect(gtk_widget_get_window(top), FALSE);
    gtk_window_set_decorated(w.window, TRUE);
    gtk_window_set_skip_taskbar_hint(w.window, FALSE);
    gtk_window_set_skip_pager_hint(w.window, FALSE);
    gtk_window_set_accept_focus(w.window, TRUE);
    gtk_window_set_focus_on_map(w.window, TRUE);
    gtk_window_set_title(w.window, request.title.c_str());
    if (request.min_width > 0) {
        GdkGeometry g{};
        g.min_width = request.min_width;
        g.min_height = request.min_height;
        gtk_window_set_geometry_hints(w.window, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_resize(w.window, request.width, request.height);
    if (request.center) {
        // Where a new window of this size is placed: the middle of the primary monitor's work area.
        GdkDisplay* display = gtk_widget_get_display(top);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area{0, 0, request.width, request.height};
        if (monitor) gdk_monitor_get_workarea(monitor, &area);
        gtk_window_move(w.window, area.x + std::max(0, (area.width - request.width) / 2),
                        area.y + std::max(0, (area.height - request.height) / 2));
    }
    gtk_window_set_role(w.window, request.label.c_str());
    auto* raw = owned.get();
    windows_[request.label] = std::move(owned);
    if (request.visible) {
        gtk_widget_show(top);
        gtk_window_present(raw->window);
    }
    return raw;
}

// The spare is made after the first reader window of a launch, not at start: though its page runs in the
// mailbox window's web process, it holds tens of megabytes that a launch which never opens a reader window
// should not carry.
void Shell::schedule_spare_reader(ShellWindow& reader) {
    if (spare_reader_wanted_) return;
    spare_reader_wanted_ = true;
    reader.make_spare_after_load = true;
    if (reader.page_loaded) {
        reader.make_spare_after_load = false;
        g_timeout_add(kSpareReaderDelayMs, +[](gpointer) -> gboolean {
            Shell::instance().make_spare_reader();
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
}

void Shell::make_spare_reader() {
    if (windows_.count(kSpareReaderLabel)) return;
    // Kept out of sight by placing it outside the screen, which only an X11 display lets the shell do.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        spare_reader_wanted_ = false;
        return;
    }
    WindowRequest request;
    request.label = kSpareReaderLabel;
    request.url = std::string(kAppOrigin) + kSpareReaderPath;
    // No title until handed out: nothing looking for the application's windows by name takes it for one.
    request.title = "";
    // A reader window's size, so that the page is laid out as it will be shown.
    request.width = kReaderWidth;
    request.height = kReaderHeight;
    request.visible = false;
    try {
        create_window(request, options_.automation);
    } catch (const std::exception& e) {
        spare_reader_wanted_ = false;
        spdlog::warn("the spare reader window could not be made: {}", e.what());
    }
}

void Shell::show_main_window() {
    auto* w = find_window("main");
    if (!w) return;
    gtk_window_deiconify(w->window);
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
}

void Shell::request_close(const std::string& label) {
    auto* w = find_window(label);
    if (!w) return;
    // The same path as the window's close button: the main window's handler hides it.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    event->any.window = gdk ? GDK_WINDOW(g_object_ref(gdk)) : nullptr;
    event->any.send_event = TRUE;
    gboolean handled = gtk_widget_event(GTK_WIDGET(w->window), event);
    gdk_event_free(event);
    if (!handled) gtk_widget_destroy(GTK_WIDGET(w->window));
}

void Shell::emit(const std::string& event, const json::Json& payload) {
    for (auto& [label, w] : windows_)
        if (w->listened_events.count(event)) emit_to(label, event, payload);
}

bool Shell::emit_to(const std::string& label, const std::string& event, const json::Json& payload) {
    auto* w = find_window(label);
    if (!w) return false;
    std::string code = "window.__PELSO__ && window.__PELSO__.__emit(" + json::dump(json::Json(event)) + ", " +
                       json::dump(payload) + ");";
    webkit_web_view_evaluate_javascript(w->view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
}

void Shell::send_to_channel(const std::string& label, std::uint64_t channel, const json::Json& message) {
    auto* w = find_window(label);
    if (!w) return;
    std::string code = "window.__PELSO__ && window.__PELSO__.__channel(" + std::to_string(channel) + ", " +
                       json::dump(message) + ");";
    webkit_web_view_evaluate_javascript(w->view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::invoke(Invocation invocation) {
    if (!state_) {
        waiting_for_state_.push_back(std::move(invocation));
        return;
    }
    if (auto refusal = context_.access.check(invocation.command, invocation.window_label, true)) {
        invocation.resolve(false, json::Json(*refusal));
        return;
    }
    if (invocation.command.starts_with("plugin:")) {
        run_shell_operation(*this, std::move(invocation));
        return;
    }
    if (!dispatch_command(*this, invocation))
        invocation.resolve(false, json::Json("command " + invocation.command + " not found"));
}

void Shell::on_drop(ShellWindow& w, const std::vector<std::filesystem::path>& paths) {
    const std::string label = w.label;
    try {
        std::string receipt = receipts_->issue(label, paths);
        auto receipts = receipts_;
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(kReceiptTimer.count()),
            [](gpointer data) -> gboolean {
                auto* r = static_cast<std::string*>(data);
                Shell::instance().receipts()->expire_at(*r, DroppedFileReceiptStore::Clock::now());
                return G_SOURCE_REMOVE;
            },
            new std::string(receipt), [](gpointer data) { delete static_cast<std::string*>(data); });
        if (!emit_to(label, "pelso://dropped-file-receipt", json::Json(receipt)))
            spdlog::warn("could not deliver dropped-file receipt (window {})", label);
    } catch (const std::exception& e) {
        std::string text = e.what();
        if (auto* pe = dynamic_cast<const Error*>(&e)) text = pe->message();
        if (!emit_to(label, "pelso://dropped-file-error", json::Json(text)))
            spdlog::warn("could not deliver dropped-file error (window {}): {}", label, text);
    }
}

void Shell::setup() {
    // Notification identity first: every later notification is sent under it.
    notifier_ = std::make_unique<Notifier>(context_.configuration.identifier);
    tray_ = std::make_unique<Tray>();

    std::filesystem::path data_dir;
    const char* smoke = std::getenv("PELSO_RELEASE_SMOKE_TEST");
    const bool self_test = smoke && std::string_view(smoke) == "1";
    if (self_test) {
        const char* dir = std::getenv("PELSO_RELEASE_SMOKE_DATA_DIR");
        if (!dir) throw Error("PELSO_RELEASE_SMOKE_DATA_DIR is required for release smoke tests", ErrorKind::invalid_input);
        data_dir = dir;
    } else if (const char* dir = std::getenv("PELSO_DATA_DIR"); dir && *dir) {
        // The same choice of store as the command-line tool's, so both programs can share one.
        data_dir = dir;
    } else {
        data_dir = local_data_directory();
    }
    // The packs are installed beneath the data directory in use (also one PELSO_DATA_DIR names).
    asset_scope_root_ = translation::models_root(data_dir);

    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message(), ErrorKind::io);
    if (!exe.has_parent_path()) throw Error("development executable has no parent");
    // Beside the program in the build tree; in an installed tree, with the shared data.
    auto classifier_dir = exe.parent_path() / kClassifierResource;
    if (const auto installed = exe.parent_path().parent_path() / kInstalledClassifierResource;
        !std::filesystem::exists(classifier_dir, ec) && std::filesystem::exists(installed, ec))
        classifier_dir = installed;

    if (self_test) {
        state_ = runtime_->block_on(prepare_on_runtime(data_dir, classifier_dir, ClassifierAtSetup::load));
        std::fputs("PELSO_RELEASE_SMOKE_TEST_OK\n", stderr);
        std::fflush(stderr);
        self_test_done_ = true;
        return;
    }
    if (options_.background)
        if (auto* main = find_window("main")) gtk_widget_hide(GTK_WIDGET(main->window));
    // The store is opened while the main loop runs, so the window's page loads meanwhile (its requests are
    // answered on this thread); commands the page sends before then wait for the state.
    auto prepare = [](Shell* shell, std::filesystem::path data_dir,
                      std::filesystem::path classifier_dir) -> asio::awaitable<void> {
        std::shared_ptr<AppState> state;
        std::optional<std::string> failure;
        try {
            state = co_await prepare_on_runtime(std::move(data_dir), std::move(classifier_dir), ClassifierAtSetup::check);
        } catch (...) {
            failure = current_exception_as_error().full_message();
        }
        Shell::run_on_main([shell, state = std::move(state), failure = std::move(failure)]() mutable {
            if (failure) {
                std::fprintf(stderr, "pelso-desktop: set-up failed: %s\n", failure->c_str());
                std::exit(101);
            }
            shell->finish_setup(std::move(state));
        });
    };
    async::spawn(runtime_->executor(), prepare(this, std::move(data_dir), std::move(classifier_dir)));
}

void Shell::finish_setup(std::shared_ptr<AppState> state) {
    state_ = std::move(state);
    state_->publish = [](const std::string& event, const json::Json& payload) {
        Shell::run_on_main([event, payload] { Shell::instance().emit(event, payload); });
    };
    async::spawn(runtime_->executor(), run_startup_task(state_));
    auto waiting = std::move(waiting_for_state_);
    waiting_for_state_.clear();
    for (auto& invocation : waiting) invoke(std::move(invocation));
}

int Shell::run(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto mailtos = mailto_arguments(args);
    // One copy per session (the release self-test only checks this one and ends). A second launch hands
    // its links to the running copy, which comes forward, and ends before it opens a window.
    const char* smoke = std::getenv("PELSO_RELEASE_SMOKE_TEST");
    if (!(smoke && std::string_view(smoke) == "1")) {
        single_instance_ = std::make_unique<SingleInstance>();
        SingleInstance::Handlers handlers;
        handlers.activate = [this](std::string startup_id) {
            if (auto* main = find_window("main"); main && !startup_id.empty())
                gtk_window_set_startup_id(main->window, startup_id.c_str());
            show_main_window();
        };
        handlers.open_mailto = [this](std::string url) { request_mailto(std::move(url)); };
        const auto outcome = single_instance_->claim(std::string(kIdentifier), mailtos, !options_.background,
                                                     options_.automation, std::move(handlers));
        if (outcome == SingleInstance::Outcome::forwarded) {
            spdlog::info("another copy of Pelso is running; it was asked to come forward");
            return 0;
        }
    }
    for (const auto& url : mailtos) pending_mailtos_.push_back(url);
    // The application's id names its windows to the desktop (the Wayland app id), and their class is the
    // one the launcher entry names (StartupWMClass); GTK's start would derive the class from the name.
    g_set_prgname(std::string(kIdentifier).c_str());
    // The only failure of the shell's own start: no display to show windows on.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = gdk_get_display_arg_name();
        if (!display) display = std::getenv("DISPLAY");
        std::fprintf(stderr, "Pelso desktop runtime failed: cannot open display%s%s\n", display ? ": " : "",
                     display ? display : "");
        return kRuntimeFailureStatus;
    }
    gdk_set_program_class(std::string(kWindowClass).c_str());
    install_app_icon();
    register_protocols();
    const auto& main = context_.configuration.main_window;
    if (!options_.automation)
        create_window(WindowRequest{main});
    try {
        setup();
    } catch (const std::exception& e) {
        std::string text = e.what();
        if (auto* pe = dynamic_cast<const Error*>(&e)) text = pe->full_message();
        std::fprintf(stderr, "pelso-desktop: set-up failed: %s\n", text.c_str());
        std::exit(101);
    }
    // About a millisecond on the main thread, once.
    g_timeout_add_seconds(kStartupTrimDelaySeconds, +[](gpointer) -> gboolean {
        ::malloc_trim(0);
        return G_SOURCE_REMOVE;
    }, nullptr);
    if (!self_test_done_) gtk_main();
    // A pack download holds a blocking-pool thread that the runtime's stop would wait for.
    if (state_) translation::cancel_all_installs(*state_);
    runtime_->stop();
    // Kept sessions are closed while the event loop they belong to still exists.
    if (state_) state_->action_sessions.drop_all();
    return exit_status_;
}

}  // namespace pelso::desktop
