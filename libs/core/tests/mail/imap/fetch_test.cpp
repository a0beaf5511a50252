/*
 * Tests the batched UID FETCH path. It covers cutting a UID list into commands by count and by
 * byte length, and handing each UID its share of a batch response. It runs whole fetches against a
 * fake server that refuses or ignores commands, and it checks the item lists built for Gmail and
 * for other providers. The helpers fill a fake INBOX, then connect, authenticate, SELECT and fetch
 * in that order. Round trips are counted from the UID FETCH lines the fake received.
 */
#include "pelso/mail/imap/fetch.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace std::chrono_literals;
using namespace pelso::imap;
using pelso::test::FakeCommand;
using pelso::test::FakeImapServer;
using pelso::test::FakeImapSession;
using pelso::test::run;

namespace {

// Only provider_id is set, because that is all the item builders below look at. The "Gmail" case
// at the end of FetchItems shows the match is case-sensitive.
pelso::Account account(std::string provider) {
    pelso::Account a;
    a.provider_id = std::move(provider);
    return a;
}

// Returns count consecutive UIDs starting at first; range(1, 3) is {1, 2, 3}.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// UIDs run from 1 to count. Each header carries an X-Other field that no HEADER.FIELDS list asks
// for, so a header literal that omits it shows the server filtered the fields.
pelso::test::FakeMailbox mailbox(std::uint32_t count) {
    pelso::test::FakeMailbox box;
    box.name = "INBOX";
    for (std::uint32_t uid = 1; uid <= count; ++uid) {
        pelso::test::FakeMessage m;
        m.uid = uid;
        m.header = "From: a@example.org\r\nSubject: message " + std::to_string(uid) + "\r\nX-Other: x\r\n\r\n";
        m.body = "body " + std::to_string(uid) + "\r\n";
        // One label is quoted, so the X-GM-LABELS check can see that quoting survives.
        m.gmail_labels = {"\\Inbox", "\"Receipts\""};
        box.messages.push_back(m);
    }
    return box;
}

// UID FETCH needs a selected mailbox, so SELECT INBOX has to come after login and before the
// fetch.
asio::awaitable<BatchedUidFetch> batched(pelso::imap::ImapServer server, ImapConnectOptions options,
                                         std::vector<std::uint32_t> uids, std::string items) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(ImapLogin("user", false), "secret");
    co_await client.command("SELECT INBOX");
    co_return co_await fetch_uid_data_batched(client, std::move(uids), std::move(items), 64 * 1024);
}

// Each matching line is one fetch command the client sent, which makes the number of round trips
// easy to assert.
std::vector<std::string> uid_fetches(const FakeImapServer& fake) {
    std::vector<std::string> out;
    for (const auto& line : fake.received())
        if (line.find("UID FETCH") != std::string::npos) out.push_back(line);
    return out;
}

// Keeps the order of result.responses, which the tests compare with the requested UID order.
std::vector<std::uint32_t> uids_of(const BatchedUidFetch& r) {
    std::vector<std::uint32_t> out;
    for (const auto& [uid, response] : r.responses) out.push_back(uid);
    return out;
}

}  // namespace

// A batch closes at 50 UIDs, or earlier when the full command text would exceed 8192 bytes.
TEST(FetchBatches, CutBy50UidsAndBy8192Bytes) {
    auto sizes = [](const std::vector<std::vector<std::uint32_t>>& batches) {
        std::vector<std::size_t> out;
        for (const auto& b : batches) out.push_back(b.size());
        return out;
    };
    // 120 UIDs give two full batches of 50 and a remainder of 20.
    EXPECT_EQ(sizes(uid_fetch_command_batches(range(1, 120), "FLAGS")), (std::vector<std::size_t>{50, 50, 20}));
    // An empty UID list yields no commands at all.
    EXPECT_TRUE(uid_fetch_command_batches({}, "FLAGS").empty());
    auto batches = uid_fetch_command_batches({5, 3, 9}, "FLAGS");
    // The UIDs keep their given order; they are neither sorted nor merged into ranges.
    EXPECT_EQ(batches, (std::vector<std::vector<std::uint32_t>>{{5, 3, 9}}));

    // With ten-digit UIDs and a long item list a batch closes on the byte limit below 50 UIDs.
    std::string items(8192 - 13 - 10 * 20 - 19, 'X');
    // The items are 8192 - 13 - 200 - 19 = 7960 bytes long. The 13 bytes are "UID FETCH ", " ("
    // and ")", and twenty ten-digit UIDs with 19 commas take 219. So 20 UIDs fill exactly 8192
    // bytes and a 21st would overflow.
    auto big = uid_fetch_command_batches(range(4000000000u, 30), items);
    ASSERT_EQ(sizes(big), (std::vector<std::size_t>{20, 10}));
    std::string command = "UID FETCH ";
    // Rebuilds the first command to show that a command of exactly 8192 bytes still fits: the
    // limit includes its boundary.
    for (std::size_t i = 0; i < big[0].size(); ++i) command += (i ? "," : "") + std::to_string(big[0][i]);
    command += " (" + items + ")";
    EXPECT_EQ(command.size(), 8192u);
    // A single UID whose command alone is too long still forms a batch.
    EXPECT_EQ(sizes(uid_fetch_command_batches({1, 2}, std::string(9000, 'X'))), (std::vector<std::size_t>{1, 1}));
}

