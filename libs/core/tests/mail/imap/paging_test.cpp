/*
 * Tests the IMAP mailbox paging helpers against a fake server: cutting a message count into
 * sequence ranges, parsing snapshot and CONDSTORE delta pages, splitting FETCH ranges the server
 * refuses, and checking an inventory's membership from two mailbox identities. The helpers build a
 * mailbox with predictable UIDs and flags, make the fake refuse chosen FETCH ranges, and run
 * connect, login and SELECT INBOX before the call under test. Tests then count the FETCH lines the
 * fake received, so each expected count includes refused commands.
 */
#include "pelso/mail/imap/paging.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

using namespace pelso::imap;
using pelso::test::error_of;
using pelso::test::FakeCommand;
using pelso::test::FakeImapServer;
using pelso::test::FakeImapSession;
using pelso::test::run;
using pelso::test::run_error;
using Lines = std::vector<std::string>;

namespace {

// A mailbox whose message n has UID 10 * n; every third is read, every fifth flagged.
pelso::test::FakeMailbox mailbox(std::uint32_t count) {
    pelso::test::FakeMailbox box;
    box.name = "INBOX";
    box.uid_validity = 9;
    for (std::uint32_t n = 1; n <= count; ++n) {
        pelso::test::FakeMessage m;
        m.uid = 10 * n;
        if (n % 3 == 0) m.flags.push_back("\\Seen");
        if (n % 5 == 0) m.flags.push_back("\\Flagged");
        // Modseq equals n, so a delta since modseq 17 in a 20-message box holds exactly messages
        // 18 to 20; for example n = 15 gives UID 150 with both \Seen and \Flagged.
        m.modseq = n;
        box.messages.push_back(m);
    }
    return box;
}

// Refuses sequence ranges larger than `max` and the messages in `refused`.
void refuse_ranges(FakeImapServer& fake, std::uint32_t max, std::vector<std::uint32_t> refused) {
    // Only FETCH commands are examined; the lambda returns true exactly for the ones it answers
    // with a refusal.
    fake.set_interceptor([max, refused](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "FETCH") return false;
        // Only the first argument token, the sequence set, is expanded, so a set of 500 numbers is
        // refused when max is 250 even though each message in it is acceptable.
        auto seqs = pelso::test::expand_set(c.args.substr(0, c.args.find(' ')), 0);
        bool refuse = seqs.size() > max;
        for (auto r : refused) refuse = refuse || std::find(seqs.begin(), seqs.end(), r) != seqs.end();
        if (!refuse) return false;
        // The tagged NO carrying [LIMIT] is what the client reports as "IMAP command failed: <tag>
        // NO [LIMIT] too much" in the tests below.
        s.send(c.tag + " NO [LIMIT] too much\r\n");
        return true;
    });
}

// Drives one paging call end to end; an empty `since` asks for a full snapshot of the range, while
// a modseq asks only for changes after it.
asio::awaitable<std::vector<MailboxSnapshotItem>> page(pelso::imap::ImapServer server, ImapConnectOptions options,
                                                       PageRange range, std::optional<std::uint64_t> since) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(ImapLogin("user", false), "secret");
    co_await client.command("SELECT INBOX");
    co_return co_await fetch_mailbox_snapshot_range(client, range, since);
}

// Matching " FETCH " counts both FETCH and UID FETCH lines, including ones the interceptor
// refused.
std::size_t fetch_commands(const FakeImapServer& fake) {
    std::size_t n = 0;
    for (const auto& line : fake.received())
        if (line.find(" FETCH ") != std::string::npos) ++n;
    return n;
}

}  // namespace

// Ranges run newest first with 500 per page, and the oldest page takes the remainder: 1200 gives
// 701-1200, 201-700, then 1-200.
TEST(PageRanges, NewestFirstInPagesOf500) {
    using R = std::vector<PageRange>;
    EXPECT_EQ(mailbox_snapshot_page_ranges(0), R{});
    EXPECT_EQ(mailbox_snapshot_page_ranges(1), (R{{1, 1}}));
    EXPECT_EQ(mailbox_snapshot_page_ranges(500), (R{{1, 500}}));
    EXPECT_EQ(mailbox_snapshot_page_ranges(501), (R{{2, 501}, {1, 1}}));
    EXPECT_EQ(mailbox_snapshot_page_ranges(1200), (R{{701, 1200}, {201, 700}, {1, 200}}));
}

