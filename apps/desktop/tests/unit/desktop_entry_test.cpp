/*
 * Checks the desktop entries written for launching and autostarting the program. After the
 * unescaping, field-code expansion and shell-style parsing a launcher applies, the Exec line must
 * give back the exact program path as a single argument, whatever characters the path holds. The
 * tests also check how arguments are quoted and which handler keys the entry sets. They cover
 * naming a replaced executable by its path, reporting a program that cannot start, and passing
 * only mailto links on to a running instance.
 */
#include "shell/desktop_entry.hpp"
#include "shell/shell_operations.hpp"
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelso::desktop {
namespace {

// The argument vector a desktop environment starts from an entry's Exec line: the key file's value
// unescaped, the "%%" field code expanded, then the quoting undone (as GLib's launcher does).
std::vector<std::string> launched_argv(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    // EXPECT rather than ASSERT is used here because ASSERT cannot be used in a helper that
    // returns a value; a failure is recorded and the helper still returns.
    EXPECT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    std::string line = exec ? exec : "";
    g_free(exec);
    std::string expanded;
    // A '%' followed by another character is dropped together with it, except that "%%" becomes
    // one '%'. A trailing '%' is kept as written.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 1 < line.size()) {
            if (line[i + 1] == '%') expanded += '%';
            ++i;  // %u and the like: no URL given
            continue;
        }
        expanded += line[i];
    }
    gint argc = 0;
    gchar** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    return out;
}

TEST(DesktopEntry, TheExecLineStartsTheProgramAtAnyPath) {
    // The paths hold spaces, quotes, shell metacharacters, backslashes, a percent sign and a tab.
    // The autostart entry must add --background as a separate second argument.
    for (const char* program : {"/usr/bin/pelso-desktop", "/opt/Pelso Mail/bin/pelso-desktop",
                                "/home/ann/apps/pelso \"beta\"/pelso-desktop", "/tmp/$HOME/`id`/pelso-desktop",
                                "/srv/back\\slash/pelso-desktop", "/srv/100%/pelso-desktop", "/srv/it's;(here)#/pelso-desktop",
                                "/srv/tab\there/pelso-desktop"}) {
        EXPECT_EQ(launched_argv(application_desktop_entry(program)), std::vector<std::string>({program})) << program;
        EXPECT_EQ(launched_argv(autostart_desktop_entry(program)), std::vector<std::string>({program, "--background"}))
            << program;
    }
}

TEST(DesktopEntry, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(desktop_exec_argument("/usr/bin/pelso-desktop"), "/usr/bin/pelso-desktop");
    EXPECT_EQ(desktop_exec_argument("/opt/My Apps/pelso"), "\"/opt/My Apps/pelso\"");
    EXPECT_EQ(desktop_exec_argument("/a\"b`c$d\\e"), "\"/a\\\"b\\`c\\$d\\\\e\"");
    EXPECT_EQ(desktop_exec_argument("/srv/100%"), "/srv/100%%");
    // In the file, each backslash is written twice once more.
    EXPECT_EQ(desktop_entry_value("\"a\\\\b\""), "\"a\\\\\\\\b\"");
}

TEST(DesktopEntry, TheLauncherEntryIsAMailHandlerForTheWindowsClass) {
    const std::string entry = application_desktop_entry("/usr/bin/pelso-desktop");
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    auto value = [file](const char* key) {
        gchar* v = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
        std::string s = v ? v : "";
        g_free(v);
        return s;
    };
    // Exec carries the %u field code so a launcher can hand over a URL, and MimeType registers the
    // program for the mailto scheme.
    EXPECT_EQ(value("Exec"), "/usr/bin/pelso-desktop %u");
    EXPECT_EQ(value("MimeType"), "x-scheme-handler/mailto;");
    EXPECT_EQ(value("Categories"), "Network;Email;");
    EXPECT_EQ(value("StartupWMClass"), kWindowClass);
    EXPECT_EQ(value("Icon"), kIconName);
    g_key_file_free(file);
}

TEST(DesktopEntry, AnUpdatedProgramIsNamedByItsPathNotTheDeletedImage) {
    // A " (deleted)" suffix on the link text is cut off; a path without it passes unchanged.
    EXPECT_EQ(executable_from_proc_link("/usr/bin/pelso-desktop (deleted)"), "/usr/bin/pelso-desktop");
    EXPECT_EQ(executable_from_proc_link("/usr/bin/pelso-desktop"), "/usr/bin/pelso-desktop");
}

TEST(Restart, AProgramThatCannotStartIsReportedNotIgnored) {
    try {
        // The error for a missing program must name its path. /bin/true exists and exits at once,
        // so starting it must not throw.
        start_program("/nonexistent/pelso-desktop");
        FAIL() << "a missing program started";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("/nonexistent/pelso-desktop"));
    }
    EXPECT_NO_THROW(start_program("/bin/true"));
}

TEST(SingleInstance, PassesOnlyMailtoLinksAlong) {
    // Only arguments with the mailto: scheme pass, in any letter case and in their original order.
    // A bare "mailto", other URLs, file paths and options are dropped.
    EXPECT_EQ(mailto_arguments({"--background", "mailto:ann@example.org?subject=Hi", "MAILTO:bob@example.org",
                                "https://example.org", "/home/ann/file.eml", "mailto"}),
              std::vector<std::string>({"mailto:ann@example.org?subject=Hi", "MAILTO:bob@example.org"}));
    // A mailto link with 70000 characters after the scheme is dropped as well.
    EXPECT_TRUE(mailto_arguments({"mailto:" + std::string(70000, 'a')}).empty());
}

}  // namespace
}  // namespace pelso::desktop
