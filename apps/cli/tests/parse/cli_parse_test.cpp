// The command line of pelso as the parser accepts it, driven in-process.

#include "cli.hpp"

#include "pelso/support/error.hpp"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pelso;
using namespace pelso::cli;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Two well-formed UUIDs for options that take an account id.
const std::string kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kB = "0b9e3b6e-6f59-4a47-9c3e-57a0b7f1d2aa";

// Parses `pelso args...` with PELSO_DATA_DIR unset unless the test sets it.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
    // The program name goes first, as argv[0] would, so the list reads as a full command line.
    args.insert(args.begin(), "pelso");
    return Cli::try_parse(args);
}

// A parse exit is recorded as a non-fatal failure and a default Cli is returned, so the test keeps
// running and its later checks fail on default values.
Cli parsed(const std::vector<std::string>& args) {
    auto r = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "did not parse: " << exit->err;
        return Cli{};
    }
    return std::get<Cli>(std::move(r));
}

// The reverse of parsed: it records a failure when the arguments do parse and returns a default
// ParseExit.
ParseExit exited(const std::vector<std::string>& args) {
    auto r = parse(args);
    if (!std::holds_alternative<ParseExit>(r)) {
        ADD_FAILURE() << "parsed although it should not";
        return ParseExit{};
    }
    return std::get<ParseExit>(std::move(r));
}

// On a different subcommand this reports a failure and returns a static default T, so tests read
// fields without a std::get that would throw.
template <class T>
const T& as(const Cli& cli) {
    static const T empty{};
    const T* member = std::get_if<T>(&cli.command);
    if (!member) {
        ADD_FAILURE() << "another subcommand was parsed";
        return empty;
    }
    return *member;
}

class CliParse : public ::testing::Test {
protected:
    // Unsetting the data-dir variable before and after each test keeps a value from the
    // environment, or from a test's own setenv, out of other tests.
    void SetUp() override { unsetenv(kDataDirVariable); }
    void TearDown() override { unsetenv(kDataDirVariable); }
};

}  // namespace

