/*
 * Defines the `pelso` command line with CLI11, parses an argument vector and turns the result into
 * a Cli holding one Command alternative. LevelBuilder builds each level of the command tree and
 * records every argument in Definition::arguments under its level and an identifier; Matches reads
 * those records back, and the *_args_from functions and Cli::from_matches convert them into typed
 * argument records. try_parse first tries a definition holding only the named subcommand, and
 * falls back to the full definition for anything else. parse_with turns CLI11's help, version and
 * parse exceptions, and conversion errors, into a ParseExit that carries the texts to print and an
 * exit status.
 */
#include "cli.hpp"

#include "pelso/support/error.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace pelso::cli {

namespace {

// The largest uint32 value. check_u32 compares against it after every digit, so the 64-bit
// accumulator never goes above 10 * kMaxU32 + 9 and cannot wrap.
constexpr std::uint64_t kMaxU32 = 4'294'967'295ULL;

const char* const kMessageIdHelp = "The stable Pelso message ID returned by `search`";
const char* const kMessageIdsHelp = "One or more stable Pelso message IDs returned by `search`";

// "" when `text` is a decimal integer from 0 to 4294967295, else why not.
std::string check_u32(const std::string& text) {
    // Only the digits 0 to 9 are accepted, so a sign, a space or a hex prefix fails. Examples:
    // "007" gives 7 and passes; "4294967296" goes over kMaxU32 at its last digit and gets the "too
    // large" text.
    if (text.empty()) return "cannot parse integer from empty string";
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxU32) return "number too large to fit in target type";
    }
    return {};
}

std::uint32_t to_u32(const std::string& text) {
    // check_u32 runs first, so std::stoull cannot throw here and the cast cannot truncate.
    // Parse-time validators normally reject bad text before this is reached; this path turns any
    // that gets through into an Error.
    if (!check_u32(text).empty()) throw Error("invalid value '" + text + "' for an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(std::stoull(text));
}

// Uuid::parse yields an empty result for text it rejects; that case becomes an Error naming the
// text.
Uuid to_uuid(const std::string& text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) throw Error("invalid value '" + text + "' for a UUID");
    return *uuid;
}

// A function-local static, so it is built on first use and then shared by every option that checks
// it. The lambda returns "" to accept and a message to reject, reusing check_u32's reason, e.g.
// "invalid value 'x': invalid digit found in string".
const CLI::Validator& u32_value() {
    static const CLI::Validator validator(
        [](std::string& text) {
            auto why = check_u32(text);
            return why.empty() ? std::string() : "invalid value '" + text + "': " + why;
        },
        "", "u32");
    return validator;
}

const CLI::Validator& uuid_value() {
    static const CLI::Validator validator(
        [](std::string& text) {
            // Applies the same Uuid::parse test as to_uuid, so a value accepted here always
            // converts later.
            return Uuid::parse(text) ? std::string() : "invalid value '" + text + "': not a UUID";
        },
        "", "uuid");
    return validator;
}

// Help pages show defaults, repetition and the environment variable in brackets after the value name.
class HelpFormatter : public CLI::Formatter {
public:
    // Builds the text that follows an option's name. Traced examples: search's --limit gives "
    // <LIMIT> [default: 50]"; send's --to gives " <TO>... [required]"; --data-dir gives "
    // <DATA_DIR> [env: PELSO_DATA_DIR]". Positionals have an empty type name and are never marked
    // required, so they add nothing here.
    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
        if (opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) out += "...";
        if (opt->get_required() && !opt->get_positional()) out += " [required]";
        if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
        if (!opt->get_envname().empty()) out += " [env: " + opt->get_envname() + "]";
        return out;
    }
};

// Builds one level of the command tree and records its arguments by identifier.
class LevelBuilder {
public:
    // A LevelBuilder is only a handle: copies share the same Definition and level. Because every
    // level gets its own --json, from_matches checks each chosen level for it.
    LevelBuilder(Definition& def, CLI::App* level) : def_(def), level_(level) {
        // `--json` is accepted at every level and listed in every help page.
        flag("json", "--json", "");
    }

