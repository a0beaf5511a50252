// Test-only helpers for the end-to-end run of pelso-desktop:
//   serve STATE         stand-ins for the session's tray watcher and notification service; every
//                       registration and notification is appended to STATE
//   click-tray STATE L  activates the tray menu item labelled L through the item's own menu interface
//   click-notification ID  the user clicks the shown notification ID
//   refuse-next-tray    the tray watcher answers the next registration with an error (a watcher that
//                       restarts as the item registers)
//   drag FILE...        a small window offering the files as a drag source (for xdotool)
//   seed DATA_DIR E...  stores one account per address through the library
//   icon-shown WINDOW ICON OUT  saves the X window's picture to OUT (PNG) and prints how many of its
//                       pixels have the main colour of the picture ICON, then how many ICON has
//   window-shot WINDOW OUT [BEFORE]  has the X window drawn again whole, saves its picture to OUT (PNG) and
//                       prints, per thousand of its pixels, how many differ from the picture BEFORE (1000
//                       without one, or when the sizes differ) and how many are magenta (the colour a test
//                       paints over a page)
#include "pelso/account/account.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Path of the state file, set by main before serve or click_tray runs. serve appends to it through
// record, and click_tray reads it back.
std::string g_state;

void record(const std::string& line) {
    // The file is opened in append mode once per line and closed at once, so another process
    // reading the file sees each line as soon as it is written. The file is created if it is
    // absent.
    std::ofstream(g_state, std::ios::app) << line << "\n";
}

// Only the first interface of each XML is registered, by own.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// Notify's eight inputs follow the notification specification's order: app name, replaced id,
// icon, summary, body, actions, hints and timeout.
const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The test's own handle on the notification service: a click on a shown notification.
const char* kControlXml = R"(<node>
  <interface name="dev.pelso.TestControl">
    <method name="InvokeAction"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RefuseNextRegistration"/>
  </interface>
</node>)";

// Notification ids start at 1 and rise by one for each Notify. The replaced id is read but not
// used, so every call gets a new id.
guint g_next_notification = 1;
// A one-shot flag. RefuseNextRegistration sets it, and the next item registration clears it.
bool g_refuse_next_registration = false;

void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    // The argument is either an object path, when it starts with '/', in which case the item lives
    // at that path under the sender's bus name, or a bus name, whose item lives at
    // /StatusNotifierItem. For example, "/tray" from ":1.7" is recorded as "sni :1.7 /tray", and
    // "org.example.App" as "sni org.example.App /StatusNotifierItem".
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
        std::string name = arg[0] == '/' ? sender : arg;
        // The flag is cleared before the error is sent, so the item's next registration is
        // accepted. The "sni-refused" prefix does not start with "sni ", so click_tray never picks
        // a refused item.
        if (g_refuse_next_registration) {
            g_refuse_next_registration = false;
            record("sni-refused " + name + " " + path);
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.ServiceUnknown",
                                                       "the watcher is restarting");
            return;
        }
        record("sni " + name + " " + path);
    }
    // Accepted item registrations, host registrations and any other method are answered with an
    // empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError**, gpointer) {
    // The watcher claims that a host is registered. RegisteredStatusNotifierItems and any other
    // property read as an empty string list.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

void notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        // "actions" is listed among the capabilities. The ActionInvoked signals that control_call
        // emits refer to those actions.
        const gchar* caps[] = {"actions", "body", "sound"};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "Notify") == 0) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint replaces = 0;
        // The &s strings are borrowed from params and stay valid only for this call. That is long
        // enough, because the record line is built before the call returns.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &replaces);
        g_variant_get_child(params, 2, "&s", &icon);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        guint id = g_next_notification++;
        // Each Notify adds one line. For example, a third notification with summary "New mail" and
        // body "From Ann" is recorded as "notify 3 New mail\tFrom Ann".
        record("notify " + std::to_string(id) + " " + summary + "\t" + body);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "pelso-test", "pelso", "1", "1.2"));
    } else {
        // CloseNotification and anything else are answered empty, and no NotificationClosed signal
        // is emitted.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void control_call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RefuseNextRegistration") == 0) {
        // The flag only takes effect on the watcher's next RegisterStatusNotifierItem. The state
        // line lets a test see that the request arrived first.
        g_refuse_next_registration = true;
        record("refusing-next-registration");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    guint id = 0;
    const gchar* key = nullptr;
    // Reaching this point means the method is InvokeAction, the only other method on the control
    // interface. main always passes "default" as the key.
    g_variant_get(params, "(u&s)", &id, &key);
    // A null destination broadcasts the signal. Sent from the notifications path and interface, it
    // looks to a client like the user activating the notification with that id.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void own(GDBusConnection* bus, const char* xml, const char* name, const char* path, GDBusInterfaceVTable* vtable) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object there.
    g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, nullptr, nullptr, nullptr);
    // The request carries no callbacks. The name is acquired asynchronously, once the main loop
    // runs.
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
}