TEST(FetchIsolation, SplitsABatchResponsePerUid) {
    ImapResponse batch;
    batch.lines = {"* 1 FETCH (BODY[HEADER] {5}\r\n", " UID 7)\r\n", "* 2 FETCH (UID 8 FLAGS ())\r\n",
                   "* 3 FETCH (FLAGS ())\r\n", "D0004 OK done\r\n"};
    batch.literals.push_back({"head7", ImapLiteralItem::body_section("BODY[HEADER]"), 7});
    batch.literals.push_back({"loose", ImapLiteralItem::other(), std::nullopt});
    ImapResponse seven = isolate_fetch_response_for_uid(batch, 7);
    // The whole FETCH response belongs to the UID, also the line before its UID item.
    EXPECT_EQ(seven.lines, (std::vector<std::string>{"* 1 FETCH (BODY[HEADER] {5}\r\n", " UID 7)\r\n"}));
    ASSERT_EQ(seven.literals.size(), 1u);
    EXPECT_EQ(seven.literals[0].data, "head7");
    ImapResponse eight = isolate_fetch_response_for_uid(batch, 8);
    EXPECT_EQ(eight.lines, (std::vector<std::string>{"* 2 FETCH (UID 8 FLAGS ())\r\n"}));
    // A UID that no FETCH response names gets an empty response instead of an error.
    EXPECT_TRUE(isolate_fetch_response_for_uid(batch, 9).lines.empty());
    // Isolation takes the literals it hands out away from the batch, so after UIDs 7 and 8 only
    // the untied literal is left.
    ASSERT_EQ(batch.literals.size(), 1u);
    EXPECT_EQ(batch.literals[0].data, "loose");
}

// split_fetch_answer returns one entry per requested UID, in request order, repeats and unanswered
// UIDs included.
TEST(FetchIsolation, SplitsAWholeAnswerInTheOrderOfItsUids) {
    // A literal before its UID item, a status line between FETCH responses, a UID asked twice, a UID with
    // no answer, and a literal no FETCH named.
    const auto make_answer = [] {
        FetchAnswer answer;
        answer.uids = {8, 7, 9, 8};
        answer.response.lines = {"* 1 FETCH (BODY[HEADER] {5}\r\n", " UID 7 BODY[]<0> {4}\r\n", ")\r\n",
                                 "* 2 EXISTS\r\n", "* 2 FETCH (UID 8 BODY[HEADER] {2}\r\n", ")\r\n",
                                 "D0009 OK done\r\n"};
        answer.response.literals.push_back({"head7", ImapLiteralItem::body_section("BODY[HEADER]"), 7});
        answer.response.literals.push_back({"body", ImapLiteralItem::body_section("BODY[]"), 7});
        answer.response.literals.push_back({"h8", ImapLiteralItem::body_section("BODY[HEADER]"), 8});
        answer.response.literals.push_back({"loose", ImapLiteralItem::other(), std::nullopt});
        return answer;
    };
    FetchAnswer answer = make_answer();
    auto split = split_fetch_answer(answer);
    ASSERT_EQ(split.size(), 4u);
    std::vector<std::uint32_t> order;
    for (const auto& [uid, response] : split) order.push_back(uid);
    EXPECT_EQ(order, answer.uids);
    // The tagged OK follows the last FETCH response, so it lands with UID 8.
    const std::vector<std::string> eight{"* 2 FETCH (UID 8 BODY[HEADER] {2}\r\n", ")\r\n", "D0009 OK done\r\n"};
    EXPECT_EQ(split[0].second.lines, eight);
    ASSERT_EQ(split[0].second.literals.size(), 1u);
    EXPECT_EQ(split[0].second.literals[0].data, "h8");
    // The status line after UID 7's response stays with it.
    EXPECT_EQ(split[1].second.lines, (std::vector<std::string>{"* 1 FETCH (BODY[HEADER] {5}\r\n",
                                                                " UID 7 BODY[]<0> {4}\r\n", ")\r\n",
                                                                "* 2 EXISTS\r\n"}));
    // Both of UID 7's literals stay with it, although the header literal arrived before the line
    // that names UID 7.
    ASSERT_EQ(split[1].second.literals.size(), 2u);
    EXPECT_EQ(split[1].second.take_header_literal_for(7)->data, "head7");
    EXPECT_EQ(split[1].second.take_body_literal_for(7, "")->data, "body");
    // UID 9 had no FETCH response, so its entry is empty.
    EXPECT_TRUE(split[2].second.lines.empty());
    EXPECT_TRUE(split[2].second.literals.empty());
    // The second place of UID 8: its lines again, no literals.
    EXPECT_EQ(split[3].second.lines, eight);
    // Literals can be handed out only once, so the repeated UID gets only the lines.
    EXPECT_TRUE(split[3].second.literals.empty());

    // The same answer split one UID at a time gives the same lines and literals.
    FetchAnswer again = make_answer();
    for (std::uint32_t uid : {8u, 7u}) {
        ImapResponse alone = isolate_fetch_response_for_uid(again.response, uid);
        const auto& whole = uid == 8 ? split[0].second : split[1].second;
        EXPECT_EQ(alone.lines, whole.lines) << uid;
        // UID 8 expects one literal and UID 7 two, the same counts the whole split gave them.
        EXPECT_EQ(alone.literals.size(), uid == 8 ? 1u : 2u) << uid;
    }
}