    CLI::App* level() const { return level_; }

    // The new builder's constructor adds --json to the new subcommand.
    LevelBuilder sub(const std::string& name) { return LevelBuilder(def_, level_->add_subcommand(name)); }

    // Levels that need a subcommand also accept `help [SUBCOMMAND]...`.
    void require_subcommand() {
        // With a positive count CLI11 requires exactly that many subcommands; requires_subcommand
        // reads the minimum back. The `help` subcommand is added after any existing ones, so
        // callers invoke this after adding their real subcommands.
        level_->require_subcommand(1);
        auto* help = level_->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        // Zero or more names, so a bare `help` is accepted; an empty type name keeps it out of the
        // help text.
        help->add_option("<SUBCOMMAND>")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
        help->get_option("<SUBCOMMAND>")->type_name("");
    }

    // The Throw policy turns a repeated flag such as "--json --json" into a parse error, which
    // parse_failure reports as "cannot be used multiple times".
    CLI::Option* flag(const std::string& id, const std::string& name, const std::string& help) {
        auto* o = level_->add_flag(name, help);
        // A flag takes no value: "--json=false" must not switch JSON on.
        o->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
        return remember(id, o);
    }

    // An option that takes one value and may be given once.
    CLI::Option* single(const std::string& id, const std::string& name, const std::string& value_name,
                        const std::string& help = "") {
        auto* o = level_->add_option(name, help);
        // The identifier and the option name are independent; Matches looks options up only by
        // identifier. Throw makes a second occurrence a parse error.
        o->type_name("<" + value_name + ">")->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        return remember(id, o);
    }

    // An option that takes one value per occurrence and may be repeated.
    CLI::Option* repeated(const std::string& id, const std::string& name, const std::string& value_name,
                          const std::string& help = "") {
        auto* o = level_->add_option(name, help);
        // One value per occurrence and no extra args, so "--to a b" gives --to only "a", and "b"
        // is left for other arguments. TakeAll keeps every occurrence in order, so "--to a --to b"
        // gives {"a", "b"}, and the help formatter appends "..." for it.
        o->type_name("<" + value_name + ">")->type_size(1)->expected(1)->allow_extra_args(false);
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        return remember(id, o);
    }

    CLI::Option* positional(const std::string& id, const std::string& value_name, const std::string& help = "") {
        // The name has no leading dash, so CLI11 adds it as a positional; the empty type name
        // leaves only the bracketed name in help.
        auto* o = level_->add_option("<" + value_name + ">", help);
        o->type_name("")->expected(1)->required();
        return remember(id, o);
    }

    CLI::Option* positionals(const std::string& id, const std::string& value_name, const std::string& help = "") {
        auto* o = level_->add_option("<" + value_name + ">", help);
        // Required, taking from one value to CLI11's maximum vector size.
        o->type_name("")->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args(true)->required();
        return remember(id, o);
    }

private:
    // Keyed first by level, then by identifier; registering the same identifier twice on one level
    // replaces the earlier option.
    CLI::Option* remember(const std::string& id, CLI::Option* o) {
        def_.arguments[level_][id] = o;
        return o;
    }

    Definition& def_;
    CLI::App* level_;
};

void add_show_args(LevelBuilder& b) { b.positional("message_id", "MESSAGE_ID", kMessageIdHelp); }

// Mailbox actions take one or more message IDs.
void add_mailbox_action_args(LevelBuilder& b) { b.positionals("message_id", "MESSAGE_ID", kMessageIdsHelp); }

// The --yes flag is only recorded; confirmed_mailbox_action_args_from copies it into the record
// without checking it.
void add_confirmed_mailbox_action_args(LevelBuilder& b) {
    add_mailbox_action_args(b);
    b.flag("yes", "--yes",
           "Required because moving mail to Trash and permanent deletion are destructive mailbox operations");
}

