/*
 * Tests reading and writing stored accounts and turning account drafts into accounts. kStored is
 * one complete stored account. stored_with derives variants from it by replacing or removing a
 * single member, so each case differs from a known-good text in one place only. Failures are
 * compared as text through error_of. Stored-account errors carry the "invalid stored account: "
 * context, and draft errors do not.
 */
#include "pelso/account/account.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace pelso;
using namespace std::chrono;
using pelso::test::error_of;

namespace {

// Members appear in the order the writer emits them, because the round-trip tests compare exact
// bytes.
const char* const kStored =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"ann@example.org","account_name":"Work",)"
    R"("display_name":"Ann","provider_id":"custom","auth":{"type":"password","username":"ann"},)"
    R"("imap_host":"imap.example.org","imap_port":993,"imap_security":"tls","smtp_host":"smtp.example.org",)"
    R"("smtp_port":587,"smtp_security":"start_tls","archive_mailbox":"Archive","spam_mailbox":"Spam",)"
    R"("enabled":false,"created_at":"2024-03-09T07:05:02.500Z"})";

// The stored text with one member replaced (value given as JSON) or removed (value nullptr).
std::string stored_with(const std::string& key, const char* value) {
    auto j = json::parse_strict(kStored);
    if (value)
        j[key] = json::parse_strict(value);
    else
        j.erase(key);
    return json::dump(j);
}

}  // namespace

// Checks that typed fields decode correctly and that writing the account back reproduces kStored
// exactly.
TEST(Account, StoredJsonRoundTripsByteForByte) {
    auto a = deserialize_account(kStored);
    EXPECT_EQ(a.id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(a.auth.username(), "ann");
    EXPECT_EQ(a.smtp_security, Security::StartTls);
    EXPECT_FALSE(a.enabled);
    // The timestamp keeps its millisecond part: 07:05:02.500Z equals 07:05:02 plus 500 ms.
    EXPECT_EQ(a.created_at, sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{2} + milliseconds{500});
    EXPECT_EQ(json::dump(json::Json(a)), kStored);
}

// An account_name that is absent, null, empty or only white space falls back to the email. The
// white space tested includes tab, U+00A0 and U+3000. Any other name is kept verbatim, surrounding
// spaces included. U+200B does not count as white space, so it is kept.
TEST(Account, ReadingRepairsBlankNamesAndKeepsOthers) {
    struct Case {
        const char* account_name;  // JSON value, or nullptr for absent
        const char* expected;
    } cases[] = {
        {nullptr, "ann@example.org"},
        {R"("")", "ann@example.org"},
        {R"("   ")", "ann@example.org"},
        {"\"\\t\\u00a0\\u3000\"", "ann@example.org"},
        {"null", "ann@example.org"},
        {R"("  Work ")", "  Work "},
        {"\"\\u200b\"", "\u200b"},  // zero-width space is not white space
    };
    // The streamed text names the failing case, with "absent" for a removed member.
    for (const auto& c : cases)
        EXPECT_EQ(deserialize_account(stored_with("account_name", c.account_name)).account_name, c.expected)
            << (c.account_name ? c.account_name : "absent");
}

// 70000 and -1 lie outside the u16 range 0–65535. Trailing junk and empty input have a null
// expected message, so only their context prefix is checked.
TEST(Account, ReadingFailuresCarryTheStoredAccountContext) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {stored_with("display_name", nullptr), "invalid stored account: missing field `display_name`"},
        {stored_with("auth", nullptr), "invalid stored account: missing field `auth`"},
        {stored_with("imap_port", "70000"), "invalid stored account: invalid value: integer `70000`, expected u16"},
        {stored_with("imap_port", "-1"), "invalid stored account: invalid value: integer `-1`, expected u16"},
        {stored_with("imap_security", R"("ssl")"),
         "invalid stored account: unknown variant `ssl`, expected `tls` or `start_tls`"},
        {stored_with("enabled", "1"), "invalid stored account: invalid type: integer `1`, expected a boolean"},
        {stored_with("id", R"("nope")"),
         "invalid stored account: invalid value: string \"nope\", expected a formatted UUID string"},
        {stored_with("auth", R"({"username":"ann"})"), "invalid stored account: missing field `type`"},
        {stored_with("auth", R"({"type":"token","username":"ann"})"),
         "invalid stored account: unknown variant `token`, expected `password` or `o_auth2`"},
        {stored_with("auth", R"({"type":"o_auth2","username":"ann"})"),
         "invalid stored account: missing field `provider`"},
        {R"({"email":"a","email":"b"})", "invalid stored account: duplicate field `email`"},
        {std::string(kStored) + " x", nullptr},
        {"[]", "invalid stored account: invalid type: sequence, expected struct Account"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // error_of runs the call and gives back the text of the error it throws.
        auto chain = error_of([&] { deserialize_account(c.text); });
        if (c.error)
            EXPECT_EQ(chain, c.error) << c.text;
        else
            EXPECT_EQ(chain.rfind("invalid stored account: ", 0), 0u) << c.text << " -> " << chain;
    }
    // White space around the JSON document is accepted.
    EXPECT_NO_THROW(deserialize_account(std::string(" \n") + kStored + "\n "));
}

