/*
 * Keeps one running copy per session by registering a GApplication subclass under the application
 * id on the session bus and acting on the result. claim wires the activate and open signals to the
 * caller's handlers, registers, and reports primary, forwarded or alone; a later launch sends
 * activate, or open with its mailto: links, to the running copy and flushes the bus before
 * returning. The subclass carries the launcher's activation token from the sending process's
 * platform data to the receiving copy, where startup_id_of hands it to the activate handler.
 * release_name and reclaim_name talk to the bus daemon directly, and do nothing until claim has
 * created the application with a bus connection.
 */
#include "shell/single_instance.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace pelso::desktop {

namespace {

// A link longer than this is no mail address a person clicked; it is not passed on.
constexpr std::size_t kMaxMailtoBytes = 64 * 1024;

// Length is checked before any character is read, then the first seven characters are compared
// case-insensitively, so "MAILTO:a@b" passes and "mail" or an over-long link is refused.
bool is_mailto(std::string_view text) {
    constexpr std::string_view kScheme = "mailto:";
    if (text.size() < kScheme.size() || text.size() > kMaxMailtoBytes) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (g_ascii_tolower(text[i]) != kScheme[i]) return false;
    return true;
}

// org.freedesktop.DBus RequestName's flag: fail at once rather than wait in the queue.
constexpr guint32 kDoNotQueue = 4;

// GApplication with the launch's startup-notification token passed to the running copy, so that the
// desktop lets it take the focus when it comes forward (and ends the launcher's busy cursor).
struct PelsoApplication {
    // The GApplication must be the first member so that a PelsoApplication* and a GApplication*
    // address the same object, which the casts below rely on.
    GApplication parent;
    // Owned copy of the token from the latest emission, replaced on each one and freed in
    // finalize; null when the latest emission carried none.
    gchar* startup_id;
};
struct PelsoApplicationClass {
    GApplicationClass parent_class;
};

G_DEFINE_TYPE(PelsoApplication, pelso_application, G_TYPE_APPLICATION)

constexpr const char* kStartupIdKey = "desktop-startup-id";

// Runs in the launching process when it sends a request to the running copy. The parent's entries
// are kept; XDG_ACTIVATION_TOKEN is preferred, DESKTOP_STARTUP_ID is the fallback, an empty
// variable counts as unset, and with neither set no entry is added.
void pelso_application_add_platform_data(GApplication* app, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(pelso_application_parent_class)->add_platform_data(app, builder);
    const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
    if (!token || !*token) token = g_getenv("DESKTOP_STARTUP_ID");
    if (token && *token) g_variant_builder_add(builder, "{sv}", kStartupIdKey, g_variant_new_string(token));
}

// Runs in the receiving copy before each activate or open signal. The old token is cleared first
// so a launch without one never reuses an earlier launch's token; "&s" borrows the string from
// platform_data, hence the g_strdup.
void pelso_application_before_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(pelso_application_parent_class)->before_emit(app, platform_data);
    auto* self = reinterpret_cast<PelsoApplication*>(app);
    g_clear_pointer(&self->startup_id, g_free);
    const char* id = nullptr;
    if (platform_data && g_variant_lookup(platform_data, kStartupIdKey, "&s", &id) && id && *id)
        self->startup_id = g_strdup(id);
}

void pelso_application_finalize(GObject* object) {
    g_free(reinterpret_cast<PelsoApplication*>(object)->startup_id);
    G_OBJECT_CLASS(pelso_application_parent_class)->finalize(object);
}

void pelso_application_init(PelsoApplication* self) { self->startup_id = nullptr; }

// Each override chains to the parent first, so GApplication's own platform data, emission and
// teardown still happen.
void pelso_application_class_init(PelsoApplicationClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = pelso_application_finalize;
    G_APPLICATION_CLASS(klass)->add_platform_data = pelso_application_add_platform_data;
    G_APPLICATION_CLASS(klass)->before_emit = pelso_application_before_emit;
}

// The cast holds only for applications created as pelso_application_get_type(), as claim does; no
// token gives "".
std::string startup_id_of(GApplication* app) {
    const char* id = reinterpret_cast<PelsoApplication*>(app)->startup_id;
    return id ? id : "";
}

}  // namespace

// Order is kept and nothing is rewritten: {"--hidden", "MAILTO:x@y", "mailto:"} gives
// {"MAILTO:x@y", "mailto:"}, since the bare scheme is long enough to pass.
std::vector<std::string> mailto_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (is_mailto(a)) out.push_back(a);
    return out;
}

