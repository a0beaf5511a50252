// The sender clean-up's decisions: address normalisation, which mailboxes and Gmail messages count as
// received mail, the Gmail message id, the merge of candidates and the identities a move checks.

#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/sender_cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pelso;
using namespace pelso::imap;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// The provider string decides Gmail handling: "gmail" makes is_gmail true and adds the Gmail fetch
// items below. The archive and spam names are fixed for every account.
Account account_of(std::string provider) {
    Account a;
    a.provider_id = std::move(provider);
    a.archive_mailbox = "Archive";
    a.spam_mailbox = "Junk";
    return a;
}

// Both the stored and the current UID validity receive the same value, so a locator agrees with
// itself unless a test passes a different validity.
SenderTrashLocalLocator locator(std::string remote, std::string mailbox, std::uint32_t uid,
                                std::uint32_t validity = 1) {
    SenderTrashLocalLocator l;
    l.remote_name = std::move(remote);
    l.mailbox = std::move(mailbox);
    l.stored_uid_validity = validity;
    l.uid = uid;
    l.uid_validity = validity;
    return l;
}

SenderTrashCandidate candidate(std::string remote, std::uint32_t uid, std::vector<SenderTrashLocalLocator> locators,
                               std::optional<std::string> gmail_id = std::nullopt, std::uint32_t validity = 1) {
    SenderTrashCandidate c;
    c.remote_name = std::move(remote);
    c.uid = uid;
    c.uid_validity = validity;
    c.locators = std::move(locators);
    c.gmail_message_id = std::move(gmail_id);
    return c;
}

// Normalisation trims surrounding whitespace and lowercases. Anything beyond one bare address
// yields nullopt. That covers empty or blank text, 322 characters, a header injected after CRLF, a
// display name, angle brackets, a list, a comment, and an embedded NUL. The explicit length 15
// keeps the NUL inside the string.
TEST(SenderCleanup, AddressesAreNormalisedOnlyWhenTheTextIsOneBareAddress) {
    EXPECT_EQ(normalize_sender_address("  News@Example.COM \t"), "news@example.com");
    for (std::string bad : {std::string(""), std::string("   "), std::string(310, 'a') + "@example.com",
                            std::string("a@example.com\r\nBcc: x@example.com"), std::string("Name <a@example.com>"),
                            std::string("<a@example.com>"), std::string("a@example.com, b@example.com"),
                            std::string("a@example.com (comment)"), std::string("a\0b@example.com", 15)})
        EXPECT_EQ(normalize_sender_address(bad), std::nullopt) << bad;
    // Unlike normalize_sender_address, this reads the From header and does accept the display-name
    // form, returning the lowercased address.
    EXPECT_EQ(sender_address_from_headers("Subject: x\r\nFrom: \"Shop\" <Deals@Shop.Example>\r\n\r\n"),
              "deals@shop.example");
    EXPECT_EQ(sender_address_from_headers("Subject: no sender\r\n\r\n"), std::nullopt);
}

TEST(SenderCleanup, ReceivedMailboxes) {
    Account plain = account_of("custom");
    Account gmail = account_of("gmail");
    struct Case {
        const Account* account;
        std::vector<std::string> flags;
        std::string name;
        bool received;
    };
    // General rules: mailboxes flagged \sent or named sent in any case are excluded, as are
    // \noselect mailboxes, blank names and TRASH in capitals. INBOX and ordinary folders such as
    // Projects count. Gmail rows must also pass the Gmail check: [Gmail]/Sent Mail and a plain
    // label are excluded, while \all, \inbox and "junk" count.
    const Case cases[] = {
        {&plain, {}, "INBOX", true},
        {&plain, {"\\sent"}, "Sent Items", false},
        {&plain, {}, "sent", false},
        {&plain, {"\\noselect"}, "Folders", false},
        {&plain, {}, "  ", false},
        {&plain, {}, "TRASH", false},
        {&plain, {}, "Projects", true},
        {&gmail, {}, "[Gmail]/Sent Mail", false},
        {&gmail, {"\\all"}, "[Gmail]/All Mail", true},
        {&gmail, {}, "Label", false},
        {&gmail, {}, "junk", true},
        {&gmail, {"\\inbox"}, "Inbox2", true},
    };
    // Received requires the general check and, on Gmail accounts only, the Gmail-specific check as
    // well.
    for (const auto& c : cases) {
        bool received = sender_cleanup_mailbox_is_received(*c.account, c.flags, c.name) &&
                        (!is_gmail(*c.account) || gmail_sender_cleanup_mailbox_is_received(*c.account, c.flags, c.name));
        EXPECT_EQ(received, c.received) << c.name;
    }
    // Any catalogue mailbox in the Trash family, here "Trash::Deleted Items", makes the roles not
    // count as received. An empty catalogue counts as received.
    MailboxCatalogState trash_sub;
    trash_sub.mailbox = "Trash::Deleted Items";
    MailboxCatalogState inbox;
    inbox.mailbox = "INBOX";
    EXPECT_FALSE(sender_cleanup_catalogue_roles_are_received({inbox, trash_sub}));
    EXPECT_TRUE(sender_cleanup_catalogue_roles_are_received({inbox}));
    EXPECT_TRUE(sender_cleanup_catalogue_roles_are_received({}));
    // Gmail puts the message id and labels ahead of the From header fetch. Other accounts fetch
    // only the header.
    EXPECT_EQ(sender_cleanup_fetch_fields(plain), "BODY.PEEK[HEADER.FIELDS (FROM)]");
    EXPECT_EQ(sender_cleanup_fetch_fields(gmail), "X-GM-MSGID X-GM-LABELS BODY.PEEK[HEADER.FIELDS (FROM)]");
}