// Every usage error exits with kExitUsage, prints nothing to stdout, and names the argument on
// stderr with the help hint. The cases include --data-dir after a subcommand, a limit one past the
// largest 32-bit value, a repeated --account for sync, a second --json at the same level, and
// --version after a subcommand.
TEST_F(CliParse, UsageErrorsExitWithTwoAndNameTheOffendingArgument) {
    struct Case {
        std::vector<std::string> args;
        const char* names;
    } cases[] = {
        {{"search", "invoice", "--data-dir", "/tmp/x"}, "--data-dir"},
        {{"search", "invoice", "--limit", "-1"}, "--limit"},
        {{"search", "invoice", "--limit", "4294967296"}, "--limit"},
        {{"search", "invoice", "--limit", "ten"}, "--limit"},
        {{"search", "invoice", "--limit", ""}, "--limit"},
        {{"sync", "--account", "abc"}, "--account"},
        {{"sync", "--account", kA, "--account", kB}, "--account"},
        {{"archive"}, "<MESSAGE_ID>"},
        {{"send", "--account", kA, "--subject", "s"}, "--to"},
        {{"send", "--account", kA, "--to", "a", "--subject", "s", "--references", "x", "--references", "y"},
         "--references"},
        {{"attachment", "download", "m1", "a1"}, "--output"},
        {{"ai", "summarize"}, "<MESSAGE_ID>"},
        {{"classify"}, "--model-dir"},
        {{"frobnicate"}, "frobnicate"},
        {{"account", "frobnicate"}, "frobnicate"},
        {{"--json"}, "requires a subcommand"},
        {{"account", "--json"}, "requires a subcommand"},
        {{"search", "a", "b"}, "'b'"},
        {{"search", "invoice", "--json", "--json"}, "--json"},
        {{"--bogus", "account", "list"}, "--bogus"},
        {{"help", "nope"}, "nope"},
        {{"search", "invoice", "--version"}, "--version"},
        {{"search", "invoice", "--json=false"}, "json"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        auto* exit = std::get_if<ParseExit>(&r);
        // ASSERT ends the whole test at the first case that parses.
        ASSERT_NE(exit, nullptr) << c.args.front();
        EXPECT_EQ(exit->status, kExitUsage) << c.args.front();
        EXPECT_EQ(exit->out, "");
        EXPECT_THAT(exit->err, HasSubstr(c.names));
        EXPECT_THAT(exit->err, HasSubstr("For more information, try '--help'."));
    }
}

TEST_F(CliParse, EveryMissingRequiredArgumentIsNamed) {
    // Both missing options are named together, along with the usage line of send.
    auto exit = exited({"send", "--account", kA});
    EXPECT_THAT(exit.err, HasSubstr("--to <TO>"));
    EXPECT_THAT(exit.err, HasSubstr("--subject <SUBJECT>"));
    EXPECT_THAT(exit.err, HasSubstr("Usage: pelso send"));
}

// A bare command or group prints its help to stderr with the usage status; --version, --help and
// help, at the top or inside a group, print to stdout and succeed.
TEST_F(CliParse, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{}, kExitUsage, "", "Search, read, and send mail from the terminal"},
        {{"account"}, kExitUsage, "", "Usage: pelso account"},
        {{"--json", "attachment"}, kExitUsage, "", "Usage: pelso attachment"},
        {{"ai"}, kExitUsage, "", "Usage: pelso ai"},
        {{"--version"}, kExitSuccess, "pelso 0.4.4\n", ""},
        {{"-V"}, kExitSuccess, "pelso 0.4.4\n", ""},
        {{"--help"}, kExitSuccess, "Search, read, and send mail from the terminal", ""},
        {{"search", "--help"}, kExitSuccess, "Usage: pelso search", ""},
        {{"search", "-h"}, kExitSuccess, "Usage: pelso search", ""},
        {{"attachment", "download", "--help"}, kExitSuccess, "Usage: pelso attachment download", ""},
        {{"help"}, kExitSuccess, "Usage: pelso [OPTIONS]", ""},
        {{"help", "search"}, kExitSuccess, "Usage: pelso search", ""},
        {{"help", "attachment", "download"}, kExitSuccess, "Usage: pelso attachment download", ""},
        {{"attachment", "help", "download"}, kExitSuccess, "Usage: pelso attachment download", ""},
        {{"ai", "help", "summarize"}, kExitSuccess, "Usage: pelso ai summarize", ""},
    };
    for (const auto& c : cases) {
        auto exit = exited(c.args);
        EXPECT_EQ(exit.status, c.status) << testing::PrintToString(c.args);
        // An empty expected text means the stream must be empty.
        if (*c.out) {
            EXPECT_THAT(exit.out, HasSubstr(c.out)) << testing::PrintToString(c.args);
        } else {
            EXPECT_EQ(exit.out, "");
        }
        if (*c.err) {
            EXPECT_THAT(exit.err, HasSubstr(c.err)) << testing::PrintToString(c.args);
        } else {
            EXPECT_EQ(exit.err, "");
        }
    }
}

TEST_F(CliParse, HelpPagesShowValueNamesHelpTextsDefaultsAndTheVariable) {
    auto top = exited({"--help"}).out;
    EXPECT_THAT(top, HasSubstr("--data-dir <DATA_DIR>"));
    EXPECT_THAT(top, HasSubstr("PELSO_DATA_DIR"));
    size_t at = 0;
    // Each subcommand must appear in the top help as a line indented by two spaces and after the
    // previous one, so the listing follows this order.
    for (const char* sub : {"account", "sync", "classify", "search", "show", "attachment", "archive", "spam", "trash",
                            "delete", "send", "ai"}) {
        auto pos = top.find(std::string("\n  ") + sub + " ");
        ASSERT_NE(pos, std::string::npos) << sub;
        EXPECT_GT(pos, at) << sub << " is listed out of order";
        at = pos;
    }
    auto sync = exited({"sync", "--help"}).out;
    EXPECT_THAT(sync, HasSubstr("--limit <LIMIT>"));
    EXPECT_THAT(sync, HasSubstr("250"));
    EXPECT_THAT(sync, HasSubstr("--json"));
    EXPECT_THAT(sync, HasSubstr("Refresh only Gmail's built-in category metadata for already-synced mail."));
    EXPECT_THAT(exited({"attachment", "list", "--help"}).out,
                HasSubstr("The stable Pelso message ID returned by `search`"));
    EXPECT_THAT(exited({"trash", "--help"}).out, HasSubstr("Required because moving mail to Trash"));
    // --data-dir is top-level only, so a subcommand's help leaves it out.
    EXPECT_THAT(exited({"search", "--help"}).out, Not(HasSubstr("--data-dir")));
}

