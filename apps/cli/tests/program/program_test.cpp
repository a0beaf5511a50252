// The built program end to end: data directory, store, exit statuses, error report and output.

#include "run_pelso.hpp"

#include "pelso/storage/store.hpp"
#include "support/temp_dir.hpp"
#include "storage/store_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace pelso;
using pelso::test::EnvChanges;
using pelso::test::run_pelso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// Keeps the tests away from the real user's data directory and from inherited settings.
EnvChanges clean_env(const fs::path& home) {
    // XDG_DATA_HOME is cleared, so the default data directory falls back to a path under HOME,
    // which is what the last data-directory case expects.
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"PELSO_DATA_DIR", std::nullopt},
            {"PELSO_LOG", std::nullopt}};
}

class Program : public ::testing::Test {
protected:
    // The test's variables are laid over the clean environment. The program runs in the temporary
    // directory, so any relative path it uses stays inside it.
    test::Finished pelso(const std::vector<std::string>& args, EnvChanges env = {}) {
        auto base = clean_env(home());
        for (auto& [k, v] : env) base[k] = v;
        return run_pelso(args, base, scratch());
    }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path scratch() const { return dir_.path(); }
    fs::path data() const { return dir_.path() / "data"; }

    test::TempDir dir_{"pelso-program"};
};

}  // namespace

