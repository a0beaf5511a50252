// The terminal command link on disk: its state for this copy of `pelso`, and installing and removing
// it without touching anything that is not ours.

#include "shell/terminal_link.hpp"

#include "pelso/support/error.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelso::desktop {
namespace {

namespace fs = std::filesystem;
using Status = TerminalCommandStatus;

// Each test gets a new directory under /tmp holding a small shell script at app/pelso as the
// source. The link path sits under home/.local/bin, and that folder is not created here, so
// installing has to make it. TearDown removes the whole directory, the link included.
class TerminalLink : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/pelso-terminal-test-XXXXXX";
        dir_ = mkdtemp(templ);
        source_ = dir_ / "app" / "pelso";
        fs::create_directories(source_.parent_path());
        std::ofstream(source_) << "#!/bin/sh\n";
        link_ = dir_ / "home" / ".local" / "bin" / "pelso";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Runs an install or remove operation on the fixture's paths. It returns the Error's message,
    // or "done" when the operation returns normally. Any other exception escapes and fails the
    // test.
    std::string failure(void (*op)(const fs::path&, const fs::path&)) {
        try {
            op(source_, link_);
        } catch (const Error& e) {
            return e.message();
        }
        return "done";
    }
    fs::path dir_, source_, link_;
};

// The stored target must name the source component by component. A trailing slash or a "."
// component still matches. A relative target is a conflict even though it resolves to the source
// from the link's folder. So is a link to another file, or one that dangles.
TEST_F(TerminalLink, StatusComparesTheStoredTargetComponentByComponent) {
    EXPECT_EQ(terminal_command_status_for(source_, link_), Status::not_set_up);
    fs::create_directories(link_.parent_path());
    struct Case {
        std::string target;
        Status status;
    } cases[] = {
        {source_.string(), Status::available},
        {source_.string() + "/", Status::available},
        {(source_.parent_path() / "." / "pelso").string(), Status::available},
        {"../../app/pelso", Status::conflict},  // relative, though it leads here
        {(dir_ / "other" / "pelso").string(), Status::conflict},
        {(dir_ / "missing").string(), Status::conflict},  // dangling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case creates the link and removes it again, so the next case starts with nothing at
        // the link path.
        fs::create_symlink(c.target, link_);
        EXPECT_EQ(terminal_command_status_for(source_, link_), c.status);
        fs::remove(link_);
    }
    // A regular file at the link path, rather than a link, also counts as a conflict.
    std::ofstream(link_) << "a file of the user's";
    EXPECT_EQ(terminal_command_status_for(source_, link_), Status::conflict);
    EXPECT_EQ(wire_text(Status::not_set_up), "notSetUp");
    // When the link is ours the menu offers removal. On a conflict it still offers set-up.
    EXPECT_EQ(terminal_menu_label(Status::available), "Remove Pelso Terminal Command…");
    EXPECT_EQ(terminal_menu_label(Status::conflict), "Use Pelso from Terminal…");
}

TEST_F(TerminalLink, InstallAndRemoveChangeOnlyTheirOwnLink) {
    EXPECT_EQ(failure(install_terminal_link), "done");  // creates ~/.local/bin as well
    EXPECT_EQ(terminal_command_status_for(source_, link_), Status::available);
    EXPECT_EQ(fs::read_symlink(link_), source_);
    // A second install fails even though the link already there is our own, and the message names
    // the path.
    EXPECT_EQ(failure(install_terminal_link), "Another item already exists at " + link_.string() +
                                                  ". It was left unchanged.");
    EXPECT_EQ(failure(remove_terminal_link), "done");
    // symlink_status looks at the link itself, so this also confirms that no dangling link is left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));

    // Someone else's link, even a dangling one, stays where it is.
    fs::create_symlink(dir_ / "elsewhere", link_);
    // A foreign link blocks installing, whether or not its target exists.
    EXPECT_EQ(failure(install_terminal_link), "Another item already exists at " + link_.string() +
                                                  ". It was left unchanged.");
    // Removing refuses a link whose target is not this source. The check below shows the link
    // still points where it did.
    EXPECT_EQ(failure(remove_terminal_link),
              link_.string() + " does not belong to this copy of Pelso and was left unchanged.");
    EXPECT_EQ(fs::read_symlink(link_), dir_ / "elsewhere");
}

TEST_F(TerminalLink, TheLinkLivesInTheHomeFoldersLocalBin) {
    const char* saved = std::getenv("HOME");
    // terminal_link_path reads HOME each time it is called, so overwriting HOME here changes the
    // result.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(terminal_link_path(), fs::path("/home/someone/.local/bin/pelso"));
    if (saved) setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace pelso::desktop
