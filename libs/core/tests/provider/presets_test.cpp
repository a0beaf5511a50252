/*
 * Checks the built-in provider preset table and its lookups: the fixed order and fields of the
 * eight presets, exact lookup by id, detection of a preset from an address, and the JSON form of
 * presets and of Security. by_id returns a pointer into PROVIDER_PRESETS, or null on a miss.
 * detect returns a preset object instead of a pointer, and gives the custom entry wherever the
 * tests expect no domain to match, so detection is checked by comparing ids.
 */
#include "pelso/provider/provider.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace pelso;
using pelso::test::error_message_of;

namespace {

}  // namespace

// Walks the table by index against the expected id order, so a reordered, missing or added preset
// fails here. outlook and icloud are the only presets expected to use STARTTLS on port 587, and
// custom is the only one with empty hosts.
TEST(ProviderPresets, TableHoldsTheEightPresetsInOrder) {
    const char* ids[] = {"gmail", "outlook", "fastmail", "zoho", "migadu", "icloud", "yahoo", "custom"};
    ASSERT_EQ(provider::PROVIDER_PRESETS.size(), std::size(ids));
    std::set<std::string_view> domains;
    for (size_t i = 0; i < std::size(ids); ++i) {
        const auto& p = provider::PROVIDER_PRESETS[i];
        EXPECT_EQ(p.id, ids[i]);
        EXPECT_EQ(p.imap_port, 993) << p.id;
        EXPECT_EQ(p.imap_security, Security::Tls) << p.id;
        bool starttls = p.id == "outlook" || p.id == "icloud";
        EXPECT_EQ(p.smtp_port, starttls ? 587 : 465) << p.id;
        EXPECT_EQ(p.smtp_security, starttls ? Security::StartTls : Security::Tls) << p.id;
        EXPECT_EQ(p.imap_host.empty(), p.id == "custom") << p.id;
        EXPECT_EQ(p.smtp_host.empty(), p.id == "custom") << p.id;
        // Only migadu and custom are expected to lack app-password help text.
        EXPECT_EQ(p.app_password_help.has_value(), p.id != "migadu" && p.id != "custom") << p.id;
        for (auto d : p.domains) {
            // The shared set fails on a domain listed under two presets, which would make
            // detection ambiguous. The inner loop keeps every listed domain free of ASCII
            // upper-case letters.
            EXPECT_TRUE(domains.insert(d).second) << "domain in two presets: " << d;
            for (char c : d) EXPECT_FALSE(c >= 'A' && c <= 'Z') << d;
        }
    }
    // Expected domain count per preset. migadu and custom list none, so detect can never choose
    // either of them by domain.
    const std::pair<const char*, size_t> counts[] = {{"gmail", 2}, {"outlook", 4}, {"fastmail", 2}, {"zoho", 2},
                                                     {"migadu", 0}, {"icloud", 3},  {"yahoo", 2},    {"custom", 0}};
    for (auto [id, n] : counts) EXPECT_EQ(provider::by_id(id)->domains.size(), n) << id;
    const auto& gmail = *provider::by_id("gmail");
    EXPECT_EQ(gmail.archive_mailbox, "[Gmail]/All Mail");
    EXPECT_EQ(gmail.spam_mailbox, "[Gmail]/Spam");
    EXPECT_EQ(provider::by_id("yahoo")->spam_mailbox, "Bulk Mail");
    EXPECT_EQ(provider::by_id("custom")->name, "Other IMAP / SMTP");
}

TEST(ProviderPresets, ByIdMatchesExactly) {
    // by_id returns the address of the table entry itself: index 0 for gmail and 7 for custom.
    EXPECT_EQ(provider::by_id("gmail"), &provider::PROVIDER_PRESETS[0]);
    EXPECT_EQ(provider::by_id("custom"), &provider::PROVIDER_PRESETS[7]);
    // Matching is exact: a change of case, surrounding spaces, the empty id and an unknown id all
    // give null.
    for (const char* miss : {"Gmail", " gmail", "gmail ", "", "other"}) EXPECT_EQ(provider::by_id(miss), nullptr) << miss;
}