int serve() {
    // Without a session bus the process exits with status 1 and records nothing.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 1;
    // The vtables are static because GDBus keeps the pointers for as long as the objects stay
    // registered, which here is the whole life of the process.
    static GDBusInterfaceVTable watcher{watcher_call, watcher_property, nullptr, {}};
    static GDBusInterfaceVTable notifications{notifications_call, nullptr, nullptr, {}};
    own(bus, kWatcherXml, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", &watcher);
    static GDBusInterfaceVTable control{control_call, nullptr, nullptr, {}};
    // The control interface shares the notifications object path under its own interface name.
    // Through the notifications bus name, click-notification and refuse-next-tray reach it.
    GDBusNodeInfo* control_info = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", control_info->interfaces[0], &control,
                                      nullptr, nullptr, nullptr);
    own(bus, kNotificationsXml, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", &notifications);
    // "ready" is written once the names have been requested. They are granted only after the loop
    // below starts dispatching.
    record("ready");
    // The loop never quits, so the process serves until it is killed.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

// Depth-first search of a dbusmenu layout (ia{sv}av) for the item with this label.
int find_item(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats return new references to the property dictionary and the children array, which
    // are released before returning.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    int found = -1;
    const gchar* text = nullptr;
    // An item with no label is skipped, and labels must match exactly. The search is pre-order, so
    // a parent is matched before its children and earlier siblings before later ones. -1 means no
    // match.
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        // Each child is a variant boxing another (ia{sv}av) layout, so it is unboxed before the
        // recursive call.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = find_item(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

int click_tray(const std::string& label) {
    std::ifstream in(g_state);
    std::string line, name, path;
    // The last "sni " line wins, so after a refused registration and its retry, or after the item
    // registers again, the latest registration is used.
    while (std::getline(in, line))
        if (line.rfind("sni ", 0) == 0) {
            std::istringstream s(line.substr(4));
            s >> name >> path;
        }
    if (name.empty()) {
        std::cerr << "no tray item registered\n";
        return 1;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    // The item's Menu property holds the object path of its dbusmenu object, wrapped in a variant.
    GVariant* menu = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!menu) {
        std::cerr << "menu property: " << error->message << "\n";
        return 1;
    }
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    std::string menu_path = g_variant_get_string(inner, nullptr);
    const gchar* none[] = {nullptr};
    // GetLayout asks from the root item (id 0) at depth -1, meaning every level, with an empty
    // property filter, meaning all properties. The reply is (revision, layout), so child 1 is the
    // layout tree.
    GVariant* layout = g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                   "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!layout) {
        std::cerr << "layout: " << error->message << "\n";
        return 1;
    }
    GVariant* root = g_variant_get_child_value(layout, 1);
    int id = find_item(root, label);
    if (id < 0) {
        std::cerr << "no item labelled " << label << "\n";
        return 1;
    }
    // Event(id, "clicked", empty data, timestamp 0) is the call a tray host makes when the user
    // picks a menu item.
    GVariant* ok = g_dbus_connection_call_sync(
        bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), static_cast<guint32>(0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!ok) {
        std::cerr << "event: " << error->message << "\n";
        return 1;
    }
    return 0;
}

void drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris) {
    // Called when a drop target asks for the data. It hands over the URI list that drag built.
    gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
}

int drag(int argc, char** argv) {
    gtk_init(nullptr, nullptr);
    // The array has argc + 1 slots zeroed by g_new0, so it stays NULL-terminated as
    // gtk_selection_data_set_uris requires. Each path becomes a file URI.
    auto** uris = g_new0(gchar*, argc + 1);
    for (int i = 0; i < argc; ++i) uris[i] = g_filename_to_uri(argv[i], nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The title gives the test a way to find this window, for example to aim the pointer at it.
    gtk_window_set_title(GTK_WINDOW(window), "pelso-drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), box);
    // Dragging starts with button 1 and offers only a copy of URI targets.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(drag_data_get), uris);
    gtk_window_move(GTK_WINDOW(window), 1650, 850);
    gtk_widget_show_all(window);
    // The main loop runs until the process is killed.
    gtk_main();
    return 0;
}

// Calls fn(r, g, b) for every opaque pixel of the picture.
template <typename Fn>
void each_opaque_pixel(GdkPixbuf* picture, Fn fn) {
    const int channels = gdk_pixbuf_get_n_channels(picture);
    // Rows are stepped by rowstride, since they may be padded beyond width × channels.
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            // A three-channel picture counts every pixel. A four-channel one counts only pixels
            // with alpha 255, which leaves out a transparent background and soft edges.
            if (channels < 4 || p[3] == 255) fn(p[0], p[1], p[2]);
        }
}

// What a person sees of a window: whether the icon's own colour is shown in it, and how much of it.
int icon_shown(const char* window_id, const char* icon_path, const char* out) {
    gtk_init(nullptr, nullptr);
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path, &error);
    if (!icon) {
        std::cerr << error->message << "\n";
        return 1;
    }
    std::map<guint32, int> colours;
    // The opaque colours are counted, packed as 0xRRGGBB. The most frequent one becomes the icon's
    // main colour.
    each_opaque_pixel(icon, [&](int r, int g, int b) { ++colours[(r << 16) | (g << 8) | b]; });
    // A fully transparent icon has no main colour, so the mode exits 1 without printing anything.
    if (colours.empty()) return 1;
    // When counts tie, max_element keeps the first, which in the ordered map is the lowest packed
    // value.
    const auto common = std::max_element(colours.begin(), colours.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const int mr = common->first >> 16, mg = (common->first >> 8) & 0xff, mb = common->first & 0xff;
    int in_icon = 0;
    // "Close" means the channel differences add up to at most 48. For example, with main colour
    // (200,40,40), a pixel (210,50,30) differs by 30 and counts, while (230,60,40) differs by 50
    // and does not.
    const auto close = [&](int r, int g, int b) { return std::abs(r - mr) + std::abs(g - mg) + std::abs(b - mb) <= 48; };
    // in_icon is how many of the icon's own pixels are close to its main colour. It is the
    // reference to weigh in_window against.
    each_opaque_pixel(icon, [&](int r, int g, int b) { in_icon += close(r, g, b); });

    // The window id is parsed as a decimal number and wrapped as a foreign X window.
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), std::stoul(window_id));
    if (!window) {
        std::cerr << "no window " << window_id << "\n";
        return 1;
    }
    // The picture is the X server's current contents of the window's whole area.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!shot) {
        std::cerr << "could not read window " << window_id << "\n";
        return 1;
    }
    int in_window = 0;
    each_opaque_pixel(shot, [&](int r, int g, int b) { in_window += close(r, g, b); });
    gdk_pixbuf_save(shot, out, "png", nullptr, nullptr);
    // Two numbers are printed: the close pixels in the window, then those in the icon.
    std::cout << in_window << " " << in_icon << "\n";
    return 0;
}