// In the running copy, an open request first brings the window forward with the sender's token,
// then passes each mail link in turn; the hint is ignored.
void SingleInstance::on_open(GApplication* app, GFile** files, gint n, gchar*, gpointer self) {
    auto* s = static_cast<SingleInstance*>(self);
    if (s->handlers_.activate) s->handlers_.activate(startup_id_of(app));
    for (gint i = 0; i < n; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        // Another program on the session bus may call this too: only mail links pass.
        if (uri && is_mailto(uri) && s->handlers_.open_mailto) s->handlers_.open_mailto(uri);
        g_free(uri);
    }
}

// app_ stays null when claim was never called.
SingleInstance::~SingleInstance() {
    if (app_) g_object_unref(app_);
}

SingleInstance::Outcome SingleInstance::claim(const std::string& application_id,
                                              const std::vector<std::string>& mailto_urls, bool come_forward,
                                              bool replace, Handlers handlers) {
    application_id_ = application_id;
    handlers_ = std::move(handlers);
    // HANDLES_OPEN lets a second launch send its links as an open request; with replace, REPLACE
    // asks the current owner to give the name up and ALLOW_REPLACEMENT lets a later launch do the
    // same to this one.
    auto flags = G_APPLICATION_HANDLES_OPEN;
    if (replace) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_ALLOW_REPLACEMENT | G_APPLICATION_REPLACE);
    app_ = G_APPLICATION(g_object_new(pelso_application_get_type(), "application-id", application_id.c_str(), "flags",
                                      flags, nullptr));
    // The unary + turns the capture-free lambda into a plain function pointer for G_CALLBACK;
    // `this` is the user data, so the handlers run against this object.
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication* app, gpointer self) {
                         auto* s = static_cast<SingleInstance*>(self);
                         if (s->handlers_.activate) s->handlers_.activate(startup_id_of(app));
                     }),
                     this);
    g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
    // The default would quit the application's own main loop, which this shell does not run.
    g_signal_connect(app_, "name-lost", G_CALLBACK(+[](GApplication*, gpointer) -> gboolean {
                         spdlog::warn("another copy of the application took over its name on the session bus");
                         return TRUE;
                     }),
                     nullptr);

    GError* error = nullptr;
    // A failed registration may leave error null, hence the fallback text; alone tells the caller
    // to run unguarded.
    if (!g_application_register(app_, nullptr, &error)) {
        spdlog::info("running without the one-copy guard: {}", error ? error->message : "no session bus");
        if (error) g_error_free(error);
        return Outcome::alone;
    }
    // Not remote means this process now owns the name.
    if (!g_application_get_is_remote(app_)) return Outcome::primary;

    // With come_forward false the running copy is not contacted, yet the result is still forwarded
    // so this process ends.
    if (come_forward) {
        // With links, open alone suffices: the running copy's on_open calls activate before
        // handing them over.
        if (mailto_urls.empty()) {
            g_application_activate(app_);
        } else {
            std::vector<GFile*> files;
            for (const auto& url : mailto_urls) files.push_back(g_file_new_for_uri(url.c_str()));
            g_application_open(app_, files.data(), static_cast<gint>(files.size()), "");
            for (auto* f : files) g_object_unref(f);
        }
        // The calls are sent without waiting for an answer: they must have left before this process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app_))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    // Same outcome whether or not the running copy was contacted.
    return Outcome::forwarded;
}

// With no application or bus connection (the alone case) nothing happens; a failure is only
// logged, so the restart still goes ahead.
void SingleInstance::release_name() {
    GDBusConnection* bus = app_ ? g_application_get_dbus_connection(app_) : nullptr;
    if (!bus) return;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "ReleaseName", g_variant_new("(s)", application_id_.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (r) g_variant_unref(r);
    if (error) {
        spdlog::warn("could not give up the application's name on the session bus: {}", error->message);
        g_error_free(error);
    }
}

// The reply code is discarded, so a name still held by another process is not reported; only a
// failed call is logged.
void SingleInstance::reclaim_name() {
    GDBusConnection* bus = app_ ? g_application_get_dbus_connection(app_) : nullptr;
    if (!bus) return;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", application_id_.c_str(), kDoNotQueue),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (r) g_variant_unref(r);
    if (error) {
        spdlog::warn("could not take the application's name on the session bus back: {}", error->message);
        g_error_free(error);
    }
}

}  // namespace pelso::desktop