// --json is accepted before or after a subcommand, also inside a group, and once at each of two
// levels, while two at the same level are a usage error. The data directory is nullopt unless an
// option or the variable gives it.
TEST_F(CliParse, JsonIsGlobalAndDataDirIsTopLevel) {
    EXPECT_TRUE(parsed({"search", "invoice", "--json"}).json);
    EXPECT_TRUE(parsed({"--json", "search", "invoice"}).json);
    EXPECT_TRUE(parsed({"attachment", "list", "m1", "--json"}).json);
    EXPECT_TRUE(parsed({"attachment", "--json", "list", "m1"}).json);
    EXPECT_FALSE(parsed({"search", "invoice"}).json);
    EXPECT_TRUE(parsed({"--json", "search", "invoice", "--json"}).json);

    auto cli = parsed({"--data-dir", "/tmp/x", "search", "invoice"});
    EXPECT_EQ(cli.data_dir, std::filesystem::path("/tmp/x"));
    EXPECT_EQ(parsed({"--data-dir=/tmp/y", "sync"}).data_dir, std::filesystem::path("/tmp/y"));
    EXPECT_EQ(parsed({"sync"}).data_dir, std::nullopt);

    setenv(kDataDirVariable, "/from/env", 1);
    EXPECT_EQ(parsed({"sync"}).data_dir, std::filesystem::path("/from/env"));
    // The option wins over the variable.
    EXPECT_EQ(parsed({"--data-dir", "/tmp/x", "sync"}).data_dir, std::filesystem::path("/tmp/x"));
}

TEST_F(CliParse, SyncAndSearchArguments) {
    auto sync = as<command::Sync>(parsed({"sync"})).args;
    // The defaults are 250 for sync and 50 for search.
    EXPECT_EQ(sync.limit, 250u);
    EXPECT_EQ(sync.account, std::nullopt);
    EXPECT_FALSE(sync.refresh_gmail_categories);

    sync = as<command::Sync>(parsed({"sync", "--account", kA, "--limit=4294967295", "--refresh-gmail-categories"})).args;
    EXPECT_EQ(sync.account, Uuid::parse(kA));
    // 4294967295, the largest 32-bit value, is accepted; one more is a usage error.
    EXPECT_EQ(sync.limit, 4294967295u);
    EXPECT_TRUE(sync.refresh_gmail_categories);

    auto search = as<command::Search>(parsed({"search", "invoice"})).args;
    EXPECT_EQ(search.query, "invoice");
    EXPECT_EQ(search.limit, 50u);
    EXPECT_TRUE(search.account.empty());
    EXPECT_EQ(search.mailbox, std::nullopt);
    EXPECT_EQ(search.from, std::nullopt);
    EXPECT_FALSE(search.unread);
    EXPECT_FALSE(search.remote);

    // Search collects repeated --account values in order, whereas sync rejects a second one; --
    // ends the options, so --not-an-option becomes the query, and a limit of 0 is kept.
    search = as<command::Search>(parsed({"search", "--account", kA, "--limit", "0", "--account", kB, "--mailbox",
                                         "INBOX", "--from", "bob", "--unread", "--remote", "--", "--not-an-option"}))
                 .args;
    EXPECT_EQ(search.query, "--not-an-option");
    EXPECT_EQ(search.account, (std::vector<Uuid>{*Uuid::parse(kA), *Uuid::parse(kB)}));
    EXPECT_EQ(search.limit, 0u);
    EXPECT_EQ(search.mailbox, "INBOX");
    EXPECT_EQ(search.from, "bob");
    EXPECT_TRUE(search.unread);
    EXPECT_TRUE(search.remote);

    // A subcommand's name is a plain value where a value is expected.
    EXPECT_EQ(as<command::Search>(parsed({"search", "sync"})).args.query, "sync");
}