// The chain of chosen levels, top first.
std::vector<const CLI::App*> chosen_levels(const CLI::App& top) {
    // Follows the first chosen subcommand at each level until a level has none. Example: `pelso
    // attachment list X` gives {pelso, attachment, list}.
    std::vector<const CLI::App*> chain{&top};
    while (true) {
        auto subs = chain.back()->get_subcommands();
        if (subs.empty()) break;
        chain.push_back(subs.front());
    }
    return chain;
}

// Joins level names with spaces, e.g. "pelso attachment list"; usage and help pages print this as
// the command's name.
std::string command_path(const std::vector<const CLI::App*>& chain) {
    std::string path;
    for (const auto* level : chain) {
        if (!path.empty()) path += ' ';
        path += level->get_name();
    }
    return path;
}

// make_usage is called on CLI::Formatter, so the level's formatter is cast to that type; an empty
// result throws. The reference stays valid because the level keeps its own shared pointer.
const CLI::Formatter& formatter_of(const CLI::App& level) {
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(level.get_formatter());
    if (!formatter) throw Error("command-line formatter is missing");
    return *formatter;
}

// Layout: "error: <message>", a blank line, the deepest level's usage line, then the "--help"
// hint.
std::string usage_error(const std::vector<const CLI::App*>& chain, const std::string& message) {
    const auto* level = chain.back();
    return "error: " + message + "\n\n" + formatter_of(*level).make_usage(level, command_path(chain)) +
           "\nFor more information, try '--help'.\n";
}

std::string help_of(const std::vector<const CLI::App*>& chain) {
    const auto* level = chain.back();
    // Normal mode lists the deepest level's options and subcommands under the full command path.
    return level->get_formatter()->make_help(level, command_path(chain), CLI::AppFormatMode::Normal);
}

// Positionals give their bracketed name, e.g. "<QUERY>". Other options give their flag names plus
// any type name, e.g. "--subject <SUBJECT>", or just "--json" for a flag.
std::string option_usage(const CLI::Option& o) {
    if (o.get_positional()) return o.get_name(true, false);
    auto name = o.get_name(false, true);
    return o.get_type_name().empty() ? name : name + " " + o.get_type_name();
}

// The usage of every required argument that was not given, over the whole chain.
std::string missing_arguments(const std::vector<const CLI::App*>& chain) {
    std::string list;
    for (const auto* level : chain)
        for (const auto* o : level->get_options()) {
            if (!o->get_required() || o->count() > 0) continue;
            list += "\n  " + option_usage(*o);
        }
    return list;
}

// True for levels that called LevelBuilder::require_subcommand: the top level, account, attachment
// and ai.
bool requires_subcommand(const CLI::App& level) { return level.get_require_subcommand_min() > 0; }

// `help [SUBCOMMAND]...` at the deepest chosen level: the help page of the named level.
std::optional<ParseExit> help_request(std::vector<const CLI::App*> chain) {
    const auto* help = chain.back();
    if (chain.size() < 2 || help->get_name() != "help" || !requires_subcommand(*chain[chain.size() - 2]))
        return std::nullopt;
    chain.pop_back();
    if (!help->remaining().empty())
        return ParseExit{kExitUsage, "", usage_error(chain, "unexpected argument '" + help->remaining().front() + "' found")};
    for (const auto& name : help->get_option("<SUBCOMMAND>")->results()) {
        // The filtered form searches all defined subcommands, not just the chosen ones.
        auto found = chain.back()->get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
        const CLI::App* next = found.empty() ? nullptr : found.front();
        if (!next)
            return ParseExit{kExitUsage, "", usage_error(chain, "unrecognized subcommand '" + name + "'")};
        chain.push_back(next);
    }
    return ParseExit{kExitSuccess, help_of(chain), ""};
}