// Any UID FETCH whose set contains 17 is refused. A refused batch is split in half and retried
// until 17 fails on its own, while every other UID is still fetched.
TEST(BatchedFetch, RefusedBatchesAreHalvedDownToTheRefusedUid) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(25));
    fake.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "UID FETCH") return false;
        // The UID set is the part of the arguments before the first space.
        auto uids = pelso::test::expand_set(c.args.substr(0, c.args.find(' ')), 0);
        if (std::find(uids.begin(), uids.end(), 17u) == uids.end()) return false;
        // A tagged NO makes this a command refusal, which leads to halving instead of ending the
        // fetch.
        s.send(c.tag + " NO [SERVERBUG] cannot fetch\r\n");
        return true;
    });
    auto result = run(batched(fake.server(), fake.connect_options(), range(1, 25), "UID FLAGS"));
    // A refusal confined to one UID is recorded in failures and leaves result.error unset.
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].first, 17u);
    EXPECT_TRUE(result.failures[0].second.starts_with("IMAP command failed: D")) << result.failures[0].second;
    std::vector<std::uint32_t> expected = range(1, 25);
    // Index 16 holds UID 17, the only UID left without a response.
    expected.erase(expected.begin() + 16);
    EXPECT_EQ(uids_of(result), expected);
    for (const auto& [uid, response] : result.responses) {
        ASSERT_FALSE(response.lines.empty());
        // Each response opens with its own UID, so halving and retrying did not mix up responses.
        EXPECT_NE(response.lines.front().find("UID " + std::to_string(uid) + " "), std::string::npos);
    }
    // 25 -> 13 + 12; 13 accepted; 12 (14..25) -> 6 + 6; 6 (14..19) -> 3 + 3; 3 (14..16) accepted;
    // 3 (17..19) -> 2 + 1; 2 (17,18) -> 1 + 1; then 18, 19, and 20..25.
    EXPECT_EQ(uid_fetches(fake).size(), 11u);
}

// The interceptor handles the second UID FETCH without sending anything, so the command times out
// after 300 ms. The first 50 UIDs succeed. UIDs 51 to 100 are all recorded as failed with the
// timeout text, result.error is set, and no third batch is sent.
TEST(BatchedFetch, AFailureOtherThanARefusalEndsTheFetch) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(100));
    int seen = 0;
    fake.set_interceptor([&seen](FakeImapSession&, const FakeCommand& c) {
        // The second batch gets no answer at all.
        return c.verb == "UID FETCH" && ++seen == 2;
    });
    auto result = run(batched(fake.server(), fake.connect_options(300ms), range(1, 100), "UID FLAGS"));
    EXPECT_EQ(uids_of(result), range(1, 50));
    ASSERT_EQ(result.failures.size(), 50u);
    EXPECT_EQ(result.failures.front(), (std::pair<std::uint32_t, std::string>{51, "IMAP command timed out"}));
    EXPECT_EQ(result.failures.back().first, 100u);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->full_message(), "IMAP command timed out");
    EXPECT_EQ(uid_fetches(fake).size(), 2u);
}

