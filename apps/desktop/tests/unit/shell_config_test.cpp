/*
 * Checks the desktop shell's configuration: how the access list maps window labels to roles and
 * rules which commands, event relays, window closes and opener links each role may use. Further
 * tests cover the command table and its argument parsing, the content security policy and how
 * embedded assets are served, and the built context. The last groups test menu action routing,
 * desktop notification parsing, the decoding of email addresses carried in menu ids, and registry
 * binding. Most tests are table driven, so a row names the exact label, command or event whose
 * treatment changed.
 */
#include "shell/access_list.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "commands/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace pelso::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Labels match exactly or by the "compose-" and "reader-" prefixes, so "compose-" alone passes.
// Case and trailing spaces count, and "reader" without a dash has no role.
TEST(AccessList, AdmitsTheFiveWindowPatternsOnly) {
    const auto list = AccessList::application();
    const std::pair<const char*, WindowRole> admitted[] = {
        {"main", WindowRole::mailbox},        {"settings", WindowRole::settings}, {"account", WindowRole::account},
        {"compose-", WindowRole::compose},    {"compose-0b3c", WindowRole::compose},
        {"reader-00ff", WindowRole::reader}};
    for (const auto& [label, role] : admitted) EXPECT_EQ(list.role_of(label), role) << label;
    for (const char* label : {"Main", "settingsx", "about", "reader", "main "}) {
        EXPECT_FALSE(list.window_admitted(label)) << label;
        // A window of no role may invoke nothing at all, not even the program's own commands.
        EXPECT_EQ(list.check("accounts", label, true), "Command accounts not allowed by ACL") << label;
        EXPECT_EQ(list.check("plugin:event|listen", label, true), "Command plugin:event|listen not allowed by ACL");
    }
}

// Each command is checked against one label per role, and a role's letter in allowed means the
// call must pass.
TEST(AccessList, EachRoleGetsWhatItsScreensCallAndNothingMore) {
    const auto list = AccessList::application();
    struct Case {
        const char* command;
        const char* allowed;  // labels of the roles that may, one letter each: m r c s a
    } cases[] = {
        {"remove_account", "s"},
        {"update_account", "s"},
        {"add_account", "a"},
        {"provider_presets", "sa"},
        {"send_message", "c"},
        {"read_dropped_files", "c"},
        {"forward_attachments", "c"},
        {"accounts", "mrcs"},
        {"message_content", "mr"},
        {"apply_mailbox_action", "mr"},
        {"conversation_for_target", "r"},
        {"search", "m"},
        {"install_terminal_command", "m"},
        {"send_desktop_notification", "m"},
        {"take_uncertain_sends", "m"},
        {"sync_account", "ms"},
        {"translation_remove_model", "s"},
        {"translation_install_model", "mr"},
        {"open_external_url", "mrsa"},
        // Never called by the web application: no page may call them.
        {"ai_available", ""},
        {"ai_summarize", ""},
        {"ai_draft", ""},
        {"set_ai_api_key", ""},
        {"hydrate_message", ""},
        {"message_attachments", ""},
        {"reconcile_realtime_sync", ""},
        // Shell operations, by the role table of the pages.
        {"plugin:event|emit_to", "mrcsa"},
        {"plugin:event|listen", "mrcs"},
        {"plugin:dialog|message", "mrcsa"},
        {"plugin:window|close", "rcsa"},
        {"plugin:window|is_focused", "m"},
        {"plugin:webview|create_webview_window", "mrs"},
        {"plugin:window|get_all_windows", "ms"},
        {"plugin:updater|check", "m"},
        {"plugin:process|restart", "m"},
        {"plugin:updater|download", "m"},
        {"plugin:updater|install", "m"},
        {"plugin:resources|close", "m"},
        {"plugin:os|version", "ms"},
        {"plugin:os|arch", "ms"},
        {"plugin:os|os_type", "ms"},
        {"plugin:os|locale", ""},
        {"plugin:autostart|enable", "s"},
        {"plugin:notification|notify", "ms"},
        {"plugin:opener|open_url", "c"},
        {"plugin:window|hide", ""},
        {"plugin:dialog|open", ""},
        {"plugin:process|exit", ""},
        {"plugin:clipboard-manager|read_text", ""},
        {"plugin:webview|create_webview", ""},
    };
    // One representative label per role; the reader and compose labels carry the suffixes the
    // prefix rules require.
    const std::pair<char, const char*> labels[] = {
        {'m', "main"}, {'r', "reader-00ff"}, {'c', "compose-1"}, {'s', "settings"}, {'a', "account"}};
    for (const auto& c : cases) {
        for (const auto& [letter, label] : labels) {
            // For provider_presets with "sa", the settings and account labels get no refusal,
            // while main, reader and compose get one.
            const bool expected = std::string_view(c.allowed).find(letter) != std::string_view::npos;
            EXPECT_EQ(list.check(c.command, label, true).has_value(), !expected) << c.command << " from " << label;
        }
        // A page from anywhere else is refused everything.
        EXPECT_EQ(list.check(c.command, "main", false), "Command " + std::string(c.command) + " not allowed by ACL");
    }
}