// How long a window is given to draw itself again (microseconds).
constexpr gulong kRedrawWait = 300000;

// What a person sees of a window now, beside what was seen before.
int window_shot(const char* window_id, const char* out, const char* before_path) {
    gtk_init(nullptr, nullptr);
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), std::stoul(window_id));
    // A missing window skips the redraw and fails below as unreadable.
    if (window) {
        // Drawn again whole first, as xrefresh has it drawn: a window laid over it for a moment and taken away.
        // Without a window manager the screen keeps what covered a window until it draws there again.
        gint x = 0, y = 0;
        gdk_window_get_origin(window, &x, &y);
        GdkWindowAttr attributes{};
        attributes.x = x;
        attributes.y = y;
        attributes.width = gdk_window_get_width(window);
        attributes.height = gdk_window_get_height(window);
        attributes.wclass = GDK_INPUT_OUTPUT;
        attributes.window_type = GDK_WINDOW_TEMP;
        // With no parent the cover is a child of the root window. GDK_WINDOW_TEMP makes it
        // override-redirect, so it is mapped over the target at once with the same origin and
        // size.
        GdkWindow* cover = gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y);
        gdk_window_show(cover);
        // Each sync makes the map and then the destroy reach the server before the next step. The
        // wait then gives the uncovered window time to handle its expose and draw again.
        gdk_display_sync(gdk_display_get_default());
        gdk_window_destroy(cover);
        gdk_display_sync(gdk_display_get_default());
        g_usleep(kRedrawWait);
    }
    GdkPixbuf* shot = window ? gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                          gdk_window_get_height(window))
                             : nullptr;
    if (!shot) {
        std::cerr << "could not read window " << window_id << "\n";
        return 1;
    }
    gdk_pixbuf_save(shot, out, "png", nullptr, nullptr);
    // near is true when the channel differences add up to at most the tolerance.
    const auto near = [](const guchar* a, int r, int g, int b, int tolerance) {
        return std::abs(a[0] - r) + std::abs(a[1] - g) + std::abs(a[2] - b) <= tolerance;
    };
    // A before picture that is missing or unreadable gives a null pixbuf, which is not comparable
    // and leads to a printed difference of 1000.
    GdkPixbuf* before = before_path ? gdk_pixbuf_new_from_file(before_path, nullptr) : nullptr;
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    const bool comparable = before && gdk_pixbuf_get_width(before) == width && gdk_pixbuf_get_height(before) == height;
    long differing = 0, magenta = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The rowstride and channel count of each picture are used separately, so a
            // three-channel before image compares with a four-channel shot.
            const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                              x * gdk_pixbuf_get_n_channels(shot);
            // Magenta is counted with the same tolerance of 48 as the icon's colour.
            magenta += near(p, 255, 0, 255, 48);
            if (comparable) {
                const guchar* q = gdk_pixbuf_get_pixels(before) + y * gdk_pixbuf_get_rowstride(before) +
                                  x * gdk_pixbuf_get_n_channels(before);
                // The same page drawn again comes out the same, bar a shade of smoothing.
                differing += !near(p, q[0], q[1], q[2], 12);
            }
        }
    // max with 1 avoids dividing by zero for an empty picture. For example, 4800 differing pixels
    // out of 800 × 600 = 480000 print as 10, and integer division rounds down.
    const long pixels = std::max(1L, static_cast<long>(width) * height);
    std::cout << (comparable ? differing * 1000 / pixels : 1000) << " " << magenta * 1000 / pixels << "\n";
    return 0;
}