TEST(SnapshotPage, Reading) {
    Lines page{"* 1 FETCH (UID 10 FLAGS (\\seen \\flagged))\r\n", "* 3 EXISTS\r\n", "* 1 RECENT\r\n",
               "* 2 FETCH (FLAGS () UID 20)\r\n", "D0003 OK done\r\n"};
    // Untagged EXISTS and RECENT and the tagged OK are skipped, flags match regardless of case,
    // and UID and FLAGS may come in either order.
    EXPECT_EQ(parse_mailbox_snapshot_page(page, 2),
              (std::vector<MailboxSnapshotItem>{{10, true, true}, {20, false, false}}));
    Lines extra = page;
    extra.insert(extra.begin() + 1, "* 9 FETCH (UID 99 FLAGS (\\Seen))\r\n");
    EXPECT_EQ(error_of([&] { parse_mailbox_snapshot_page(extra, 2); }),
              "IMAP mailbox snapshot page was incomplete: expected 2 messages, received 3");
    // A FETCH line without FLAGS is not counted as a message, so only one of the two is received.
    EXPECT_EQ(error_of([] { parse_mailbox_snapshot_page({"* 1 FETCH (UID 10)\r\n", "* 2 FETCH (UID 11 FLAGS ())\r\n"}, 2); }),
              "IMAP mailbox snapshot page was incomplete: expected 2 messages, received 1");
    EXPECT_EQ(error_of([] {
                  parse_mailbox_snapshot_page({"* 1 FETCH (UID 10 FLAGS ())\r\n", "* 2 FETCH (UID 10 FLAGS ())\r\n"}, 2);
              }),
              "IMAP mailbox snapshot page repeated UID 10");
}

TEST(DeltaPage, Reading) {
    // A page with no FETCH lines is valid and empty, since no flags changed after the modseq.
    EXPECT_TRUE(parse_mailbox_delta_page({"D0004 OK nothing changed\r\n"}, 500).empty());
    EXPECT_EQ(parse_mailbox_delta_page({"* 7 FETCH (UID 70 FLAGS (\\Seen) MODSEQ (12))\r\n"}, 500),
              (std::vector<MailboxSnapshotItem>{{70, true, false}}));
    EXPECT_EQ(error_of([] { parse_mailbox_delta_page({"* 7 FETCH (UID 70 MODSEQ (12))\r\n"}, 500); }),
              "IMAP CONDSTORE flag delta page was malformed");
    EXPECT_EQ(error_of([] {
                  // Two items against a limit of 1 is treated as malformed rather than as an
                  // incomplete page.
                  parse_mailbox_delta_page({"* 1 FETCH (UID 1 FLAGS ())\r\n", "* 2 FETCH (UID 2 FLAGS ())\r\n"}, 1);
              }),
              "IMAP CONDSTORE flag delta page was malformed");
    EXPECT_EQ(error_of([] {
                  parse_mailbox_delta_page({"* 1 FETCH (UID 1 FLAGS ())\r\n", "* 2 FETCH (UID 1 FLAGS ())\r\n"}, 5);
              }),
              "IMAP CONDSTORE flag delta repeated UID 1");
}

TEST(MissingUids, HighestFirst) {
    // Returns the UIDs of the first list that are absent from the second, highest first: 7 and 3
    // remain once 9 and 1 are removed.
    EXPECT_EQ(missing_uids_newest_first({3, 9, 1, 7}, {9, 1}), (std::vector<std::uint32_t>{7, 3}));
    EXPECT_TRUE(missing_uids_newest_first({}, {1}).empty());
}

// Range 1-500 is refused as larger than 250, then split into 251-500 and 1-250, newer half first,
// for three FETCH commands in all.
TEST(SnapshotPaging, RefusedRangesAreHalvedNewerHalfFirst) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(500));
    refuse_ranges(fake, 250, {});
    auto items = run(page(fake.server(), fake.connect_options(), PageRange(1, 500), std::nullopt));
    ASSERT_EQ(items.size(), 500u);
    // Message 251 has UID 2510, and 251 is divisible by neither 3 nor 5, so it is neither read nor
    // flagged.
    EXPECT_EQ(items.front(), (MailboxSnapshotItem{2510, false, false}));
    EXPECT_EQ(items[249].uid, 5000u);
    // The newer half ends at UID 5000 at index 249, and the older half starts at message 1 at
    // index 250.
    EXPECT_EQ(items[250].uid, 10u);
    EXPECT_EQ(items[299], (MailboxSnapshotItem{500, false, true}));
    EXPECT_EQ(items[252], (MailboxSnapshotItem{30, true, false}));
    EXPECT_EQ(fetch_commands(fake), 3u);
}

// Each split gives the newer half the smaller share of an odd count, so 7-9 splits into 9-9 and
// 7-8; the single refused message 7 cannot be split and fails the whole call.
TEST(SnapshotPaging, ASingleRefusedMessageFailsTheRange) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(12));
    refuse_ranges(fake, 500, {7});
    EXPECT_EQ(run_error(page(fake.server(), fake.connect_options(), PageRange(1, 12), std::nullopt)),
              "IMAP command failed: D0010 NO [LIMIT] too much");
    // (1,12), (7,12), (10,12), (7,9), (9,9), (7,8), (8,8), (7,7): the range (1,6) is never reached.
    EXPECT_EQ(fetch_commands(fake), 8u);
}

