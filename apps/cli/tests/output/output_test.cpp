// Printers, the error report and the default data directory.

#include "app.hpp"
#include "output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::cli;
using ::testing::HasSubstr;

// Nested levels add two spaces, empty arrays and objects print as [] and {} with no line break
// inside, keys of a json::Json keep the order they were set in, and no newline ends the text.
TEST(Output, PrettyFormIndentsByTwoAndKeepsEmptyContainersTight) {
    json::Json attachment = json::Json::object();
    attachment["id"] = "a1";
    attachment["size_bytes"] = 12;
    attachment["is_inline"] = false;
    attachment["tags"] = json::Json::array();
    attachment["extra"] = json::Json::object();
    attachment["note"] = nullptr;
    EXPECT_EQ(pretty_json(json::Json::array({attachment})),
              "[\n"
              "  {\n"
              "    \"id\": \"a1\",\n"
              "    \"size_bytes\": 12,\n"
              "    \"is_inline\": false,\n"
              "    \"tags\": [],\n"
              "    \"extra\": {},\n"
              "    \"note\": null\n"
              "  }\n"
              "]");
    EXPECT_EQ(pretty_json(json::Json::array()), "[]");
    EXPECT_EQ(pretty_json(json::Json::object()), "{}");
}

TEST(Output, TextsAreEscapedSoEveryDocumentParses) {
    const std::string tricky = "say \"hi\"\\ \t tab\nline é \x01";
    json::Json value = json::Json::object();
    value["subject"] = tricky;
    auto text = pretty_json(value);
    EXPECT_THAT(text, HasSubstr(R"(say \"hi\"\\ \t tab\nline é \u0001)"));
    EXPECT_EQ(json::parse_strict(text)["subject"], tricky);
}

// A right-to-left override, a C1 control or DEL would act on the terminal (reorder the line, or start
// a control sequence): they are written as escapes, and the document still reads back the same text.
TEST(Output, ControlsATerminalActsOnAreEscapedInJson) {
    const std::string tricky = "invoice\xE2\x80\xAE" "fdp.exe \xC2\x9B" "31m \x7F bell\x07 caf\xC3\xA9 \xE2\x81\xA6 \xD8\x9C";
    json::Json value = json::Json::object();
    value["subject"] = tricky;
    BuiltObject built;
    built["subject"] = tricky;
    // The same checks run on pretty_json of a json::Json and on compact_json of a BuiltObject.
    for (const std::string& text : {pretty_json(value), compact_json(built)}) {
        EXPECT_THAT(text, HasSubstr(R"(invoice\u202efdp.exe \u009b31m \u007f bell\u0007 café \u2066 \u061c)")) << text;
        EXPECT_EQ(json::parse_strict(text)["subject"], tricky);
    }
}

// Keys are ordered by byte, so the uppercase Zeta comes before account_id; the compact form has no
// spaces or newlines.
TEST(Output, BuiltObjectsListTheirKeysInAscendingOrder) {
    BuiltObject built;
    built["synced"] = 3;
    built["account_id"] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    built["Zeta"] = true;
    EXPECT_EQ(pretty_json(built),
              "{\n  \"Zeta\": true,\n  \"account_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n  \"synced\": 3\n}");
    EXPECT_EQ(compact_json(built), R"({"Zeta":true,"account_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","synced":3})");
}

// Invalid UTF-8 raises a pelso Error instead of returning partial text, and its message carries no
// json.exception tag from the library.
TEST(Output, TextThatIsNotUtf8FailsInsteadOfPrintingHalfADocument) {
    json::Json value = json::Json::array({std::string("bad \xff byte")});
    try {
        pretty_json(value);
        ADD_FAILURE() << "serialised";
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("invalid UTF-8 byte"));
        EXPECT_EQ(e.message().find("[json.exception"), std::string::npos);
    }
}