// UID 40 does not exist in a three-message box. It still keeps its place in the order, with empty
// lines.
TEST(BatchedFetch, UidsTheServerDoesNotAnswerGetEmptyEntries) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(3));
    auto result = run(batched(fake.server(), fake.connect_options(), {2, 40, 3}, "UID FLAGS"));
    ASSERT_EQ(uids_of(result), (std::vector<std::uint32_t>{2, 40, 3}));
    EXPECT_TRUE(result.responses[1].second.lines.empty());
    // The tagged line lands with the UID whose FETCH line came last.
    EXPECT_TRUE(result.responses[2].second.lines.back().starts_with("D0003 OK"));
}

// The Gmail sync list is 12 bytes longer than the plain one: " X-GM-LABELS". The sync list also
// leaves out MIME-VERSION, CONTENT-TYPE and CONTENT-TRANSFER-ENCODING, which the catalogue list
// asks for.
TEST(FetchItems, BuildersForGmailAndOtherAccounts) {
    auto plain = account("fastmail");
    auto gmail = account("gmail");
    EXPECT_EQ(catalogue_sync_fetch_fields(plain).size(), 215u);
    EXPECT_EQ(catalogue_sync_fetch_fields(gmail).size(), 227u);
    EXPECT_EQ(catalogue_sync_fetch_fields(gmail),
              "FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE X-GM-LABELS BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC BCC "
              "REPLY-TO SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES LIST-ID LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST "
              "PRECEDENCE AUTO-SUBMITTED)]");
    EXPECT_EQ(catalogue_fetch_fields(plain),
              "FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC BCC REPLY-TO "
              "SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES MIME-VERSION CONTENT-TYPE CONTENT-TRANSFER-ENCODING "
              "LIST-ID LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST PRECEDENCE AUTO-SUBMITTED)]");
    EXPECT_TRUE(catalogue_fetch_fields(gmail).starts_with("FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE X-GM-LABELS BODY.PEEK["));
    EXPECT_TRUE(selective_metadata_fetch_fields(gmail).starts_with("FLAGS INTERNALDATE X-GM-LABELS BODYSTRUCTURE BODY.PEEK["));
    EXPECT_TRUE(selective_metadata_fetch_fields(plain).starts_with("FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK["));
    EXPECT_EQ(hydration_fetch_command(plain, 12), "UID FETCH 12 (FLAGS INTERNALDATE BODY.PEEK[])");
    EXPECT_EQ(hydration_fetch_command(gmail, 12), "UID FETCH 12 (FLAGS INTERNALDATE X-GM-LABELS BODY.PEEK[])");
    // Only provider_id "gmail" in lower case gets X-GM-LABELS.
    EXPECT_EQ(hydration_fetch_command(account("Gmail"), 12), "UID FETCH 12 (FLAGS INTERNALDATE BODY.PEEK[])");
    EXPECT_EQ(raw_message_fetch_command(5), "UID FETCH 5 (BODY.PEEK[])");
    // The section path is joined with dots and fetched from offset 0 for the given length. An
    // empty path fetches TEXT instead.
    EXPECT_EQ(section_partial_fetch_command(9, {1, 2}, 8192), "UID FETCH 9 (BODY.PEEK[1.2]<0.8192>)");
    EXPECT_EQ(section_partial_fetch_command(9, {}, 100), "UID FETCH 9 (BODY.PEEK[TEXT]<0.100>)");
    // The .SILENT form of STORE sets or clears \Seen.
    EXPECT_EQ(set_read_command(3, true), "UID STORE 3 +FLAGS.SILENT (\\Seen)");
    EXPECT_EQ(set_read_command(3, false), "UID STORE 3 -FLAGS.SILENT (\\Seen)");
}

// 60 UIDs with a short item list need two commands, 50 and 10, split by the count limit alone.
// Each header literal holds only the requested fields, so X-Other is gone from it.
TEST(BatchedFetch, GmailItemListsAgainstTheFake) {
    FakeImapServer fake;
    fake.account().mailboxes.push_back(mailbox(60));
    auto result = run(batched(fake.server(), fake.connect_options(), range(1, 60), catalogue_sync_fetch_fields(account("gmail"))));
    ASSERT_EQ(result.responses.size(), 60u);
    EXPECT_TRUE(result.failures.empty());
    for (auto& [uid, response] : result.responses) {
        ASSERT_FALSE(response.lines.empty());
        EXPECT_NE(response.lines.front().find("X-GM-LABELS (\\Inbox \"Receipts\")"), std::string::npos);
        auto header = response.take_header_literal_for(uid);
        ASSERT_TRUE(header) << uid;
        EXPECT_EQ(header->data, "From: a@example.org\r\nSubject: message " + std::to_string(uid) + "\r\n\r\n");
    }
    auto fetches = uid_fetches(fake);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_NE(fetches[0].find("BODYSTRUCTURE X-GM-LABELS BODY.PEEK[HEADER.FIELDS (DATE FROM"), std::string::npos);
}