// The parser's failure in words that name the offending argument.
std::string parse_failure(const std::vector<const CLI::App*>& chain, const CLI::ParseError& e) {
    for (const auto* level : chain) {
        auto extra = level->remaining();
        if (extra.empty()) continue;
        const auto& first = extra.front();
        // A leftover starting with "-" is reported as an unexpected argument even where a
        // subcommand is expected.
        if (requires_subcommand(*level) && level->get_subcommands().empty() && !first.starts_with("-"))
            return "unrecognized subcommand '" + first + "'";
        return "unexpected argument '" + first + "' found";
    }
    for (const auto* level : chain) {
        // Because chosen_levels stops at the first level with no chosen subcommand, such a level
        // is the last in the chain, and the path names it.
        if (requires_subcommand(*level) && level->get_subcommands().empty())
            return "'" + command_path(chain) + "' requires a subcommand but one was not provided";
        for (const auto* o : level->get_options())
            if (o->count() > 1 && o->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw)
                return "the argument '" + option_usage(*o) + "' cannot be used multiple times";
    }
    // Only a RequiredError gets the list, and only when a required option really has no value;
    // otherwise CLI11's message stands.
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        auto missing = missing_arguments(chain);
        if (!missing.empty()) return "the following required arguments were not provided:" + missing;
    }
    return e.what();
}

}  // namespace

// Defaulted here rather than in the header, where CLI::App is only forward-declared, so the
// unique_ptr deleter sees a complete type.
Definition::Definition() = default;
Definition::Definition(Definition&&) noexcept = default;
Definition& Definition::operator=(Definition&&) noexcept = default;
Definition::~Definition() = default;

// ---------------------------------------------------------------- definition