// A single cause is indented four spaces without a number; several are numbered from 0, and a
// cause's later lines align under its text, so 4 plus "1: " gives seven spaces. Numbers are
// right-aligned: with eleven causes, 10 takes three leading spaces and 0 to 9 take four.
TEST(ErrorReport, ListsCausesIndentedOrNumbered) {
    struct Case {
        Error error;
        const char* report;
    } cases[] = {
        {Error("account not found"), "Error: account not found\n"},
        {Error("sync failed for a@example.org", {"authentication failed"}),
         "Error: sync failed for a@example.org\n\nCaused by:\n    authentication failed\n"},
        {Error("sync failed for a@example.org", {"select failed", "connection reset"}),
         "Error: sync failed for a@example.org\n\nCaused by:\n    0: select failed\n    1: connection reset\n"},
        {Error("outer", {"one\ntwo"}), "Error: outer\n\nCaused by:\n    one\n    two\n"},
        {Error("outer", {"a", "b\nc"}), "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
        // A server's text can drive no terminal: escapes, C1 and bidi overrides become U+FFFD, line by line.
        {Error("refused \x1b]0;title\x07", {"NO \xc2\x9b" "31m\nred \xe2\x80\xae" "gnp.exe"}),
         "Error: refused \xef\xbf\xbd]0;title\xef\xbf\xbd\n\nCaused by:\n    NO \xef\xbf\xbd" "31m\n    red \xef\xbf\xbd" "gnp.exe\n"},
        {Error("outer", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
         "Error: outer\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n    5: 5\n    6: 6\n    7: 7\n"
         "    8: 8\n    9: 9\n   10: 10\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

// An absolute xdg value is used directly, even without home; an unset, empty or relative value
// falls back to home's .local/share; with neither usable the result is nullopt.
TEST(DataDirectory, FollowsTheUserDataDirectoryRules) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {"/data", "/home/ann", std::filesystem::path("/data/dev.pelso.mail")},
        {nullptr, "/home/ann", std::filesystem::path("/home/ann/.local/share/dev.pelso.mail")},
        {"", "/home/ann", std::filesystem::path("/home/ann/.local/share/dev.pelso.mail")},
        {"relative/dir", "/home/ann", std::filesystem::path("/home/ann/.local/share/dev.pelso.mail")},
        {"/data", nullptr, std::filesystem::path("/data/dev.pelso.mail")},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    // The streamed values name the failing case; a null pointer prints as (unset).
    for (const auto& c : cases)
        EXPECT_EQ(application_data_dir(c.xdg, c.home), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

// Every command's text lines pass through here, also those that forget to escape their fields: the
// line's own tab separators stay, everything that could drive a terminal goes.
TEST(Output, TerminalSafeTextKeepsTabsOnlyWhenAsked) {
    const std::string r = "\xEF\xBF\xBD";
    // With true, tabs survive, but newline, escape, DEL and the C1 control each become r; the
    // default replaces the tab too.
    EXPECT_EQ(terminal_safe("a\tb\nc\x1b\x7f\xC2\x85" "d", true), "a\tb" + r + "c" + r + r + r + "d");
    EXPECT_EQ(terminal_safe("a\tb"), "a" + r + "b");
    // Direction controls are replaced, and other non-ASCII characters pass unchanged.
    EXPECT_EQ(terminal_safe("\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA8 ok \xE2\x80\x94 \xF0\x9F\x93\xA7"),
              r + r + r + " ok \xE2\x80\x94 \xF0\x9F\x93\xA7");
    // The direction marks: each is taken for a letter, so one first on a line turns the line around.
    EXPECT_EQ(terminal_safe("\xD8\x9CReport \xE2\x80\x8E\xE2\x80\x8F \xD8\x9B\xD8\x9D"), r + "Report " + r + r + " \xD8\x9B\xD8\x9D");
    // A lead byte missing its continuation becomes one r, and the space after it is kept.
    EXPECT_EQ(terminal_safe("bad \xC3 end"), "bad " + r + " end");
}