TEST(ProviderPresets, DetectComparesTheWholeDomainAfterTheLastAt) {
    struct Case {
        const char* address;
        const char* preset;
    } cases[] = {
        {"someone@gmail.com", "gmail"},
        {"someone@GMAIL.COM", "gmail"},
        {"someone@googlemail.com", "gmail"},
        {"a@hotmail.com", "outlook"},
        {"a@b@fastmail.fm", "fastmail"},
        {"a@me.com", "icloud"},
        {"a@ymail.com", "yahoo"},
        {"a@zohomail.com", "zoho"},
        {"a@gmail.com ", "custom"},
        {"a@gmail.com.", "custom"},
        {"Someone <a@gmail.com>", "custom"},
        {"a@mail.gmail.com", "custom"},
        {"gmail.com", "custom"},
        {"a@", "custom"},
        {"a@gmail.com@", "custom"},
        {"a@migadu.com", "custom"},
        {"a@GMAİL.COM", "custom"},
        {"", "custom"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider::detect(c.address).id, c.preset) << c.address;
    // No listed domain leads to migadu, because that preset has no domains of its own.
    for (const auto& p : provider::PROVIDER_PRESETS)
        for (auto d : p.domains) EXPECT_NE(provider::detect("x@" + std::string(d)).id, "migadu");
}

// A preset converts to JSON with all twelve keys in declaration order. It writes an empty domains
// array, and null when there is no app-password help.
TEST(ProviderPresets, JsonHasEveryKeyInOrder) {
    json::Json migadu = *provider::by_id("migadu");
    EXPECT_EQ(json::dump(migadu),
              R"({"id":"migadu","name":"Migadu","domains":[],"imap_host":"imap.migadu.com","imap_port":993,)"
              R"("imap_security":"tls","smtp_host":"smtp.migadu.com","smtp_port":465,"smtp_security":"tls",)"
              R"("archive_mailbox":"Archive","spam_mailbox":"Junk","app_password_help":null})");
    json::Json outlook = *provider::by_id("outlook");
    EXPECT_EQ(outlook["smtp_security"], "start_tls");
    EXPECT_EQ(outlook["domains"].size(), 4u);
    EXPECT_TRUE(outlook["app_password_help"].is_string());
    // The whole table converts to a JSON array in table order.
    json::Json all = provider::PROVIDER_PRESETS;
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[7]["id"], "custom");
}

// Security accepts a plain string, or a one-key object whose value is null. Names are
// case-sensitive, and each wrong name, wrong type or non-null object value has its own message,
// checked word for word. Writing always produces the plain string form.
TEST(Security, ReadsTheTwoTextsAndTheUnitObjectForm) {
    struct Case {
        const char* json;
        std::optional<Security> value;
        const char* error;
    } cases[] = {
        {R"("tls")", Security::Tls, nullptr},
        {R"("start_tls")", Security::StartTls, nullptr},
        {R"({"start_tls":null})", Security::StartTls, nullptr},
        {R"("START_TLS")", std::nullopt, "unknown variant `START_TLS`, expected `tls` or `start_tls`"},
        {R"("ssl")", std::nullopt, "unknown variant `ssl`, expected `tls` or `start_tls`"},
        {R"({"ssl":null})", std::nullopt, "unknown variant `ssl`, expected `tls` or `start_tls`"},
        {R"({"tls":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected enum Security"},
        {R"(null)", std::nullopt, "invalid type: null, expected enum Security"},
    };
    for (const auto& c : cases) {
        auto j = json::parse_strict(c.json);
        if (c.value) {
            EXPECT_EQ(json::read_as<Security>(j), *c.value) << c.json;
        } else {
            EXPECT_EQ(error_message_of([&] { json::read_as<Security>(j); }), c.error) << c.json;
        }
    }
    EXPECT_EQ(json::Json(Security::Tls), "tls");
    EXPECT_EQ(json::Json(Security::StartTls), "start_tls");
}