Definition Cli::definition(std::optional<std::string_view> only) {
    // With no `only`, every subcommand is built; with `only` set to "search", the top level keeps
    // its options and --json but gets that one subcommand.
    auto wanted = [&](std::string_view name) { return !only || *only == name; };
    Definition def;
    def.app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kProgramName));
    // Set before any subcommand exists: each copies its parent's formatter when it is created.
    def.app->formatter(std::make_shared<HelpFormatter>());
    // The version flag raises CallForVersion with this text; parse_with prints it with a trailing
    // newline and status 0.
    def.app->set_version_flag("-V,--version", std::string(kProgramName) + " " + version(),
                              "Print version");
    def.app->set_help_flag("-h,--help", "Print help");

    LevelBuilder top(def, def.app.get());
    // envname lets the option take its value from PELSO_DATA_DIR; from_matches rejects an empty
    // value from either source.
    top.single("data_dir", "--data-dir", "DATA_DIR")->envname(kDataDirVariable);

    if (wanted("account")) {
        auto account = top.sub("account");
        account.sub("list");
        account.require_subcommand();
    }

    if (wanted("sync")) {
        auto sync = top.sub("sync");
        sync.single("account", "--account", "ACCOUNT")->check(uuid_value());
        // The default is stored only as text: CLI11 keeps no result for it,
        // Matches::optional_value falls back to it, and sync_args_from converts it with to_u32.
        // Help also shows it.
        sync.single("limit", "--limit", "LIMIT")->check(u32_value())->default_str(std::to_string(kDefaultSyncLimit));
        sync.flag("refresh_gmail_categories", "--refresh-gmail-categories",
                  "Refresh only Gmail's built-in category metadata for already-synced mail. This does not download "
                  "bodies or reset incremental-sync state");
    }

    if (wanted("classify")) {
        auto classify = top.sub("classify");
        // Required, so a missing --model-dir is reported by parse_failure's list of required
        // arguments.
        classify.single("model_dir", "--model-dir", "MODEL_DIR",
                        "Directory containing the bundled `model.onnx` and tokenizer assets")
            ->required();
        classify.flag("all", "--all",
                      "Reclassify every message previously classified by the local model. User-selected categories are "
                      "always preserved");
    }

    if (wanted("search")) {
        auto search = top.sub("search");
        search.positional("query", "QUERY");
        search.repeated("account", "--account", "ACCOUNT")->check(uuid_value());
        search.single("mailbox", "--mailbox", "MAILBOX");
        search.single("from", "--from", "FROM");
        search.flag("unread", "--unread", "");
        search.single("limit", "--limit", "LIMIT")
            ->check(u32_value())
            ->default_str(std::to_string(kDefaultSearchLimit));
        search.flag("remote", "--remote",
                    "Query the provider as well as the local catalogue. Remote results are saved as metadata so they "
                    "are immediately available in the desktop app");
    }

    if (wanted("show")) {
        auto show = top.sub("show");
        add_show_args(show);
    }

    if (wanted("attachment")) {
        auto attachment = top.sub("attachment");
        auto attachment_list = attachment.sub("list");
        add_show_args(attachment_list);
        auto download = attachment.sub("download");
        // Two positionals fill in declaration order: the first free argument is the message ID,
        // the second the attachment ID.
        download.positional("message_id", "MESSAGE_ID", kMessageIdHelp);
        download.positional("attachment_id", "ATTACHMENT_ID", "The attachment ID returned by `attachment list`");
        download.single("output", "--output", "OUTPUT", "A new output file. Existing files are never overwritten")
            ->required();
        attachment.require_subcommand();
    }

    if (wanted("archive")) {
        auto archive = top.sub("archive");
        add_mailbox_action_args(archive);
    }
    if (wanted("spam")) {
        auto spam = top.sub("spam");
        add_mailbox_action_args(spam);
    }
    if (wanted("trash")) {
        auto trash = top.sub("trash");
        add_confirmed_mailbox_action_args(trash);
    }
    if (wanted("delete")) {
        auto del = top.sub("delete");
        add_confirmed_mailbox_action_args(del);
    }

    if (wanted("send")) {
        auto send = top.sub("send");
        send.single("account", "--account", "ACCOUNT")->check(uuid_value())->required();
        // Required and repeatable, so at least one --to must appear; send_args_from enforces the
        // same rule again.
        send.repeated("to", "--to", "TO")->required();
        send.repeated("cc", "--cc", "CC");
        send.repeated("bcc", "--bcc", "BCC");
        send.single("subject", "--subject", "SUBJECT")->required();
        send.single("body", "--body", "BODY", "Body text; omit to read from stdin");
        send.single("html_body", "--html-body", "HTML_BODY",
                    "Optional HTML alternative for mail clients that support rich text");
        send.single("in_reply_to", "--in-reply-to", "IN_REPLY_TO",
                    "Add a Reply-To relationship to an existing RFC Message-ID");
        send.single("references", "--references", "REFERENCES",
                    "Add one or more RFC Message-IDs to the References header");
        // The identifier differs from the option name: send_args_from reads "attachments", not
        // "attach".
        send.repeated("attachments", "--attach", "PATH",
                      "Attach a regular file. May be repeated; each file is limited to 25 MiB and the combined "
                      "attachment size to 50 MiB");
    }

    if (wanted("ai")) {
        auto ai = top.sub("ai");
        auto summarize = ai.sub("summarize");
        summarize.positionals("message_id", "MESSAGE_ID");
        ai.require_subcommand();
    }

    // Called last so that its `help` subcommand follows every real one.
    top.require_subcommand();
    return def;
}

// ---------------------------------------------------------------- conversion

Matches::Matches(const Definition& definition, const CLI::App& level) : definition_(definition), level_(level) {}

const CLI::Option* Matches::find(std::string_view id) const {
    // Returns nullptr when the level recorded no arguments or lacks the identifier, e.g. an
    // identifier from a subcommand left out of a partial definition.
    auto level = definition_.arguments.find(&level_);
    if (level == definition_.arguments.end()) return nullptr;
    auto it = level->second.find(id);
    return it == level->second.end() ? nullptr : it->second;
}