// Plugin names are skipped because they are shell operations that command_table does not list;
// only the program's own commands must be registered.
TEST(AccessList, EveryGrantedOwnCommandIsRegisteredAndEveryPageCommandIsGrantedSomewhere) {
    const auto list = AccessList::application();
    std::set<std::string_view> registered;
    for (const auto& c : command_table()) registered.insert(c.name);
    // A set, so a command granted to several roles counts once; 51 registered minus 44 leaves
    // seven granted to no role.
    std::set<std::string> granted;
    for (auto role : {WindowRole::mailbox, WindowRole::reader, WindowRole::compose, WindowRole::settings,
                      WindowRole::account})
        for (const auto& name : list.grants(role))
            if (!name.starts_with("plugin:")) {
                EXPECT_TRUE(registered.contains(name)) << name;
                granted.insert(name);
            }
    // All fifty-one but the seven the back end keeps to itself.
    EXPECT_EQ(granted.size(), 44u);
}

// check_relay rules by sender role, event and target together. The same event can pass to one
// window and fail to another, as with reader-target, which passes to a reader window but not to
// settings.
TEST(AccessList, APageRelaysOnlyTheEventsItsScreensSendToTheWindowsTheySendThemTo) {
    const auto list = AccessList::application();
    struct Case {
        const char* sender;
        const char* event;
        const char* target;
        bool allowed;
    } cases[] = {
        {"main", "select-account", "settings", true},
        {"main", "reader-target", "reader-0123abcd", true},
        {"main", "analytics-consent-changed", "settings", true},
        {"main", "analytics-consent-changed", "main", true},
        {"reader-0a", "reader-window-mutated", "main", true},
        {"reader-0a", "reader-window-failed", "main", true},
        {"compose-1", "outbox-changed", "main", true},
        {"compose-1", "compose-sent", "main", true},
        {"settings", "account-updated", "main", true},
        {"settings", "notification-settings-changed", "main", true},
        {"settings", "analytics-consent-changed", "settings", true},
        {"account", "account-connected", "main", true},
        {"account", "account-connected", "settings", true},
        // The right event to the wrong window, or another role's event.
        {"main", "reader-target", "settings", false},
        {"main", "select-account", "main", false},
        {"reader-0a", "reader-target", "reader-0b", false},
        {"compose-1", "account-updated", "main", false},
        {"account", "account-connected", "reader-0a", false},
        {"settings", "reader-window-mutated", "main", false},
        // The shell's own events and the back end's are never relayed from a page.
        {"account", "menu-action", "main", false},
        {"compose-1", "menu-action", "main", false},
        {"main", "menu-action", "reader-0a", false},
        {"settings", "notification-action", "main", false},
        {"main", "pelso://dropped-file-receipt", "compose-1", false},
        {"main", "pelso://dropped-file-error", "compose-1", false},
        {"reader-0a", "mail-arrived", "main", false},
        {"settings", "account-removed", "main", false},
        {"main", "mail-sync-state", "settings", false},
        // A window of no role sends nothing.
        {"about", "account-connected", "main", false},
    };
    for (const auto& c : cases) {
        const auto refusal = list.check_relay(c.sender, c.event, c.target);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.sender << " " << c.event << " " << c.target;
        if (refusal) {
            // The refusal names the event and the target, not the sender.
            EXPECT_EQ(*refusal, std::string("Event ") + c.event + " to " + c.target + " not allowed by ACL");
        }
    }
}