// An OAuth2 login without an expiry reads as empty and is written with an explicit null. Keys are
// written in the fixed order type, username, provider, access_token_expires_at, whatever order the
// input used.
TEST(Account, OAuth2LoginIsKeptAndWrittenWithItsExpiry) {
    auto absent = deserialize_account(
        stored_with("auth", R"({"username":"ann","provider":"google","type":"o_auth2"})"));
    const auto& oauth = std::get<AccountAuth::OAuth2>(absent.auth.method);
    EXPECT_EQ(oauth.provider, "google");
    EXPECT_FALSE(oauth.access_token_expires_at);
    EXPECT_EQ(json::dump(json::Json(absent.auth)),
              R"({"type":"o_auth2","username":"ann","provider":"google","access_token_expires_at":null})");

    auto known = deserialize_account(stored_with(
        "auth", R"({"type":"o_auth2","username":"ann","provider":"google","access_token_expires_at":"2024-01-01T02:00:00+02:00"})"));
    // The +02:00 offset is normalised to UTC: 02:00+02:00 becomes 00:00Z.
    EXPECT_EQ(json::Json(known.auth)["access_token_expires_at"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(known.auth.username(), "ann");
}

// An unknown member such as "signature" is accepted on reading but is not written again.
TEST(Account, UnknownKeysAreDroppedOnRewrite) {
    auto a = deserialize_account(stored_with("signature", R"("-- Ann")"));
    EXPECT_EQ(json::dump(json::Json(a)), kStored);
}

// A draft with only email and display name takes hosts, ports, security and mailboxes from the
// preset. The account name and password username default to the email, with its case kept. The
// account gets a non-nil id and a creation time between the two clock reads.
TEST(AccountDraft, FillsEveryAbsentSettingFromThePreset) {
    auto draft = json::read_as<AccountDraft>(json::parse_strict(R"({"email":"Ann@Fastmail.com","display_name":"Ann"})"));
    auto before = now_utc();
    auto a = std::move(draft).into_account(*provider::by_id("fastmail"));
    EXPECT_FALSE(a.id.is_nil());
    EXPECT_EQ(a.email, "Ann@Fastmail.com");
    EXPECT_EQ(a.account_name, "Ann@Fastmail.com");
    EXPECT_EQ(a.display_name, "Ann");
    EXPECT_EQ(a.provider_id, "fastmail");
    EXPECT_EQ(a.auth, (AccountAuth{AccountAuth::Password{"Ann@Fastmail.com"}}));
    EXPECT_EQ(a.imap_host, "imap.fastmail.com");
    EXPECT_EQ(a.smtp_host, "smtp.fastmail.com");
    EXPECT_EQ(a.imap_port, 993);
    EXPECT_EQ(a.smtp_port, 465);
    EXPECT_EQ(a.imap_security, Security::Tls);
    EXPECT_EQ(a.smtp_security, Security::Tls);
    EXPECT_EQ(a.archive_mailbox, "Archive");
    EXPECT_EQ(a.spam_mailbox, "Spam");
    EXPECT_TRUE(a.enabled);
    EXPECT_GE(a.created_at, before);
    EXPECT_LE(a.created_at, now_utc());
}

// Present values override the preset even when they are empty, as imap_host "" shows. A null
// smtp_port counts as absent, so the preset's 465 applies. The draft's provider_id is replaced by
// the preset's id.
TEST(AccountDraft, PresentValuesWinEvenWhenEmpty) {
    auto draft = json::read_as<AccountDraft>(json::parse_strict(
        R"({"email":"a@example.org","display_name":"A","provider_id":"gmail","username":"login","imap_host":"",)"
        R"("imap_port":143,"imap_security":"start_tls","smtp_port":null,"spam_mailbox":"Junk"})"));
    auto a = std::move(draft).into_account(*provider::by_id("yahoo"));
    EXPECT_EQ(a.provider_id, "yahoo");
    EXPECT_EQ(a.auth.username(), "login");
    EXPECT_EQ(a.imap_host, "");
    EXPECT_EQ(a.imap_port, 143);
    EXPECT_EQ(a.imap_security, Security::StartTls);
    EXPECT_EQ(a.smtp_host, "smtp.mail.yahoo.com");
    EXPECT_EQ(a.smtp_port, 465);
    EXPECT_EQ(a.smtp_security, Security::Tls);
    EXPECT_EQ(a.archive_mailbox, "Archive");
    EXPECT_EQ(a.spam_mailbox, "Junk");
}

// Identical drafts converted separately get different ids, so the id is created at conversion and
// not carried in the draft.
TEST(AccountDraft, EachConversionGetsANewId) {
    AccountDraft d1;
    d1.email = "a@example.org";
    d1.display_name = "A";
    AccountDraft d2 = d1;
    const auto& custom = *provider::by_id("custom");
    EXPECT_NE(std::move(d1).into_account(custom).id, std::move(d2).into_account(custom).id);
}

// Draft reading errors come without the stored-account context prefix; 65536 is one past the u16
// maximum.
TEST(AccountDraft, ReadingRejectsMissingDuplicateAndMistypedValues) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"display_name":"A"})", "missing field `email`"},
        {R"({"email":"a"})", "missing field `display_name`"},
        {R"({"email":"a","display_name":"A","email":"b"})", "duplicate field `email`"},
        {R"({"email":"a","display_name":"A","smtp_port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"email":"a","display_name":"A","imap_security":"ssl"})",
         "unknown variant `ssl`, expected `tls` or `start_tls`"},
        {R"({"email":"a","display_name":"A","username":7})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { json::read_as<AccountDraft>(json::parse_strict(c.json)); }), c.error) << c.json;
}
