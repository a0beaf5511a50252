#pragma once

// The command line of `pelso`: the parsed invocation (Cli) with one argument record per subcommand,
// the parser's definition, and parsing with help, version and usage errors.

#include "pelso/support/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace pelso::cli {

inline constexpr std::string_view kProgramName = "pelso";
// The program's version, from the project's version in the build.
const char* version();
inline constexpr std::string_view kAbout = "Search, read, and send mail from the terminal";
inline constexpr const char* kDataDirVariable = "PELSO_DATA_DIR";

inline constexpr std::uint32_t kDefaultSyncLimit = 250;
inline constexpr std::uint32_t kDefaultSearchLimit = 50;

// Exit statuses of a run.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct SyncArgs {
    std::optional<Uuid> account;
    std::uint32_t limit = kDefaultSyncLimit;
    bool refresh_gmail_categories = false;
};

struct ClassifyArgs {
    std::filesystem::path model_dir;
    bool all = false;
};

struct SearchArgs {
    std::string query;
    std::vector<Uuid> account;
    std::optional<std::string> mailbox;
    std::optional<std::string> from;
    bool unread = false;
    std::uint32_t limit = kDefaultSearchLimit;
    bool remote = false;
};

struct ShowArgs {
    std::string message_id;
};

struct DownloadAttachmentArgs {
    std::string message_id;
    std::string attachment_id;
    std::filesystem::path output;
};

struct MailboxActionArgs {
    std::vector<std::string> message_id;  // at least one
};

struct ConfirmedMailboxActionArgs {
    std::vector<std::string> message_id;  // at least one
    bool yes = false;
};

struct SendArgs {
    Uuid account;
    std::vector<std::string> to;  // at least one
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::optional<std::string> body;
    std::optional<std::string> html_body;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::vector<std::filesystem::path> attachments;
};

struct AiMessagesArgs {
    std::vector<std::string> message_id;  // at least one
};

struct AccountList {};
using AccountCommand = std::variant<AccountList>;

struct AttachmentList {
    ShowArgs args;
};
struct AttachmentDownload {
    DownloadAttachmentArgs args;
};
using AttachmentCommand = std::variant<AttachmentList, AttachmentDownload>;

struct AiSummarize {
    AiMessagesArgs args;
};
using AiCommand = std::variant<AiSummarize>;

// One member per subcommand, in the order they are defined and listed in help.
namespace command {
struct Account {
    AccountCommand command;
};
struct Sync {
    SyncArgs args;
};
struct Classify {
    ClassifyArgs args;
};
struct Search {
    SearchArgs args;
};
struct Show {
    ShowArgs args;
};
struct Attachment {
    AttachmentCommand command;
};
struct Archive {
    MailboxActionArgs args;
};
struct Spam {
    MailboxActionArgs args;
};
struct Trash {
    ConfirmedMailboxActionArgs args;
};
struct Delete {
    ConfirmedMailboxActionArgs args;
};
struct Send {
    SendArgs args;
};
struct Ai {
    AiCommand command;
};
}  // namespace command

using Command = std::variant<command::Account, command::Sync, command::Classify, command::Search, command::Show,
                             command::Attachment, command::Archive, command::Spam, command::Trash, command::Delete,
                             command::Send, command::Ai>;

// The parser's definition: the CLI11 command tree and, per level, its arguments by identifier (the
// record field they fill), which the argument records read back after parsing.
struct Definition {
    std::unique_ptr<CLI::App> app;
    std::map<const CLI::App*, std::map<std::string, CLI::Option*, std::less<>>> arguments;

    Definition();
    Definition(Definition&&) noexcept;
    Definition& operator=(Definition&&) noexcept;
    ~Definition();
};

// The parsed arguments of one level, looked up by identifier. Conversion fails only when the
// definition and the records disagree.
class Matches {
public:
    Matches(const Definition& definition, const CLI::App& level);

    // The single value (or its default); fails with "the following required argument was not
    // provided: <id>" when there is neither.
    std::string value(std::string_view id) const;
    std::optional<std::string> optional_value(std::string_view id) const;
    std::vector<std::string> values(std::string_view id) const;
    bool flag(std::string_view id) const;
    // The chosen nested subcommand: its name and its matches. Fails with "a subcommand is required but
    // one was not provided" when there is none.
    std::pair<std::string, Matches> subcommand() const;

private:
    const CLI::Option* find(std::string_view id) const;
    const Definition& definition_;
    const CLI::App& level_;
};

// What parsing ends with when it does not yield a Cli: the texts to print and the exit status.
struct ParseExit {
    int status = kExitUsage;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

struct Cli {
    std::optional<std::filesystem::path> data_dir;
    bool json = false;
    Command command;

    // The complete definition: name, version, about text, the top-level options, the subcommands; with
    // `only`, the top level and that one subcommand.
    static Definition definition(std::optional<std::string_view> only = std::nullopt);
    // Converts a parsed definition; throws Error with a conversion text on disagreement.
    static Cli from_matches(const Definition& definition);
    // Parses the arguments (the first is the program path) without ending the process.
    static std::variant<Cli, ParseExit> try_parse(const std::vector<std::string>& args);
    // Parses the process's arguments; on a usage error, help or version prints and exits.
    static Cli parse(int argc, const char* const* argv);
};

// Per-record conversions from the matches of the level that carries them.
SyncArgs sync_args_from(const Matches& m);
ClassifyArgs classify_args_from(const Matches& m);
SearchArgs search_args_from(const Matches& m);
ShowArgs show_args_from(const Matches& m);
DownloadAttachmentArgs download_attachment_args_from(const Matches& m);
MailboxActionArgs mailbox_action_args_from(const Matches& m);
ConfirmedMailboxActionArgs confirmed_mailbox_action_args_from(const Matches& m);
SendArgs send_args_from(const Matches& m);
AiMessagesArgs ai_messages_args_from(const Matches& m);

}  // namespace pelso::cli