// A caller with a role may close only the window with its own exact label. Another window of the
// same kind, the spare reader, main and an empty target are all refused.
TEST(AccessList, APageClosesOnlyItsOwnWindow) {
    const auto list = AccessList::application();
    struct Case {
        const char* caller;
        const char* target;
        bool allowed;
    } cases[] = {
        {"reader-0a", "reader-0a", true},
        {"reader-spare", "reader-spare", true},
        {"compose-1", "compose-1", true},
        {"settings", "settings", true},
        {"account", "account", true},
        // Every other window, for every role: another of its own kind, the mailbox window, the spare.
        {"account", "compose-1", false},
        {"reader-0a", "settings", false},
        {"reader-0a", "reader-0b", false},
        {"reader-0a", "reader-spare", false},
        {"compose-1", "compose-2", false},
        {"compose-1", "main", false},
        {"settings", "account", false},
        {"settings", "reader-0a", false},
        {"main", "settings", false},
        {"main", "compose-1", false},
        {"account", "", false},
        // A window of no role closes nothing, not even itself.
        {"about", "about", false},
    };
    for (const auto& c : cases) {
        const auto refusal = list.check_close(c.caller, c.target);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.caller << " " << c.target;
        if (refusal) {
            // The refusal names the target window alone.
            EXPECT_EQ(*refusal, std::string("Command plugin:window|close on ") + c.target + " not allowed by ACL");
        }
    }
}

// Only the https, mailto and tel schemes pass; file and ftp are refused.
TEST(AccessList, TheOpenerOpensOnlyWebMailAndTelephoneLinks) {
    const auto list = AccessList::application();
    EXPECT_TRUE(list.opener_allows("https://example.org/x"));
    EXPECT_TRUE(list.opener_allows("mailto:a@b.c"));
    EXPECT_TRUE(list.opener_allows("tel:+3612345"));
    EXPECT_FALSE(list.opener_allows("file:///etc/passwd"));
    EXPECT_FALSE(list.opener_allows("ftp://example.org"));
}

// The set sizes match the table size, so all 51 names are distinct.
TEST(CommandTable, HoldsTheFiftyOneNamesWithSevenOnTheMainThread) {
    const auto& table = command_table();
    std::set<std::string_view> names;
    int main_thread = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.thread == CommandThread::main) ++main_thread;
    }
    EXPECT_EQ(table.size(), 51u);
    EXPECT_EQ(names.size(), 51u);
    EXPECT_EQ(main_thread, 7);
}

TEST(CommandArgs, NamesTheCommandAndKeyWhenAnArgumentIsMissingOrWrong) {
    // The command name is kept so that each argument error can name both the command and the key.
    CommandArgs args("remove_account", json::Json{{"accountId", "not-a-uuid"}, {"limit", nullptr}});
    try {
        args.required<Uuid>("accountId");
        FAIL();
    } catch (const Error& e) {
        // The invalid-argument text comes first and the parser's own detail follows the colon.
        EXPECT_THAT(e.message(), StartsWith("invalid args `accountId` for command `remove_account`: "));
    }
    try {
        args.required<bool>("full");
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("missing required key full"));
    }
    // A JSON null and an absent key both read as nullopt when the argument is optional.
    EXPECT_EQ(args.optional<std::uint32_t>("limit"), std::nullopt);
    EXPECT_EQ(args.optional<std::uint32_t>("absent"), std::nullopt);
    CommandArgs negative("apply_mailbox_action", json::Json{{"uid", -1}});
    // Reading a uint32 rejects values below zero.
    EXPECT_THROW(negative.required<std::uint32_t>("uid"), Error);
    CommandArgs too_large("apply_mailbox_action", json::Json{{"uid", 4294967296LL}});
    // 2^32, one past the uint32 maximum, is also rejected rather than wrapped.
    EXPECT_THROW(too_large.required<std::uint32_t>("uid"), Error);
}

// The base policy has no script-src. complete_policy appends one starting with 'self' plus the
// hashes, or, when the directive exists, appends the hashes to it after a space.
TEST(Policy, CompletesScriptSourcesAfterSelf) {
    const std::string policy = content_security_policy();
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
    const std::string completed = complete_policy(policy, {"'sha256-a'", "'sha256-b'"});
    EXPECT_THAT(completed, HasSubstr("; script-src 'self' 'sha256-a' 'sha256-b'"));
    EXPECT_THAT(completed, StartsWith("default-src 'self'; connect-src 'self' asset: http://asset.localhost ipc: "));
    EXPECT_EQ(complete_policy("script-src 'self' x", {"h"}), "script-src 'self' x h");
    // Pages never submit forms nor take a base address from their markup.
    EXPECT_THAT(completed, HasSubstr("; form-action 'none'; base-uri 'none'"));
}