// Both output modes print an empty JSON list, and the first run creates the database and a 32-byte
// vault key.
TEST_F(Program, AccountListOnAFreshDirectoryCreatesTheStoreAndPrintsAnEmptyList) {
    for (auto args : std::vector<std::vector<std::string>>{{"--data-dir", data(), "account", "list"},
                                                            {"--data-dir", data(), "account", "list", "--json"}}) {
        auto r = pelso(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(r.err, "");  // nothing logged without PELSO_LOG
    }
    EXPECT_TRUE(fs::is_regular_file(data() / "pelso.db"));
    EXPECT_EQ(fs::file_size(data() / "vault.key"), 32u);
}

TEST_F(Program, StoredAccountsArePrintedAsPrettyJsonInBothModes) {
    AccountDraft draft;
    draft.email = "ann@fastmail.com";
    draft.display_name = "Ann \"A\" Example";
    auto account = std::move(draft).into_account(*provider::by_id("fastmail"));
    Store::open(data() / "pelso.db").save_account(account);

    auto text = pelso({"--data-dir", data(), "account", "list"});
    auto json = pelso({"--json", "--data-dir", data(), "account", "list"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, json.out);
    // Text mode prints the same document as --json: the account list pretty-printed with a
    // two-space indent.
    EXPECT_EQ(text.out, json::Json::array({json::Json(account)}).dump(2) + "\n");
    EXPECT_THAT(text.out, StartsWith("[\n  {\n    \"id\": \"" + account.id.to_string() + "\",\n"));
    // The quotes inside the display name come out escaped.
    EXPECT_THAT(text.out, HasSubstr("\"display_name\": \"Ann \\\"A\\\" Example\""));
}

TEST_F(Program, UsageErrorsExitWithTwoBeforeTheDataDirectoryExists) {
    // These cover an unknown command, missing arguments, a non-numeric limit, --data-dir placed
    // after the subcommand, and --json with no command.
    const std::vector<std::vector<std::string>> cases = {
        {"--data-dir", data(), "frobnicate"},
        {"--data-dir", data(), "search"},
        {"--data-dir", data(), "search", "invoice", "--limit", "ten"},
        {"search", "invoice", "--data-dir", data()},
        {"--data-dir", data(), "archive"},
        {"--data-dir", data(), "--json"},
    };
    for (const auto& args : cases) {
        auto r = pelso(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("Usage: pelso"));
        // Arguments are parsed before the data directory is touched, so a usage error leaves
        // nothing on disk.
        EXPECT_FALSE(fs::exists(data())) << args.back();
    }
    // With no arguments at all, the program exits 2 and prints the top-level description on
    // standard error.
    auto bare = pelso({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_THAT(bare.err, HasSubstr("Search, read, and send mail from the terminal"));
    EXPECT_FALSE(fs::exists(home() / ".local"));
}

// An empty data directory would put the database wherever the command runs: a usage error, whether
// given as the option or the variable; nothing is created anywhere.
TEST_F(Program, AnEmptyDataDirectoryIsAUsageError) {
    const std::pair<std::vector<std::string>, EnvChanges> cases[] = {
        {{"--data-dir", "", "account", "list"}, {}},
        {{"account", "list"}, {{"PELSO_DATA_DIR", ""}}},
    };
    for (const auto& [args, env] : cases) {
        auto r = pelso(args, env);
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("the data directory must not be empty"));
        EXPECT_THAT(r.err, HasSubstr("Usage: pelso"));
    }
    // An empty path would resolve to the working directory, which is this temporary directory, so
    // no store or key may appear there.
    EXPECT_FALSE(fs::exists(dir_.path() / "pelso.db"));
    EXPECT_FALSE(fs::exists(dir_.path() / "vault.key"));
    EXPECT_FALSE(fs::exists(home() / ".local"));
}

// A data directory the program cannot use: the report names the path and what was being done.
TEST_F(Program, AnUnusableDataDirectoryIsNamedInTheReport) {
    // A regular file where the data directory should be makes directory creation fail.
    const fs::path file = dir_.path() / "a-file";
    { std::ofstream(file) << "x"; }
    auto r = pelso({"--data-dir", file, "account", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The operating system's reason appears as the cause, indented under "Caused by:".
    EXPECT_EQ(r.err, "Error: cannot create data directory " + file.string() + "\n\nCaused by:\n    Not a directory\n");
}

// Help and version go to standard output with status 0, and no default data directory is created.
TEST_F(Program, HelpAndVersionPrintToStandardOutputWithoutTouchingTheStore) {
    auto version = pelso({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pelso 0.4.4\n");
    auto help = pelso({"search", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: pelso search"));
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(fs::exists(home() / ".local"));
}

TEST_F(Program, JsonIsAcceptedAnywhereOnTheLine) {
    for (auto args : std::vector<std::vector<std::string>>{{"--json", "--data-dir", data(), "account", "list"},
                                                            {"--data-dir", data(), "--json", "account", "list"},
                                                            {"--data-dir", data(), "account", "--json", "list"},
                                                            {"--data-dir", data(), "account", "list", "--json"}}) {
        auto r = pelso(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
    }
}

// Each case lets a source win over the ones after it: option over variable, variable over
// XDG_DATA_HOME, and XDG_DATA_HOME over HOME/.local/share, with "dev.pelso.mail" added under the
// last two.
TEST_F(Program, TheDataDirectoryComesFromTheOptionThenTheVariableThenTheUserDataDirectory) {
    const fs::path option = dir_.path() / "option";
    const fs::path variable = dir_.path() / "variable";
    const fs::path xdg = dir_.path() / "xdg";
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        fs::path expected;
    } cases[] = {
        {{"--data-dir", option, "account", "list"}, {{"PELSO_DATA_DIR", variable.string()}}, option},
        {{"account", "list"}, {{"PELSO_DATA_DIR", variable.string()}}, variable},
        {{"account", "list"}, {{"XDG_DATA_HOME", xdg.string()}}, xdg / "dev.pelso.mail"},
        {{"account", "list"}, {}, home() / ".local" / "share" / "dev.pelso.mail"},
    };
    for (const auto& c : cases) {
        auto r = pelso(c.args, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(c.expected / "pelso.db")) << c.expected;
        // Removing the directory means each case must create its own expected one.
        fs::remove_all(c.expected);
    }
    EXPECT_FALSE(fs::exists(variable));
}

TEST_F(Program, CommandsOfLaterWorkOpenTheStoreAndThenFail) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"show", "m1"}, "message not found"},
        {{"attachment", "download", "m1", "a1", "--output", "x"}, "message not found"},
        {{"attachment", "list", "m1"}, "message not found"},
    };
    for (const auto& [args, error] : cases) {
        // Each case starts with no data directory, so the database found afterwards shows that the
        // command opened the store before failing.
        fs::remove_all(data());
        std::vector<std::string> full{"--data-dir", data()};
        full.insert(full.end(), args.begin(), args.end());
        auto r = pelso(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + error + "\n");
        EXPECT_TRUE(fs::exists(data() / "pelso.db")) << error;
    }
    EXPECT_FALSE(fs::exists(fs::path("x")));
}

TEST_F(Program, FailuresWithCausesAreReportedOuterFirst) {
    {
        auto store = Store::open(data() / "pelso.db");
        // Stores an account row whose JSON id is the integer 1, which cannot be read back as an
        // account.
        store_pool(store).acquire()->exec(
            "INSERT INTO accounts(id, email, data, created_at) VALUES "
            "('67e55044-10b1-426f-9247-bb680e5fe0c8', 'a@example.org', '{\"id\":1}', '2024-01-01T00:00:00+00:00')");
    }
    auto r = pelso({"--data-dir", data(), "account", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The outer context comes first, then the deserialisation error as its cause.
    EXPECT_EQ(r.err,
              "Error: invalid stored account\n\nCaused by:\n    invalid type: integer `1`, expected a formatted UUID "
              "string\n");
}

TEST_F(Program, AClosedStandardOutputEndsTheRunWithAnErrorInsteadOfASignal) {
    for (const auto& command : std::vector<std::vector<std::string>>{{"account", "list"}, {"search", "x", "--json"}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // With the read end closed, any write to the pipe fails, as when output goes to a pager
        // that has quit.
        close(fds[0]);
        auto env = clean_env(home());
        std::vector<std::string> args{"--data-dir", data()};
        args.insert(args.end(), command.begin(), command.end());
        auto r = test::PelsoProcess(args, env, scratch(), fds[1]).wait();
        close(fds[1]);
        // The program must end with status 1 rather than being killed by a signal, and report the
        // failed write.
        EXPECT_EQ(r.signal, 0) << command[0];
        EXPECT_EQ(r.status, 1) << command[0];
        EXPECT_THAT(r.err, StartsWith("Error: failed writing to stdout")) << command[0];
    }
}

TEST_F(Program, TwentyConcurrentFirstRunsShareOneKeyAndLeaveNoWorkingFiles) {
    // Twenty first runs at once race to create the same store and key.
    constexpr int kProcesses = 20;
    std::vector<test::PelsoProcess> running;
    auto env = clean_env(home());
    for (int i = 0; i < kProcesses; ++i)
        running.emplace_back(std::vector<std::string>{"--data-dir", data(), "account", "list"}, env, scratch());
    for (auto& p : running) {
        auto r = p.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
    }
    struct stat st {};
    ASSERT_EQ(stat((data() / "vault.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    // The key file must be 32 bytes and readable and writable by its owner alone, whichever
    // process created it.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::vector<std::string> names;
    // Every entry is listed, so any leftover working file, such as a temporary key, shows up in
    // the check below.
    for (const auto& entry : fs::directory_iterator(data())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // SQLite's own -wal and -shm files may stay while nothing else does.
    for (const auto& name : names)
        EXPECT_TRUE(name == "vault.key" || name == "pelso.db" || name == "pelso.db-wal" || name == "pelso.db-shm")
            << name;
}