std::optional<std::string> Matches::optional_value(std::string_view id) const {
    const auto* o = find(id);
    if (!o) return std::nullopt;
    // The last result is taken; single options throw on repeats, so there is at most one.
    if (o->count() > 0 && !o->results().empty()) return o->results().back();
    // Example: search without --limit yields "50" here. An empty default cannot be told apart from
    // no default.
    if (!o->get_default_str().empty()) return o->get_default_str();
    return std::nullopt;
}

std::string Matches::value(std::string_view id) const {
    auto v = optional_value(id);
    if (!v) throw Error("the following required argument was not provided: " + std::string(id));
    return *v;
}

// All results in order; unlike optional_value there is no default fallback, so an absent option
// gives an empty vector.
std::vector<std::string> Matches::values(std::string_view id) const {
    const auto* o = find(id);
    if (!o) return {};
    return o->results();
}

bool Matches::flag(std::string_view id) const {
    const auto* o = find(id);
    // A flag counts as set once it occurs at least once.
    return o && o->count() > 0;
}

std::pair<std::string, Matches> Matches::subcommand() const {
    // Only the first chosen subcommand is used; each LevelBuilder::require_subcommand allows
    // exactly one.
    auto subs = level_.get_subcommands();
    if (subs.empty()) throw Error("a subcommand is required but one was not provided");
    return {subs.front()->get_name(), Matches(definition_, *subs.front())};
}

SyncArgs sync_args_from(const Matches& m) {
    SyncArgs a;
    // The account is set only when given; otherwise it stays empty.
    if (auto v = m.optional_value("account")) a.account = to_uuid(*v);
    // Always has a value, because the default "250" fills in when --limit is absent.
    a.limit = to_u32(m.value("limit"));
    a.refresh_gmail_categories = m.flag("refresh_gmail_categories");
    return a;
}

// Brace order follows ClassifyArgs: model_dir, then all; the string converts to a path.
ClassifyArgs classify_args_from(const Matches& m) { return {m.value("model_dir"), m.flag("all")}; }

SearchArgs search_args_from(const Matches& m) {
    SearchArgs a;
    a.query = m.value("query");
    for (const auto& v : m.values("account")) a.account.push_back(to_uuid(v));
    a.mailbox = m.optional_value("mailbox");
    a.from = m.optional_value("from");
    a.unread = m.flag("unread");
    a.limit = to_u32(m.value("limit"));
    a.remote = m.flag("remote");
    return a;
}

ShowArgs show_args_from(const Matches& m) { return {m.value("message_id")}; }

// Fields in record order: message, attachment, output path.
DownloadAttachmentArgs download_attachment_args_from(const Matches& m) {
    return {m.value("message_id"), m.value("attachment_id"), m.value("output")};
}

namespace {
// Enforces the records' "at least one" rule at conversion time, throwing the same text as
// Matches::value.
std::vector<std::string> at_least_one(const Matches& m, std::string_view id) {
    auto v = m.values(id);
    if (v.empty()) throw Error("the following required argument was not provided: " + std::string(id));
    return v;
}
}  // namespace

MailboxActionArgs mailbox_action_args_from(const Matches& m) { return {at_least_one(m, "message_id")}; }

ConfirmedMailboxActionArgs confirmed_mailbox_action_args_from(const Matches& m) {
    // `yes` is copied as given; nothing here refuses a missing --yes.
    return {at_least_one(m, "message_id"), m.flag("yes")};
}

