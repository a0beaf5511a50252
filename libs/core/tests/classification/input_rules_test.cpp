// The model text of a message and the override rules that correct the model's category.

#include "pelso/classification/input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso::classification;

namespace {

// Turns the optional name into an optional view for make, then sets known_correspondent, which
// make does not take.
EmailClassificationInput input(std::optional<std::string> name, std::string address, std::string subject = "Hello",
                               std::string body = "", std::string signals = "", bool known = false) {
    std::optional<std::string_view> n;
    if (name) n = *name;
    auto i = EmailClassificationInput::make(n, address, subject, body, signals);
    i.known_correspondent = known;
    return i;
}

// Builds evidence from the input and runs the override rules on the given model category.
std::string final_category(const EmailClassificationInput& i, std::string_view model) {
    return apply_override_rules(model, ClassificationEvidence::from_input(i));
}

TEST(EmailText, HasSubjectCompactBodyAndSenderMetadata) {
    // The subject and sender name are trimmed and collapsed. The body loses its links, including
    // one inside parentheses along with the parentheses, and blank lines become a space.
    auto text = email_text(input("  Mari Tamm ", "news.desk@Example.ORG", "  Weekly  ",
                                 "Read (https://x.example/a) now.\n\nwww.example.com mailto:a@b.c To unsubscribe, click here.",
                                 "  Mailing-list unsubscribe header present\n"));
    // The mailbox and domain are split at the @ and the domain keeps its case. A news mailbox
    // gives the newsletter role. The body's unsubscribe wording adds its own signal line after the
    // given signal.
    EXPECT_EQ(text,
              "Subject: Weekly\n\nBody: Read now. To unsubscribe, click here.\n\nMetadata: Sender display name: Mari Tamm. "
              "Sender mailbox: news.desk. Sender domain: Example.ORG. Sender mailbox role: newsletter or publications "
              "team\nStructural email signals: Mailing-list unsubscribe header present\nUnsubscribe footer present in "
              "message content");
}

TEST(EmailText, WithoutAddressRoleOrSignals) {
    // A text without an @ yields (not provided) for both mailbox and domain. The word unsubscribe
    // inside a removed link adds no signal line.
    EXPECT_EQ(email_text(input(std::nullopt, "not-an-address", "S", "see https://unsubscribe.example/x")),
              "Subject: S\n\nBody: see\n\nMetadata: Sender display name: (not provided). Sender mailbox: (not provided). "
              "Sender domain: (not provided). ");
    const std::pair<const char*, const char*> roles[] = {
        {"marketing-news@x.org", "marketing department"},
        {"newsroom@x.org", "newsletter or publications team"},
        {"no-reply@x.org", "automated no-reply service"},
    };
    // Each mailbox maps to its role line, which ends with a newline.
    for (const auto& [address, role] : roles)
        EXPECT_THAT(email_text(input("A", address)), ::testing::EndsWith(std::string("Sender mailbox role: ") + role + "\n"));
}

TEST(EmailText, BodyIsCutTo4000ThenTo800CharactersWhileTheUnsubscribeTestSeesItAll) {
    // A body of 3000 x, 13 characters of " unsubscribe " and 2000 y is 5013 characters; the input
    // keeps 4000.
    std::string body(3000, 'x');
    body += " unsubscribe ";
    body += std::string(2000, 'y');
    auto i = input("A", "a@b.c", "S", body);
    EXPECT_EQ(i.body.size(), 4000u);
    const auto text = email_text(i);
    // The model text keeps only the first 800 characters, all of them x.
    EXPECT_THAT(text, ::testing::HasSubstr("Body: " + std::string(800, 'x') + "\n\n"));
    // The unsubscribe word at character 3001 is past the 800 cut but still found.
    EXPECT_THAT(text, ::testing::HasSubstr("Structural email signals: Unsubscribe footer present in message content"));
    // Characters, not bytes.
    EXPECT_EQ(input("A", "a@b.c", "S", std::string(5000 / 2, 'a') + std::string(2500, 'b')).body.size(), 4000u);
    std::string accents;
    for (int k = 0; k < 4100; ++k) accents += "é";
    // 4100 two-byte é characters are cut to 4000 characters, which is 8000 bytes.
    EXPECT_EQ(input("A", "a@b.c", "S", accents).body.size(), 8000u);
}

TEST(Evidence, NormalisesAndSplitsSignalLines) {
    auto e = ClassificationEvidence::from_input(
        input("ÁRVÍZ Bank", "Billing@Bank.HU", " Password\tRESET \n request", "", " Gmail category: Updates \r\n\n\rX"));
    // Case is lowered, tabs and newlines collapse to single spaces, and the ends are trimmed.
    EXPECT_EQ(e.subject, "password reset request");
    // Lowering also applies to non-ASCII letters.
    EXPECT_EQ(e.display_name, "árvíz bank");
    EXPECT_EQ(e.local_part, "billing");
    EXPECT_EQ(e.domain, "bank.hu");
    // Signal lines split on both \r and \n, are trimmed and lowercased, and empty lines are
    // dropped.
    EXPECT_THAT(e.signal_lines, ::testing::ElementsAre("gmail category: updates", "x"));
}

TEST(Evidence, RoleMailboxesAndOrganisations) {
    EXPECT_TRUE(has_role_mailbox("support"));
    // A role word after a dot still counts, but a longer word that only begins with it does not.
    EXPECT_TRUE(has_role_mailbox("john.support"));
    EXPECT_FALSE(has_role_mailbox("supporter"));
    // Each case pairs a display name with an address to fix which ones count as an organisation.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"Acme", "news@mail.acme.com", true},
        {"Acme Web Services", "news@acme.com", false},
        {"Acme Ltd.", "news@acme.com", true},
        {"Mail Team", "x@mail.ee", false},
        {"Ab", "x@ab.ee", false},
        {"Zalando", "info@service-mail.zalando.de", true},
    };
    for (const auto& [name, address, expected] : cases)
        EXPECT_EQ(is_organisation(ClassificationEvidence::from_input(input(name, address))), expected) << name;
}