int seed(const std::string& data_dir, int argc, char** argv) {
    // The store file is pelso.db inside the given data directory.
    auto store = pelso::Store::open(std::filesystem::path(data_dir) / "pelso.db");
    for (int i = 0; i < argc; ++i) {
        pelso::AccountDraft draft;
        draft.email = argv[i];
        draft.display_name = "Test User";
        draft.imap_host = "127.0.0.1";
        draft.smtp_host = "127.0.0.1";
        // Every account gets the same display name, loopback IMAP and SMTP hosts, and the "custom"
        // provider. into_account consumes the moved draft.
        store.save_account(std::move(draft).into_account(*pelso::provider::by_id("custom")));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // No mode at all exits with status 2, the same as an unknown mode or a wrong argument count.
    if (argc < 2) return 2;
    std::string mode = argv[1];
    // Each mode checks its exact argument count. A wrong count falls through to "unknown mode".
    if (mode == "serve" && argc == 3) {
        g_state = argv[2];
        return serve();
    }
    if (mode == "click-tray" && argc == 4) {
        g_state = argv[2];
        return click_tray(argv[3]);
    }
    // drag takes every argument after the mode as a file, including none.
    if (mode == "drag") return drag(argc - 2, argv + 2);
    if (mode == "click-notification" && argc == 3) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        // The notification id is parsed as a decimal number. "default" is the key a client
        // receives when the notification itself is clicked.
        GVariant* ok = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                   "dev.pelso.TestControl", "InvokeAction",
                                                   g_variant_new("(us)", static_cast<guint32>(std::stoul(argv[2])), "default"),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!ok) std::cerr << error->message << "\n";
        return ok ? 0 : 1;
    }
    if (mode == "refuse-next-tray" && argc == 2) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        // This reaches the serving process's control interface, so the next tray registration it
        // sees is refused once.
        GVariant* ok = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                   "dev.pelso.TestControl", "RefuseNextRegistration", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!ok) std::cerr << error->message << "\n";
        return ok ? 0 : 1;
    }
    // seed needs the data directory. Zero addresses is allowed and stores nothing.
    if (mode == "seed" && argc >= 3) return seed(argv[2], argc - 3, argv + 3);
    if (mode == "icon-shown" && argc == 5) return icon_shown(argv[2], argv[3], argv[4]);
    // BEFORE is optional. Without it, window_shot prints 1000 as the difference.
    if (mode == "window-shot" && (argc == 4 || argc == 5)) return window_shot(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    std::cerr << "unknown mode\n";
    return 2;
}
