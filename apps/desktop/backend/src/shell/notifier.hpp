#pragma once

#include "pelso/support/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelso::desktop {

struct DesktopNotification {
    std::string title;
    std::string body;
    std::optional<std::string> account_id, message_id, thread_id, rfc_message_id;
    std::uint64_t count = 0;
    std::optional<std::string> sound;
};
DesktopNotification read_desktop_notification(const json::Json& v);
// All eight keys, absent ones as null.
json::Json to_json(const DesktopNotification& n);
// Count 1, an account and at least one id: the user interface opens that message itself.
bool notification_has_reader_target(const DesktopNotification& n);

// The text to hand a notification server: escaped when the server renders markup in what it shows,
// so a sender's "<a href=...>" or "<b>" stays visible text; unchanged for a server that shows plain text.
// Bidi controls are removed either way, so a name or subject cannot show reordered.
std::string notification_text(std::string_view text, bool server_renders_markup);

// Freedesktop notifications through libnotify, under the application identifier. Main thread only.
class Notifier {
public:
    explicit Notifier(const std::string& app_name);
    ~Notifier();
    // A notification server answers on the session bus.
    bool available() const;
    // Shows the notification; a click comes back as "notification-action".
    void show(const DesktopNotification& n);
    // A notification of the page's own (title, body, sound), with no click handling.
    void show_plain(const json::Json& options);
};

}  // namespace pelso::desktop