SendArgs send_args_from(const Matches& m) {
    SendArgs a;
    // value throws if --account is missing, and to_uuid throws if it is not a UUID.
    a.account = to_uuid(m.value("account"));
    a.to = at_least_one(m, "to");
    a.cc = m.values("cc");
    a.bcc = m.values("bcc");
    a.subject = m.value("subject");
    a.body = m.optional_value("body");
    a.html_body = m.optional_value("html_body");
    a.in_reply_to = m.optional_value("in_reply_to");
    a.references = m.optional_value("references");
    // Each path is built from its text as given, without checks on the file.
    for (const auto& v : m.values("attachments")) a.attachments.emplace_back(v);
    return a;
}

AiMessagesArgs ai_messages_args_from(const Matches& m) { return {at_least_one(m, "message_id")}; }

Cli Cli::from_matches(const Definition& definition) {
    // Requires a definition that has already been parsed; only chosen levels yield values.
    Matches top(definition, *definition.app);
    Cli cli;
    // An empty data directory would be the current one: a database wherever the command happened to run.
    if (auto dir = top.optional_value("data_dir")) {
        if (dir->empty())
            throw Error("invalid value '' for '--data-dir <DATA_DIR>': the data directory must not be empty",
                        ErrorKind::invalid_input);
        cli.data_dir = std::filesystem::path(*dir);
    } else if (const char* env = std::getenv(kDataDirVariable); env && !*env) {
        throw Error(std::string("invalid value '' for '") + kDataDirVariable +
                        "': the data directory must not be empty",
                    ErrorKind::invalid_input);
    }
    // --json on any chosen level turns JSON on, so `pelso --json search q` and `pelso search
    // --json q` give the same result.
    for (const auto* level : chosen_levels(*definition.app))
        if (Matches(definition, *level).flag("json")) cli.json = true;

    auto unknown = [](const std::string& name) { return Error("the subcommand '" + name + "' wasn't recognized"); };
    // Dispatch is by name; levels with nested subcommands call subcommand() again on their own
    // matches.
    auto [name, m] = top.subcommand();
    if (name == "account") {
        auto [sub, sm] = m.subcommand();
        if (sub != "list") throw unknown(sub);
        cli.command = command::Account{AccountList{}};
    } else if (name == "sync") {
        cli.command = command::Sync{sync_args_from(m)};
    } else if (name == "classify") {
        cli.command = command::Classify{classify_args_from(m)};
    } else if (name == "search") {
        cli.command = command::Search{search_args_from(m)};
    } else if (name == "show") {
        cli.command = command::Show{show_args_from(m)};
    } else if (name == "attachment") {
        auto [sub, sm] = m.subcommand();
        if (sub == "list")
            cli.command = command::Attachment{AttachmentList{show_args_from(sm)}};
        else if (sub == "download")
            cli.command = command::Attachment{AttachmentDownload{download_attachment_args_from(sm)}};
        else
            throw unknown(sub);
    } else if (name == "archive") {
        cli.command = command::Archive{mailbox_action_args_from(m)};
    } else if (name == "spam") {
        cli.command = command::Spam{mailbox_action_args_from(m)};
    } else if (name == "trash") {
        cli.command = command::Trash{confirmed_mailbox_action_args_from(m)};
    } else if (name == "delete") {
        cli.command = command::Delete{confirmed_mailbox_action_args_from(m)};
    } else if (name == "send") {
        cli.command = command::Send{send_args_from(m)};
    } else if (name == "ai") {
        auto [sub, sm] = m.subcommand();
        if (sub != "summarize") throw unknown(sub);
        cli.command = command::Ai{AiSummarize{ai_messages_args_from(sm)}};
    } else {
        throw unknown(name);
    }
    return cli;
}

// ---------------------------------------------------------------- parsing