// Only a known correspondent can become people. That needs a name like the first case's, a mailbox
// that is not a role, and no auto-reply signal. A single word, an initial, a digit or the word
// Bank each keep the model's category.
TEST(OverrideRules, KnownPeopleWinOnlyWithAPersonsName) {
    const std::tuple<std::optional<std::string>, std::string, std::string, std::string> cases[] = {
        {"Mari Tamm", "mari@example.ee", "", "people"},
        {"Mari", "mari@example.ee", "", "notifications"},
        {"M. Tamm", "mari@example.ee", "", "notifications"},
        {"Tamm Bank", "mari@example.ee", "", "notifications"},
        {"Mari 2", "mari@example.ee", "", "notifications"},
        {std::nullopt, "mari@example.ee", "", "notifications"},
        {"Mari Tamm", "billing@example.ee", "", "notifications"},
        {"Mari Tamm", "john.support@example.ee", "", "notifications"},
        {"Mari Tamm", "mari@example.ee", "Automatically replied message header", "notifications"},
        {"Mari Tamm", "mari@example.ee", "Mailing-list unsubscribe header present", "newsletters"},
    };
    for (const auto& [name, address, signals, expected] : cases)
        EXPECT_EQ(final_category(input(name, address, "Hello", "", signals, true), "notifications"), expected)
            << name.value_or("(none)") << " " << address << " " << signals;
    // The same sender who is not marked known keeps the model's category.
    EXPECT_EQ(final_category(input("Mari Tamm", "mari@example.ee", "Hello", "", "", false), "notifications"),
              "notifications");
}

TEST(OverrideRules, HeaderAndPhraseRulesInOrder) {
    struct Case {
        std::string name, address, subject, body, signals, model, expected;
    };
    // The rows fix which rule wins when several could apply. A personal mailbox keeps
    // notifications for an order subject, while an orders mailbox gives transactions. With both
    // Updates and Personal category lines, Personal prevails and the model's category is kept.
    // With no rule matching, the model's category stands.
    const Case cases[] = {
        {"Shop", "x@shop.ee", "Password Reset request", "", "", "newsletters", "transactions"},
        {"Shop", "x@shop.ee", "Hi", "", "Mailing-list identifier header present", "people", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Your order has shipped", "", "", "notifications", "notifications"},
        {"Anna Berg", "orders@gmail.com", "Your order has shipped", "", "", "notifications", "transactions"},
        {"Anna Berg", "anna@gmail.com", "Hi", "Our live webinar starts soon", "", "people", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Kasvata", "oma sissetulekut", "", "people", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Hi", "I am an account executive. Would you be open to a meeting?", "", "people",
         "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Security alert", "", "", "newsletters", "notifications"},
        {"Anna Berg", "anna@gmail.com", "Welcome aboard", "", "", "newsletters", "newsletters"},
        {"Anna Berg", "noreply@gmail.com", "Welcome aboard", "", "", "newsletters", "notifications"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "Gmail category: Updates", "people", "other"},
        {"Anna Berg", "noreply@gmail.com", "Lunch?", "", "", "people", "notifications"},
        {"Acme", "x@acme.com", "Lunch?", "", "", "people", "notifications"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "Gmail category: Personal", "newsletters", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "Gmail category: Updates\nGmail category: Personal",
         "newsletters", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "Gmail category: Social", "newsletters", "notifications"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "Gmail category: Forums", "transactions", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "Gmail category: Promotions", "transactions", "newsletters"},
        {"Anna Berg", "anna@gmail.com", "Lunch?", "", "", "transactions", "transactions"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(final_category(input(c.name, c.address, c.subject, c.body, c.signals), c.model), c.expected)
            << c.address << " | " << c.subject << " | " << c.signals << " | model " << c.model;
}

}  // namespace
