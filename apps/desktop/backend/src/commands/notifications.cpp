/*
 * Shows desktop notifications on request and logs how long a new-mail notification took from
 * detection to delivery. Showing is handed to the GTK thread while the command's thread blocks on
 * a promise.
 */
#include "commands/families.hpp"

#include "shell/notifier.hpp"

#include "pelso/support/error.hpp"
#include "pelso/support/time.hpp"

#include <spdlog/spdlog.h>

#include <future>

namespace pelso::desktop::commands {

namespace {

json::Json record_notification_delivered(Shell&, const CommandArgs& args, const std::string&) {
    auto account = args.required<Uuid>("accountId");
    auto event = args.required<Uuid>("eventId");
    auto detected_text = args.required<std::string>("detectedAt");
    auto detected = parse_rfc3339(detected_text);
    // An unparsable detectedAt fails the call as invalid input, and nothing is logged.
    if (!detected) throw Error("input contains invalid characters", ErrorKind::invalid_input);
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(now_utc() - *detected).count();
    spdlog::info("new mail notification delivered account_id={} event_id={} notification_latency_ms={}",
                 account.to_string(), event.to_string(), latency < 0 ? 0 : latency);
    return nullptr;
}

json::Json send_desktop_notification(Shell& shell, const CommandArgs& args, const std::string&) {
    const json::Json* raw = args.raw("notification");
    if (!raw) args.fail("notification", "command send_desktop_notification missing required key notification");
    DesktopNotification n;
    try {
        n = read_desktop_notification(*raw);
    } catch (const Error& e) {
        args.fail("notification", e.message());
    }
    // libnotify lives on the main thread; the task waits there only for the hand-over, not the click.
    std::promise<void> shown;
    auto done = shown.get_future();
    // The notification is captured by copy, while the shell and the promise are captured by
    // reference; that holds because done.get() waits.
    Shell::run_on_main([&shell, &shown, n] {
        try {
            shell.notifier().show(n);
            shown.set_value();
        } catch (...) {
            shown.set_exception(std::current_exception());
        }
    });
    // An exception from show on the main thread is rethrown here and fails the command.
    done.get();
    return nullptr;
}

}  // namespace

std::span<const Binding> notification_commands() {
    static const Binding bindings[] = {
        {"send_desktop_notification", send_desktop_notification},
        {"record_notification_delivered", record_notification_delivered},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