// Every path that names no file serves index.html, the single-page fallback, and the HTML carries
// the completed policy.
TEST(Serving, MapsPathsToEntriesWithTheSinglePageFallback) {
    const auto table = generated::embedded_asset_table();
    const auto index = serve_application_request(table, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->key, "/index.html");
    EXPECT_EQ(index->content_type, "text/html");
    // 'self' and one hash per script file of the table.
    size_t scripts = 0;
    for (const auto& e : table.entries()) scripts += std::string_view(e.key).ends_with(".js");
    size_t hashes = 0;
    // Counts each "'sha256-" occurrence, moving p one past every match so that no match is counted
    // twice.
    for (size_t p = 0; (p = index->content_security_policy.find("'sha256-", p)) != std::string::npos; ++p) ++hashes;
    EXPECT_EQ(hashes, scripts);
    EXPECT_GT(scripts, 0u);

    // A trailing slash, a route, a percent-encoded index path and a missing file all resolve to
    // the index entry.
    for (const char* path : {"/index.html/", "/settings", "/%69ndex%2Ehtml", "/no/such/file.txt"}) {
        auto served = serve_application_request(table, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, "/index.html") << path;
    }
    // Checks the first script entry only: it is served under its own key with no policy, since the
    // policy travels with the HTML.
    for (const auto& e : table.entries()) {
        if (!std::string_view(e.key).ends_with(".js")) continue;
        auto served = serve_application_request(table, e.key);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, e.key);
        EXPECT_EQ(served->content_type, "text/javascript");
        EXPECT_TRUE(served->content_security_policy.empty());
        break;
    }
}

// The content signature wins over the extension, so a .bin with the wasm magic is wasm. With
// neither a known signature nor an extension, leading spaces before a doctype still give HTML.
TEST(Serving, MediaTypesFollowSignaturesThenExtensions) {
    EXPECT_EQ(media_type_for("/x.bin", std::string("\0asm\1\0\0\0", 8)), "application/wasm");
    EXPECT_EQ(media_type_for("/icon.png", "\x89PNG\r\n\x1a\nrest"), "image/png");
    EXPECT_EQ(media_type_for("/f.woff2", "wOF2...."), "application/font-woff");
    EXPECT_EQ(media_type_for("/a.css", "body{}"), "text/css");
    EXPECT_EQ(media_type_for("/doc", "  <!DOCTYPE html><html>"), "text/html");
    // The invalid byte %ff becomes U+FFFD, encoded as EF BF BD, instead of failing.
    EXPECT_EQ(percent_decode_lossy("a%2Fb%ff"), "a/b\xEF\xBF\xBD");
}

TEST(Context, CarriesTheConfiguredIdentity) {
    auto ctx = build_desktop_context(generated::embedded_asset_table());
    EXPECT_EQ(ctx.configuration.identifier, "dev.pelso.mail");
    EXPECT_EQ(ctx.configuration.main_window.width, 1440);
    EXPECT_EQ(ctx.configuration.main_window.min_height, 640);
    EXPECT_EQ(ctx.version.major, 0);
    EXPECT_EQ(ctx.version.minor, 4);
    // A version with only two parts is rejected.
    EXPECT_THROW(parse_version("1.2"), Error);
}

}  // namespace
}  // namespace pelso::desktop

#include "shell/menu.hpp"
#include "shell/notifier.hpp"