TEST_F(CliParse, MessageCommandsArguments) {
    EXPECT_EQ(as<command::Show>(parsed({"show", "m1"})).args.message_id, "m1");
    // A list of message ids takes every later token, so search here is an id, not a subcommand.
    EXPECT_EQ(as<command::Archive>(parsed({"archive", "m1", "m2", "search"})).args.message_id,
              (std::vector<std::string>{"m1", "m2", "search"}));
    EXPECT_EQ(as<command::Spam>(parsed({"spam", "m1"})).args.message_id, (std::vector<std::string>{"m1"}));
    auto trash = as<command::Trash>(parsed({"trash", "m1"})).args;
    EXPECT_EQ(trash.message_id, (std::vector<std::string>{"m1"}));
    // trash leaves yes false unless it is given.
    EXPECT_FALSE(trash.yes);
    EXPECT_TRUE(as<command::Delete>(parsed({"delete", "--yes", "m1", "m2"})).args.yes);

    auto list = as<command::Attachment>(parsed({"attachment", "list", "m1"}));
    EXPECT_EQ(std::get<AttachmentList>(list.command).args.message_id, "m1");
    auto download = as<command::Attachment>(parsed({"attachment", "download", "m1", "a1", "--output", "out.pdf"}));
    const auto& d = std::get<AttachmentDownload>(download.command).args;
    EXPECT_EQ(d.message_id, "m1");
    EXPECT_EQ(d.attachment_id, "a1");
    EXPECT_EQ(d.output, std::filesystem::path("out.pdf"));

    auto ai = as<command::Ai>(parsed({"ai", "summarize", "m1", "m2"}));
    EXPECT_EQ(std::get<AiSummarize>(ai.command).args.message_id, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(std::holds_alternative<command::Account>(parsed({"account", "list"}).command));

    auto classify = as<command::Classify>(parsed({"classify", "--model-dir", "/models", "--all"})).args;
    EXPECT_EQ(classify.model_dir, std::filesystem::path("/models"));
    EXPECT_TRUE(classify.all);
}

TEST_F(CliParse, SendArguments) {
    // Repeated --to and --attach collect in order, --references takes one value and keeps its
    // space, and bcc, never given, stays empty.
    auto send = as<command::Send>(parsed({"send", "--account", kA, "--to", "a@x", "--subject", "Hi", "--to", "b@x",
                                          "--cc", "c@x", "--references", "<1@x> <2@x>", "--attach", "one.pdf",
                                          "--attach", "two.pdf", "--body", "text", "--html-body", "<p>",
                                          "--in-reply-to", "<0@x>"}))
                    .args;
    EXPECT_EQ(send.account, *Uuid::parse(kA));
    EXPECT_EQ(send.to, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(send.cc, (std::vector<std::string>{"c@x"}));
    EXPECT_TRUE(send.bcc.empty());
    EXPECT_EQ(send.subject, "Hi");
    EXPECT_EQ(send.body, "text");
    EXPECT_EQ(send.html_body, "<p>");
    EXPECT_EQ(send.in_reply_to, "<0@x>");
    EXPECT_EQ(send.references, "<1@x> <2@x>");
    EXPECT_EQ(send.attachments, (std::vector<std::filesystem::path>{"one.pdf", "two.pdf"}));

    // An empty subject is kept as an empty string, while an omitted body stays nullopt.
    auto minimal = as<command::Send>(parsed({"send", "--account", kA, "--to", "a@x", "--subject", ""})).args;
    EXPECT_EQ(minimal.subject, "");
    EXPECT_EQ(minimal.body, std::nullopt);
    EXPECT_TRUE(minimal.attachments.empty());
}

TEST_F(CliParse, ConversionFailsWhenTheDefinitionLacksAnArgument) {
    // A definition that disagrees with the records: sync without its --limit.
    Definition def;
    def.app = std::make_unique<CLI::App>("", "pelso");
    auto* sync = def.app->add_subcommand("sync");
    std::vector<const char*> argv{"pelso", "sync"};
    // Parsing succeeds because this hand-made sync requires nothing; both conversions below then
    // throw, naming the missing limit.
    def.app->parse(static_cast<int>(argv.size()), argv.data());
    try {
        sync_args_from(Matches(def, *sync));
        ADD_FAILURE() << "converted";
    } catch (const pelso::Error& e) {
        EXPECT_EQ(e.message(), "the following required argument was not provided: limit");
    }
    try {
        Cli::from_matches(def);
        ADD_FAILURE() << "converted";
    } catch (const pelso::Error& e) {
        EXPECT_EQ(e.message(), "the following required argument was not provided: limit");
    }
    try {
        // sync has no nested subcommand, so asking Matches for one throws.
        Matches(def, *sync).subcommand();
        ADD_FAILURE() << "found a subcommand";
    } catch (const pelso::Error& e) {
        EXPECT_EQ(e.message(), "a subcommand is required but one was not provided");
    }
}
