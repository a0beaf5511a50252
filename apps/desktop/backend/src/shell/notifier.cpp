/*
 * Shows mail notifications through libnotify and turns a click on one back into an event for the
 * pages. show() ties a heap Pending record to the notification's default action; on_action brings
 * the main window forward unless the record names one message the user interface can open itself,
 * then emits "notification-action" with the record as JSON, and on_closed frees the record once
 * the server closes the notification. Titles and bodies lose their bidi controls and are escaped
 * only when the server announces "body-markup". read_desktop_notification and to_json convert the
 * record to and from the page's camelCase keys.
 */
#include "shell/notifier.hpp"

#include "shell/shell.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/text.hpp"

#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

namespace pelso::desktop {

namespace {

// A missing value and one of only white space both count as blank: a copy is trimmed, so an
// accountId of " " gives no reader target.
bool blank(const std::optional<std::string>& s) {
    if (!s) return true;
    gchar* copy = g_strdup(s->c_str());
    g_strstrip(copy);
    bool empty = *copy == '\0';
    g_free(copy);
    return empty;
}

// An absent field becomes JSON null, so to_json writes every key.
json::Json opt(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }

// Shared by the action and "closed" callbacks of one notification; deleted in on_closed, or in
// show() when showing fails.
struct Pending {
    DesktopNotification record;
    bool acted = false;
};

void on_action(NotifyNotification*, char*, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->acted = true;
    auto& shell = Shell::instance();
    // A record the page can open by itself leaves the choice of window to the user interface; any
    // other brings the main window up first.
    if (!notification_has_reader_target(p->record)) {
        if (auto* main = shell.find_window("main")) {
            gtk_widget_show(GTK_WIDGET(main->window));
            gtk_window_present(main->window);
        }
    }
    shell.emit("notification-action", to_json(p->record));
}

// Releases the record and the reference show() kept from notify_notification_new, so the
// notification lives until the server closes it.
void on_closed(NotifyNotification* n, gpointer data) {
    delete static_cast<Pending*>(data);
    g_object_unref(n);
}

// Servers announce "body-markup" when they read the body (and, in practice, the title) as markup.
bool server_renders_markup() {
    // Asked on each call; the list and its strings are freed together.
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

std::string notification_text(std::string_view raw, bool markup) {
    // A sender's name or subject must not reorder what the notification shows.
    const std::string text = text::without_bidi_controls(raw);
    // Without markup "<b>Ann</b>" is shown as it is; with markup it becomes
    // "&lt;b&gt;Ann&lt;/b&gt;" and reads the same on screen.
    if (!markup) return text;
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

DesktopNotification read_desktop_notification(const json::Json& v) {
    json::ObjectReader r(v, "DesktopNotification");
    DesktopNotification n;
    n.title = r.required<std::string>("title");
    n.body = r.required<std::string>("body");
    n.account_id = r.optional<std::string>("accountId");
    n.message_id = r.optional<std::string>("messageId");
    n.thread_id = r.optional<std::string>("threadId");
    n.rfc_message_id = r.optional<std::string>("rfcMessageId");
    // Title, body and count are required; the five other fields may be missing.
    n.count = r.required<std::uint64_t>("count");
    n.sound = r.optional<std::string>("sound");
    return n;
}

json::Json to_json(const DesktopNotification& n) {
    json::Json j = json::Json::object();
    j["title"] = n.title;
    j["body"] = n.body;
    j["accountId"] = opt(n.account_id);
    j["messageId"] = opt(n.message_id);
    j["threadId"] = opt(n.thread_id);
    j["rfcMessageId"] = opt(n.rfc_message_id);
    j["count"] = n.count;
    j["sound"] = opt(n.sound);
    return j;
}

bool notification_has_reader_target(const DesktopNotification& n) {
    // Count 1, accountId "a" and only threadId "t" gives true; count 2 with every id gives false.
    return n.count == 1 && !blank(n.account_id) &&
           (!blank(n.message_id) || !blank(n.rfc_message_id) || !blank(n.thread_id));
}

Notifier::Notifier(const std::string& app_name) {
    // A failed init throws, so a Notifier only exists with libnotify initialised; the destructor
    // undoes it.
    if (!notify_init(app_name.c_str())) throw Error("notification application: could not initialise libnotify");
}

Notifier::~Notifier() { notify_uninit(); }

bool Notifier::available() const {
    // The server's strings are not used, only freed; a true result means a server answered.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
    gboolean ok = notify_get_server_info(&name, &vendor, &version, &protocol_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(protocol_version);
    return ok;
}

void Notifier::show(const DesktopNotification& record) {
    const bool markup = server_renders_markup();
    NotifyNotification* n = notify_notification_new(notification_text(record.title, markup).c_str(),
                                                    notification_text(record.body, markup).c_str(), "mail-message-new");
    notify_notification_set_app_name(n, "Pelso");
    if (record.sound) notify_notification_set_hint_string(n, "sound-name", record.sound->c_str());
    // The record is copied into Pending, so the caller's record need not outlive the notification.
    auto* pending = new Pending{record};
    notify_notification_add_action(n, "default", "Open", on_action, pending, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), pending);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        std::string text = error ? error->message : "notification could not be shown";
        if (error) g_error_free(error);
        // With showing failed, the record and the notification are released here before the error
        // is thrown.
        delete pending;
        g_object_unref(n);
        throw Error(text, ErrorKind::io);
    }
}

void Notifier::show_plain(const json::Json& options) {
    // Missing title and body show as empty, and a sound is used only when it is a string.
    std::string title = options.value("title", std::string(""));
    std::string body = options.value("body", std::string(""));
    const bool markup = server_renders_markup();
    NotifyNotification* n = notify_notification_new(notification_text(title, markup).c_str(),
                                                    notification_text(body, markup).c_str(), "mail-message-new");
    if (options.contains("sound") && options["sound"].is_string())
        notify_notification_set_hint_string(n, "sound-name", options["sound"].get<std::string>().c_str());
    GError* error = nullptr;
    bool ok = notify_notification_show(n, &error);
    // The reference goes at once: no callback of this notification needs the object later.
    g_object_unref(n);
    if (!ok) {
        std::string text = error ? error->message : "notification could not be shown";
        if (error) g_error_free(error);
        throw Error(text, ErrorKind::io);
    }
}

}  // namespace pelso::desktop