namespace {

// The subcommands of the top level, as definition() names them.
constexpr std::array<std::string_view, 12> kSubcommands = {
    "account", "sync", "classify", "search", "show", "attachment", "archive", "spam", "trash", "delete", "send", "ai"};

// The subcommand the arguments name when every argument before it is a top-level option this knows
// (--json, --data-dir with its value); none otherwise.
std::optional<std::string_view> named_subcommand(const std::vector<std::string>& args) {
    // Index 0 is the program path and is skipped. Example: `pelso --data-dir /x search q` skips
    // "--data-dir" and "/x", then finds "search". If "--data-dir" is last, the loop ends and none
    // is returned, as it is for a first argument such as "--help" or an unknown word.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json" || arg.starts_with("--data-dir=")) continue;
        if (arg == "--data-dir") {
            ++i;
            continue;
        }
        auto found = std::find(kSubcommands.begin(), kSubcommands.end(), arg);
        return found == kSubcommands.end() ? std::nullopt : std::optional<std::string_view>(*found);
    }
    return std::nullopt;
}

// The definition is moved in, so its App lives only for this call; the Cli returned holds copied
// values, not pointers into it.
std::variant<Cli, ParseExit> parse_with(Definition def, const std::vector<std::string>& args) {
    // A level that needs a subcommand and got no argument at all answers with its help.
    if (args.size() <= 1) return ParseExit{kExitUsage, "", help_of({def.app.get()})};

    std::vector<const char*> argv;
    // The pointers refer to the strings in args, which outlive the parse call.
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        def.app->parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // -h or --help at any level prints the page of the deepest level chosen so far, on
        // standard output with status 0.
        return ParseExit{kExitSuccess, help_of(chosen_levels(*def.app)), ""};
    } catch (const CLI::CallForVersion& v) {
        return ParseExit{kExitSuccess, std::string(v.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        auto chain = chosen_levels(*def.app);
        // A `help` subcommand that failed to parse, e.g. because of extra arguments, is still
        // answered as a help request.
        if (auto help = help_request(chain)) return *help;
        // A level that needs a subcommand and got no further argument answers with its help.
        const auto& deepest = *chain.back();
        // Only a subcommand name given as the very last argument gets its help page. Example:
        // `pelso attachment` prints the attachment page on standard error with status 2, while
        // `pelso attachment --json` gets the "requires a subcommand" error.
        if (chain.size() > 1 && requires_subcommand(deepest) && deepest.get_subcommands().empty() &&
            args.back() == deepest.get_name())
            return ParseExit{kExitUsage, "", help_of(chain)};
        return ParseExit{kExitUsage, "", usage_error(chain, parse_failure(chain, e))};
    }

    auto chain = chosen_levels(*def.app);
    // `help` parses successfully as a subcommand, so it is handled here before conversion.
    if (auto help = help_request(chain)) return *help;
    try {
        return Cli::from_matches(def);
    } catch (const Error& e) {
        // Conversion errors are shown like parse errors, with the usage of the deepest chosen
        // level.
        return ParseExit{kExitUsage, "", usage_error(chain, e.message())};
    }
}

}  // namespace

std::variant<Cli, ParseExit> Cli::try_parse(const std::vector<std::string>& args) {
    // A command line that names its subcommand is parsed with that one alone: building the others was
    // much of a short command's start-up. Anything else, and whatever that parse does not accept (help,
    // version, errors), is answered by the whole parser, so every text stays the same.
    if (auto name = named_subcommand(args)) {
        auto parsed = parse_with(definition(*name), args);
        // Any ParseExit from the partial parse is dropped, and the full parse below produces it
        // instead.
        if (std::holds_alternative<Cli>(parsed)) return parsed;
    }
    return parse_with(definition(), args);
}

Cli Cli::parse(int argc, const char* const* argv) {
    // argv[0] is kept, since try_parse and CLI11 both skip the program path.
    std::vector<std::string> args(argv, argv + argc);
    auto result = try_parse(args);
    if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
    const auto& exit = std::get<ParseExit>(result);
    // Standard output is written before standard error. std::exit does not return and does not
    // unwind the stack, so the destructors of args and result do not run.
    std::cout << exit.out << std::flush;
    std::cerr << exit.err << std::flush;
    std::exit(exit.status);
}

}  // namespace pelso::cli