TEST(SenderCleanup, GmailLabelsAndMessageIds) {
    // true means \Inbox is present. \Sent, \Drafts, and \TRASH with a lowercase item name give
    // false. A ')' inside a quoted label does not end the list. An unclosed list or missing labels
    // give nullopt. Label text inside a quoted INTERNALDATE is ignored.
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"* 1 FETCH (UID 4 X-GM-LABELS (\\Inbox \"Work\") FLAGS ())", true},
        {"* 1 FETCH (UID 4 X-GM-LABELS (\\Important \\Sent))", false},
        {"* 1 FETCH (UID 4 X-GM-LABELS (\\Drafts))", false},
        {"* 1 FETCH (UID 4 x-gm-labels (\\TRASH))", false},
        {"* 1 FETCH (UID 4 X-GM-LABELS (\"a ) b\" \\Inbox))", true},
        {"* 1 FETCH (UID 4 X-GM-LABELS (\\Inbox \"x\"", std::nullopt},
        {"* 1 FETCH (UID 4 FLAGS (\\Seen))", std::nullopt},
        {"* 1 FETCH (UID 4 INTERNALDATE \"X-GM-LABELS (\\Sent)\" X-GM-LABELS (\\Inbox))", true},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(gmail_sender_cleanup_is_received({line}), expected) << line;

    // The id is returned as its digit string, even when the response continues past a literal. A
    // non-numeric value, or the text inside a quoted string, gives nullopt.
    EXPECT_EQ(gmail_message_id({"* 1 FETCH (UID 4 X-GM-MSGID 1278455344230334865 FLAGS ())"}), "1278455344230334865");
    EXPECT_EQ(gmail_message_id({"* 1 FETCH (UID 4 X-GM-MSGID 55 BODY[HEADER.FIELDS (FROM)] {20}\r\n", ")\r\n",
                                "D0004 OK done\r\n"}),
              "55");
    EXPECT_EQ(gmail_message_id({"* 1 FETCH (X-GM-MSGID abc)"}), std::nullopt);
    EXPECT_EQ(gmail_message_id({"* 1 FETCH (UID 4 INTERNALDATE \"X-GM-MSGID 7\")"}), std::nullopt);
}

// all_mail and inbox share Gmail id 55 and merge, while other (id 56) stays separate. The INBOX
// copy (UID 42) is kept and takes both locators, Archive before INBOX. Its identities pair All
// Mail with validity 12 and INBOX with 77.
TEST(SenderCleanup, GmailCopiesMergeIntoTheBestRankedOne) {
    Account gmail = account_of("gmail");
    auto all_mail = candidate("[Gmail]/All Mail", 900, {locator("[Gmail]/All Mail", "Archive", 900, 12)}, "55", 12);
    auto inbox = candidate("INBOX", 42, {locator("INBOX", "INBOX", 42, 77)}, "55", 77);
    auto other = candidate("INBOX", 43, {locator("INBOX", "INBOX", 43, 77)}, "56", 77);
    auto kept = deduplicate_sender_trash_candidates(gmail, {all_mail, inbox, other});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].uid, 42u);
    EXPECT_EQ(kept[0].remote_name, "INBOX");
    ASSERT_EQ(kept[0].locators.size(), 2u);
    EXPECT_EQ(kept[0].locators[0].mailbox, "Archive");
    EXPECT_EQ(kept[0].locators[1].mailbox, "INBOX");
    EXPECT_EQ(kept[1].uid, 43u);
    EXPECT_THAT(sender_trash_remote_identities(kept[0]), ElementsAre(Pair("[Gmail]/All Mail", 12u), Pair("INBOX", 77u)));

    // Not on Gmail, and only the same mailbox spelled the same with the same UID is one message.
    Account plain = account_of("custom");
    // Without Gmail the id is not used. "INBOX" and "inbox" stay apart, and the third candidate
    // (INBOX, UID 1, no id) merges into the first, which leaves 2.
    auto merged = deduplicate_sender_trash_candidates(
        plain, {candidate("INBOX", 1, {}, "55"), candidate("inbox", 1, {}, "55"), candidate("INBOX", 1, {})});
    EXPECT_EQ(merged.size(), 2u);

    // A candidate with a Spam locator ranks below one with no locator. Between two Other locators,
    // mailbox "b" with UID 2 ranks below "C" with UID 1.
    auto no_copy = candidate("A", 1, {});
    auto spam = candidate("Z", 9, {locator("Z", "Spam", 9)});
    EXPECT_LT(sender_trash_candidate_rank(spam), sender_trash_candidate_rank(no_copy));
    EXPECT_LT(sender_trash_candidate_rank(candidate("b", 2, {locator("b", "Other", 2)})),
              sender_trash_candidate_rank(candidate("C", 1, {locator("C", "Other", 1)})));
}

// The locator in "aaa" does not appear separately: the candidate's own mailbox comes last, spelled
// "AAA", with the candidate's validity 8. In the torn case the own-mailbox locator holds validity
// 9 against the candidate's 8, and that disagreement throws.
TEST(SenderCleanup, RemoteIdentitiesPutTheOwnMailboxLastAndRefuseDisagreement) {
    auto own_first = candidate("AAA", 3, {locator("zzz", "Archive", 3, 5), locator("aaa", "INBOX", 3, 8)}, {}, 8);
    EXPECT_THAT(sender_trash_remote_identities(own_first), ElementsAre(Pair("zzz", 5u), Pair("AAA", 8u)));
    auto torn = candidate("INBOX", 3, {locator("INBOX", "INBOX", 3, 9)}, {}, 8);
    try {
        sender_trash_remote_identities(torn);
        FAIL() << "expected a refusal";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "mailbox identity changed during sender cleanup discovery");
    }
}

}  // namespace
