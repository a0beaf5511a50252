/*
 * Pops up native context menus for an account or an email address in the calling window, each item
 * pairing an action id with a label supplied by the page. The account menu goes through a
 * hand-over to the GTK thread and blocks until the pop-up returns or throws. The address menu
 * calls popup_context_menu directly.
 */
#include "commands/families.hpp"

#include "shell/menu.hpp"

#include "pelso/support/error.hpp"

#include <future>

namespace pelso::desktop::commands {

namespace {

// The pop-up happens on the GTK thread; a task waits there only for the menu to be shown.
void popup_from_task(const std::string& window, std::vector<std::pair<std::string, std::string>> items) {
    std::promise<void> shown;
    auto done = shown.get_future();
    // The lambda captures by reference. That is sound only because done.get() below keeps this
    // frame alive until the main thread sets the promise.
    Shell::run_on_main([&] {
        try {
            popup_context_menu(window, items);
            shown.set_value();
        } catch (...) {
            shown.set_exception(std::current_exception());
        }
    });
    // Any exception the pop-up raised on the GTK thread is rethrown here and fails the command.
    done.get();
}

json::Json show_account_context_menu(Shell& shell, const CommandArgs& args, const std::string& window) {
    const Uuid account_id = args.required<Uuid>("accountId");
    auto rename_label = args.required<std::string>("renameLabel");
    // A missing account fails before any menu is shown.
    if (!shell.state()->store.account(account_id)) throw Error("Account not found", ErrorKind::not_found);
    popup_from_task(window, {{"rename-account:" + account_id.to_string(), std::move(rename_label)}});
    return nullptr;
}

json::Json show_email_address_context_menu(Shell&, const CommandArgs& args, const std::string& window) {
    const Uuid account_id = args.required<Uuid>("accountId");
    auto address = args.required<std::string>("address");
    auto copy_label = args.required<std::string>("copyLabel");
    auto new_message_label = args.required<std::string>("newMessageLabel");
    // The address is validated and then encoded, and the same encoded form goes into both item
    // ids.
    const std::string encoded = encode_context_menu_email_address(validated_context_menu_email_address(address));
    popup_context_menu(window, {{"copy-email-address:" + encoded, std::move(copy_label)},
                                {"compose-email-address:" + account_id.to_string() + ":" + encoded,
                                 std::move(new_message_label)}});
    return nullptr;
}

}  // namespace

std::span<const Binding> menu_commands() {
    static const Binding bindings[] = {
        {"show_account_context_menu", show_account_context_menu},
        {"show_email_address_context_menu", show_email_address_context_menu},
    };
    return bindings;
}

}  // namespace pelso::desktop::commands