// With since = 17 only messages 18, 19 and 20 come back: 18 is read and 20 is flagged.
TEST(DeltaPaging, ChangesSinceAModseqAndNoHalving) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(20));
    auto items = run(page(fake.server(), fake.connect_options(), PageRange(1, 20), 17));
    EXPECT_EQ(items, (std::vector<MailboxSnapshotItem>{{180, true, false}, {190, false, false}, {200, false, true}}));
    // Delta ranges are not halved, so the first refused FETCH ends the call with the server's
    // refusal.
    refuse_ranges(fake, 5, {});
    EXPECT_EQ(run_error(page(fake.server(), fake.connect_options(), PageRange(1, 20), 17)),
              "IMAP command failed: D0003 NO [LIMIT] too much");
}

namespace {

// Resolves to true only when verify_mailbox_snapshot_membership completes without throwing; any
// failure surfaces through run_error.
asio::awaitable<bool> membership(pelso::imap::ImapServer server,
                                                                           ImapConnectOptions options,
                                                                           std::vector<std::uint32_t> uids,
                                                                           MailboxIdentity before,
                                                                           MailboxIdentity after) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(ImapLogin("user", false), "secret");
    co_await client.command("SELECT INBOX");
    co_await verify_mailbox_snapshot_membership(client, std::move(uids), before, after);
    co_return true;
}

}  // namespace

// When the identities before and after match, including UIDNEXT, membership is accepted without
// any FETCH; a change in the count, UIDVALIDITY or UIDNEXT fails it.
TEST(SnapshotMembership, UnchangedIdentityNeedsNoSecondInventory) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(3));
    EXPECT_TRUE(run(membership(fake.server(), fake.connect_options(), {10, 20, 30}, {3, 9, 31}, {3, 9, 31})));
    EXPECT_EQ(fetch_commands(fake), 0u);
    const std::string changed = "IMAP mailbox changed while its catalogue was being synchronized";
    EXPECT_EQ(run_error(membership(fake.server(), fake.connect_options(), {10, 20, 30}, {3, 9, 31}, {4, 9, 31})), changed);
    EXPECT_EQ(run_error(membership(fake.server(), fake.connect_options(), {10, 20, 30}, {3, 9, 31}, {3, 8, 31})), changed);
    EXPECT_EQ(run_error(membership(fake.server(), fake.connect_options(), {10, 20, 30}, {3, 9, 31}, {3, 9, 32})), changed);
}

// Without UIDNEXT the identities cannot prove stability, so the client fetches UIDs above the
// highest one in the inventory and fails if any exist.
TEST(SnapshotMembership, WithoutUidNextOnlyMessagesAboveTheInventoryAreAskedFor) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(3));
    EXPECT_TRUE(run(membership(fake.server(), fake.connect_options(), {10, 20, 30}, {3, 9}, {3, 9})));
    EXPECT_EQ(fetch_commands(fake), 1u);
    bool asked = false;
    // With inventory 10, 20, 30 the request starts at 31, one above the highest inventory UID.
    for (const auto& line : fake.received()) asked = asked || line.find("UID FETCH 31:* (UID)") != std::string::npos;
    EXPECT_TRUE(asked);
    // One message expunged and one arrived between the two reads: same count, a UID above the inventory.
    EXPECT_EQ(run_error(membership(fake.server(), fake.connect_options(), {10, 20, 25}, {3, 9}, {3, 9})),
              "IMAP mailbox membership changed between bounded inventories");
    // An empty mailbox that stayed empty, and one that got a message.
    fake.account().mailboxes[0].messages.clear();
    // An empty inventory that is still empty passes, while a count going from 0 to 1 fails as a
    // changed mailbox.
    EXPECT_TRUE(run(membership(fake.server(), fake.connect_options(), {}, {0, 9}, {0, 9})));
    EXPECT_EQ(run_error(membership(fake.server(), fake.connect_options(), {}, {0, 9}, {1, 9})),
              "IMAP mailbox changed while its catalogue was being synchronized");
}

// With kWholeInventoryPageSize, 3000 messages fit one range and one FETCH; message 3000 is
// divisible by 3 and 5, so it is both read and flagged.
TEST(SnapshotPaging, AWholeInventoryInOneFetch) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(3000));
    const auto ranges = mailbox_snapshot_page_ranges(3000, kWholeInventoryPageSize);
    ASSERT_EQ(ranges, (std::vector<PageRange>{{1, 3000}}));
    auto items = run(page(fake.server(), fake.connect_options(), ranges[0], std::nullopt));
    ASSERT_EQ(items.size(), 3000u);
    EXPECT_EQ(items[2999], (MailboxSnapshotItem{30000, true, true}));
    EXPECT_EQ(fetch_commands(fake), 1u);
    // The ranges show a page size of 100,000: 250,001 splits into two full pages and a remainder
    // of 50,001 for the oldest.
    EXPECT_EQ(mailbox_snapshot_page_ranges(250'001, kWholeInventoryPageSize),
              (std::vector<PageRange>{{150'002, 250'001}, {50'002, 150'001}, {1, 50'001}}));
}