namespace pelso::desktop {
namespace {

// Plain ids and colon-carrying ids with these prefixes go to the focused window. A bare
// "copy-email-address", other case and tray ids do not.
TEST(MenuRouting, MailActionsGoToTheFocusedWindow) {
    for (const char* id : {"reply", "forward", "archive", "spam", "copy-email-address:YQ", "compose-email-address:a:YQ"})
        EXPECT_TRUE(menu_action_targets_focused_window(id)) << id;
    for (const char* id : {"settings", "sync", "copy-email-address", "Reply", "tray-open"})
        EXPECT_FALSE(menu_action_targets_focused_window(id)) << id;
}

// The arguments are id, the window where the action was chosen, the focused window, and whether
// the mailbox window exists; the result is the window to act in, or none.
TEST(MenuRouting, AnActionReachesOneWindow) {
    const std::optional<std::string> none;
    const std::optional<std::string> reader = std::string("reader-0a"), compose = std::string("compose-1");
    struct Case {
        const char* id;
        std::optional<std::string> acting, focused;
        bool main_exists;
        std::optional<std::string> expected;
    } cases[] = {
        // Mail actions act where they were chosen, else in the focused window, else in the mailbox window.
        {"archive", reader, std::string("main"), true, reader},
        {"reply", none, reader, true, reader},
        {"spam", none, none, true, std::string("main")},
        {"forward", none, none, false, none},
        {"compose-email-address:a:YQ", reader, none, true, reader},
        {"copy-email-address-failed", compose, none, true, compose},
        // Everything else goes to the mailbox window alone, wherever it was chosen.
        {"new-message", reader, reader, true, std::string("main")},
        {"settings", none, compose, false, none},
        {"rename-account:a", reader, reader, true, std::string("main")},
        {"tray-open", none, none, true, std::string("main")},
    };
    // For "forward" and "settings", a missing mailbox window with nowhere else to act yields no
    // window.
    for (const auto& c : cases)
        EXPECT_EQ(menu_action_window(c.id, c.acting, c.focused, c.main_exists), c.expected) << c.id;
}

// A reader target needs a count of exactly one, an account id that is not blank and a thread id.
// The unknown "extra" key does not stop parsing.
TEST(Notifications, ReaderTargetNeedsOneMessageAnAccountAndAnId) {
    auto n = read_desktop_notification(json::Json{{"title", "t"}, {"body", "b"}, {"count", 1}, {"accountId", "a"},
                                                  {"threadId", "t1"}, {"extra", 5}});
    EXPECT_TRUE(notification_has_reader_target(n));
    auto three = n;
    three.count = 3;
    EXPECT_FALSE(notification_has_reader_target(three));
    auto blank_account = n;
    blank_account.account_id = "  ";
    EXPECT_FALSE(notification_has_reader_target(blank_account));
    auto no_ids = n;
    no_ids.thread_id.reset();
    EXPECT_FALSE(notification_has_reader_target(no_ids));
    auto written = to_json(no_ids);
    // Writing gives eight keys whichever values are missing, and an absent sound is written as
    // null.
    EXPECT_EQ(written.size(), 8u);
    EXPECT_TRUE(written["sound"].is_null());
    // Without a title, parsing throws.
    EXPECT_THROW(read_desktop_notification(json::Json{{"body", "b"}, {"count", 1}}), Error);
}

}  // namespace
}  // namespace pelso::desktop

namespace pelso::desktop {
namespace {

// Ids carry the address in unpadded base64url. Values whose decoded address has no single "@" or
// contains whitespace are refused.
TEST(MenuRouting, CopyIdsCarryABase64UrlAddress) {
    EXPECT_EQ(decode_context_menu_email_address("YW5uYUBleGFtcGxlLm9yZw"), "anna@example.org");
    EXPECT_EQ(decode_context_menu_email_address("am9zw6lAZXjDpG1wbGUub3Jn"), "jos\xC3\xA9@ex\xC3\xA4mple.org");
    for (const char* bad : {"", "YUBiQGM", "YSBiQGMuZA"})  // empty, two at signs, white space
        EXPECT_THROW(decode_context_menu_email_address(bad), Error) << bad;
    try {
        // "+" and "/" belong to standard base64 but not to base64url, and the refusal text is
        // compared exactly.
        decode_context_menu_email_address("a+b/");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Invalid encoded email address");
    }
}

}  // namespace
}  // namespace pelso::desktop

namespace pelso::desktop {
namespace {

TEST(CommandRegistry, EveryFamilyBindsKnownCommandsOnce) {
    // An empty fault list means no family binds an unknown command or binds one twice.
    EXPECT_THAT(registry_binding_faults(), ::testing::IsEmpty());
    // The shell's own commands are bound from their families.
    auto available = available_commands();
    for (std::string_view name : {"accounts", "provider_presets", "send_desktop_notification", "read_dropped_files"})
        EXPECT_THAT(available, ::testing::Contains(name));
}

}  // namespace
}  // namespace pelso::desktop
