/*
 * Checks the mail store's search paths against a scratch database built by StoreFixture. It covers
 * the helpers fts_query and effective_search_limit, the JSON readers and writers of queries,
 * cursors and pages, and store.search for flat newest-first lists. It also covers
 * search_conversation_matches and search_conversation_page, which give one row per thread, and
 * search_smart_inbox, which sorts Inbox threads into sections. Fixtures insert rows in SetUp, keep
 * a two-way map between local ids and short keys, and compare results as ordered lists, so order
 * is checked along with membership. The bulk tests derive their expectation independently, in C++
 * or in one SQL statement, and require the store to agree page by page.
 */
#include "store_fixture.hpp"

#include "pelso/support/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

using namespace pelso;
using namespace pelso::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Every whitespace-separated piece becomes a double-quoted phrase followed by * so it matches as a
// prefix, and the pieces are joined with AND; a quote inside a piece is doubled, so say "hi"
// yields "say"* AND """hi"""*. Pieces that look like operators or column filters (NEAR(a, OR, -x,
// subject:) are quoted like any other and so are searched as plain text. The last case shows a tab
// and the byte sequence between "here" and "nbsp" both separating pieces.
TEST(FtsQuery, QuotesEveryPieceAsAPrefixTerm) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"hello", "\"hello\"*"},
        {"  hello   world ", "\"hello\"* AND \"world\"*"},
        {"say \"hi\"", "\"say\"* AND \"\"\"hi\"\"\"*"},
        {"subject: NEAR(a b) OR -x", "\"subject:\"* AND \"NEAR(a\"* AND \"b)\"* AND \"OR\"* AND \"-x\"*"},
        {"tab\there\xC2\xA0nbsp", "\"tab\"* AND \"here\"* AND \"nbsp\"*"},
    };
    // The input is streamed into the failure message because all five cases share one assertion
    // site.
    for (const auto& c : cases) EXPECT_EQ(fts_query(c.text), c.expected) << c.text;
}

// An absent limit falls back to 100; any given value is clamped into 1..500, so 0 yields one row
// rather than none and 1000 is cut to 500.
TEST(SearchLimit, DefaultsTo100AndIsClampedTo1To500) {
    EXPECT_EQ(effective_search_limit(std::nullopt), 100u);
    EXPECT_EQ(effective_search_limit(0u), 1u);
    EXPECT_EQ(effective_search_limit(1u), 1u);
    EXPECT_EQ(effective_search_limit(499u), 499u);
    EXPECT_EQ(effective_search_limit(500u), 500u);
    EXPECT_EQ(effective_search_limit(1000u), 500u);
}

TEST(SearchQueryJson, ReadsObjectsAndArraysAndRejectsBadValues) {
    const std::string account = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The object form is read by key: the unknown "extra" member is ignored, and the cursor's time
    // may carry a UTC offset.
    auto q = json::read_as<SearchQuery>(json::parse_strict(
        R"({"text":"hi","account_ids":[")" + account +
        R"("],"unread_only":true,"flagged_only":false,"limit":5,"extra":1,
            "cursor":{"received_at":"2024-03-01T12:00:00+02:00","id":"x"}})"));
    EXPECT_EQ(q.text, "hi");
    ASSERT_EQ(q.account_ids.size(), 1u);
    EXPECT_EQ(q.account_ids[0].to_string(), account);
    // Members left out of the object read as empty optionals or false.
    EXPECT_FALSE(q.mailbox);
    EXPECT_TRUE(q.unread_only);
    EXPECT_FALSE(q.read_only);
    EXPECT_FALSE(q.unflagged_only);
    EXPECT_EQ(q.limit, 5u);
    ASSERT_TRUE(q.cursor);
    // Times are normalised to UTC: 12:00 at +02:00 is written back as 10:00Z.
    EXPECT_EQ(format_json_time(q.cursor->received_at), "2024-03-01T10:00:00Z");

    // The array form is positional and needs all eleven values; null leaves the optional limit
    // unset, and the cursor is itself a two-element array of time and id.
    auto from_array = json::read_as<SearchQuery>(json::parse_strict(
        R"(["hi",[],"Sent","bob",false,true,true,false,"people",null,["2024-03-01T10:00:00Z","x"]])"));
    EXPECT_EQ(from_array.mailbox, "Sent");
    EXPECT_EQ(from_array.from, "bob");
    EXPECT_TRUE(from_array.read_only);
    EXPECT_TRUE(from_array.flagged_only);
    EXPECT_EQ(from_array.category, "people");
    EXPECT_FALSE(from_array.limit);
    ASSERT_TRUE(from_array.cursor);
    EXPECT_EQ(from_array.cursor->id, "x");
    // However it was read, a cursor is written as an object with received_at before id and the
    // time in UTC.
    EXPECT_EQ(json::dump(to_json(*from_array.cursor)), R"({"received_at":"2024-03-01T10:00:00Z","id":"x"})");

    // Each entry pairs rejected input with a fragment of the expected error text. The limit must
    // fit an unsigned 32-bit value, so 4294967296 (one past the maximum) and -1 both fail; an
    // explicit null for an optional boolean is rejected rather than read as unset; a cursor needs
    // both members and an RFC 3339 time; a bare number and a two-element array fail as the wrong
    // shape.
    struct Bad {
        std::string json;
        std::string message;
    } bad[] = {
        {R"({"account_ids":[],"unread_only":false,"flagged_only":false})", "missing field `text`"},
        {R"({"text":"","unread_only":false,"flagged_only":false})", "missing field `account_ids`"},
        {R"({"text":"","account_ids":[],"flagged_only":false})", "missing field `unread_only`"},
        {R"({"text":"","account_ids":["nope"],"unread_only":false,"flagged_only":false})", "a formatted UUID string"},
        {R"({"text":"","account_ids":[],"unread_only":false,"flagged_only":false,"limit":4294967296})", "u32"},
        {R"({"text":"","account_ids":[],"unread_only":false,"flagged_only":false,"limit":-1})", "u32"},
        {R"({"text":"","account_ids":[],"unread_only":false,"flagged_only":false,"read_only":null})", "a boolean"},
        {R"({"text":"","account_ids":[],"unread_only":false,"flagged_only":false,"cursor":{"id":"x"}})",
         "missing field `received_at`"},
        {R"({"text":"","account_ids":[],"unread_only":false,"flagged_only":false,
             "cursor":{"received_at":"yesterday","id":"x"}})", "RFC 3339"},
        {R"(5)", "struct SearchQuery"},
        {R"(["hi",[]])", "struct SearchQuery with 11 elements"},
    };
    for (const auto& b : bad) {
        // Reaching ADD_FAILURE means the input was accepted; an exception of a type other than
        // Error is not caught here and fails the test as an unexpected throw.
        try {
            json::read_as<SearchQuery>(json::parse_strict(b.json));
            ADD_FAILURE() << b.json << " was accepted";
        } catch (const Error& e) {
            // The fragment is matched with HasSubstr, so the wording around it may change without
            // breaking the case.
            EXPECT_THAT(e.full_message(), HasSubstr(b.message)) << b.json;
        }
    }
}

// SmartInboxQuery reads from an object, where account_ids is required and limit optional, or from
// a two-element array of accounts and limit; an object without account_ids throws Error.
TEST(SmartInboxRecords, ReadTheQueryAndWriteTheSectionPage) {
    const std::string account = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    auto q = json::read_as<SmartInboxQuery>(json::parse_strict(R"({"account_ids":[")" + account + R"("]})"));
    EXPECT_EQ(q.account_ids.size(), 1u);
    EXPECT_FALSE(q.limit);
    auto a = json::read_as<SmartInboxQuery>(json::parse_strict(R"([[], 7])"));
    EXPECT_TRUE(a.account_ids.empty());
    EXPECT_EQ(a.limit, 7u);
    EXPECT_THROW(json::read_as<SmartInboxQuery>(json::parse_strict(R"({"limit":3})")), Error);

    // A section page with no next cursor writes nextCursor as an explicit null; the page uses
    // camelCase keys while the cursor inside keeps received_at and id.
    SmartInboxSectionPage last{"people", {}, std::nullopt};
    EXPECT_EQ(json::dump(to_json(last)), R"({"id":"people","conversations":[],"nextCursor":null})");
    last.next_cursor = MailCursor{at(2024, 3, 1, 10), "m"};
    EXPECT_EQ(json::dump(to_json(last)),
              R"({"id":"people","conversations":[],"nextCursor":{"received_at":"2024-03-01T10:00:00Z","id":"m"}})");
}

// About twenty messages over two accounts, named by short keys.
class Search : public ::testing::Test, public StoreFixture {
protected:
    // Member initialisers add both accounts before SetUp runs, so the Row table can point at them.
    Uuid alice = add_account();
    Uuid bob = add_account();
    // Both maps are filled together in SetUp; run relies on keys to turn result ids back into
    // readable names.
    std::map<std::string, std::string> ids;  // key -> local id
    std::map<std::string, std::string> keys;  // local id -> key

    struct Row {
        const char* key;
        // Points at alice or bob, whose ids are already set when SetUp builds the table.
        Uuid* account;
        const char* mailbox;
        const char* subject;
        const char* from;
        const char* snippet;
        // Hour of the row's time on 2024-06-01; equal hours make ties that id order must break, as
        // for the two lunch rows at 4 and the two drafts at 19.
        int hour;
        bool read;
        bool flagged;
        // Null leaves the Msg's own category untouched.
        const char* category;
        // Rows sharing a thread string form one conversation, for instance the three t-budget rows
        // across INBOX and Sent.
        const char* thread;
    };

    void SetUp() override {
        // Twenty-one rows, fifteen for alice and six for bob. Mailboxes with a "::" part
        // (Spam::Junk, Trash::Deleted Items, Sent::Work) check that a family name also covers its
        // children, and every Spam and Trash row contains "budget", so leaving them out of default
        // searches is visible.
        const Row rows[] = {
            {"budget", &alice, "INBOX", "Quarterly budget review", "carol@finance.example", "numbers attached", 1, false, false, "transactions", "t-budget"},
            {"budget-re", &alice, "INBOX", "Re: Quarterly budget review", "dave@finance.example", "looks fine", 2, true, false, "transactions", "t-budget"},
            {"budget-sent", &alice, "Sent", "Re: Quarterly budget review", "alice@example.com", "thanks both", 3, true, true, nullptr, "t-budget"},
            {"lunch", &alice, "INBOX", "Lunch on Friday?", "erin@friends.example", "pizza or sushi", 4, false, false, "people", "t-lunch"},
            {"lunch-archive", &alice, "Archive", "Lunch on Friday?", "erin@friends.example", "pizza or sushi", 4, true, false, "people", "t-lunch2"},
            {"newsletter", &alice, "INBOX", "Weekly digest", "news@letters.example", "top stories this week", 5, false, false, "newsletters", "t-news"},
            {"spam", &alice, "Spam", "Budget loans approved", "spam@junk.example", "cheap budget money", 6, false, false, nullptr, "t-spam"},
            {"spam-ns", &alice, "Spam::Junk", "Budget offers", "spam@junk.example", "budget offers inside", 7, false, false, nullptr, "t-spam2"},
            {"trash", &alice, "Trash", "Old budget draft", "carol@finance.example", "outdated budget", 8, true, false, nullptr, "t-trash"},
            {"trash-ns", &alice, "Trash::Deleted Items", "Deleted budget", "carol@finance.example", "budget gone", 9, true, false, nullptr, "t-trash2"},
            {"sent-ns", &alice, "Sent::Work", "Budget follow-up", "alice@example.com", "sending budget", 10, true, false, nullptr, "t-follow"},
            {"quote", &alice, "INBOX", "He said \"ship it\"", "frank@dev.example", "release \"ship\" today", 11, false, false, "notifications", "t-quote"},
            {"colon", &alice, "INBOX", "subject: colons everywhere", "frank@dev.example", "key: value", 12, true, false, "notifications", "t-colon"},
            {"underscore", &alice, "INBOX", "Build report", "build_bot@ci.example", "all green", 13, false, false, "notifications", "t-build"},
            {"percent", &alice, "INBOX", "Discount", "sale%promo@shop.example", "ten percent off", 14, true, false, "newsletters", "t-sale"},
            {"bob-budget", &bob, "INBOX", "Budget for Bob", "carol@finance.example", "your budget", 15, false, false, "transactions", "t-bob"},
            {"bob-trip", &bob, "INBOX", "Trip planning", "gina@travel.example", "flights to Lisbon", 16, false, true, "people", "t-trip"},
            {"bob-trip-2", &bob, "INBOX", "Re: Trip planning", "hank@travel.example", "hotel booked", 17, true, false, "people", "t-trip"},
            {"accents", &bob, "INBOX", "Café meeting", "ines@cafe.example", "résumé review", 18, false, false, "people", "t-cafe"},
            {"same-time-a", &bob, "Drafts", "Draft one", "bob@example.com", "draft budget text", 19, true, false, nullptr, "t-draft-a"},
            {"same-time-b", &bob, "Drafts", "Draft two", "bob@example.com", "draft notes", 19, true, false, nullptr, "t-draft-b"},
        };
        // One uid counter across both accounts keeps every (mailbox, uid) distinct; the drafts get
        // 20 and 21, so same-time-b's id sorts above same-time-a's and wins their tie.
        std::int64_t uid = 1;
        for (const auto& r : rows) {
            Msg m;
            m.mailbox = r.mailbox;
            m.uid = uid++;
            m.subject = r.subject;
            m.from_address = r.from;
            m.snippet = r.snippet;
            m.received_at = at(2024, 6, 1, r.hour);
            m.is_read = r.read;
            m.is_flagged = r.flagged;
            if (r.category) m.category = r.category;
            m.thread_id = r.thread;
            // insert returns the row's local id, which the store's results carry back as their id.
            auto id = insert(*r.account, m);
            ids[r.key] = id;
            keys[id] = r.key;
        }
    }

    std::vector<std::string> run(SearchQuery q) {
        std::vector<std::string> out;
        // keys.at throws for an id SetUp never inserted, so an unexpected row fails loudly instead
        // of reading as an empty key.
        for (const auto& m : store.search(q)) out.push_back(keys.at(m.id));
        return out;
    }
    // Only the text is set: no account, mailbox or flag filter and no limit, so the default of 100
    // applies.
    static SearchQuery text(std::string t) {
        SearchQuery q;
        q.text = std::move(t);
        return q;
    }
};

TEST_F(Search, FiltersAndTextMatchNewestFirst) {
    struct Case {
        const char* name;
        SearchQuery query;
        std::vector<std::string> expected;
    };
    // Takes the query by value, applies one change and returns the copy, so every case starts from
    // a fresh text query.
    auto with = [](SearchQuery q, auto change) {
        change(q);
        return q;
    };
    // Worked example for the first case: "budg" prefixes "budget" in ten rows, the four Spam and
    // Trash rows drop out, and the rest come newest first by hour: same-time-a 19, bob-budget 15,
    // sent-ns 10, budget-sent 3, budget-re 2, budget 1.
    const std::vector<Case> cases = {
        {"one word, prefix, Spam and Trash left out", text("budg"),
         {"same-time-a", "bob-budget", "sent-ns", "budget-sent", "budget-re", "budget"}},
        {"two words must both match", text("budget review"), {"budget-sent", "budget-re", "budget"}},
        {"sender address column", text("finance"), {"bob-budget", "budget-re", "budget"}},
        {"accents folded by the index", text("cafe resume"), {"accents"}},
        {"one account", with(text("budget"), [&](SearchQuery& q) { q.account_ids = {bob}; }),
         {"same-time-a", "bob-budget"}},
        {"unknown account", with(text("budget"), [](SearchQuery& q) { q.account_ids = {Uuid::new_v4()}; }), {}},
        {"Trash family", with(text("budget"), [](SearchQuery& q) { q.mailbox = "Trash"; }), {"trash-ns", "trash"}},
        {"Spam family", with(text(""), [](SearchQuery& q) { q.mailbox = "Spam"; }), {"spam-ns", "spam"}},
        {"Sent family", with(text(""), [](SearchQuery& q) { q.mailbox = "Sent"; }), {"sent-ns", "budget-sent"}},
        {"exact namespaced key", with(text(""), [](SearchQuery& q) { q.mailbox = "Trash::Deleted Items"; }),
         {"trash-ns"}},
        {"INBOX is exact", with(text("lunch"), [](SearchQuery& q) { q.mailbox = "INBOX"; }), {"lunch"}},
        {"sender contains, any case", with(text(""), [](SearchQuery& q) { q.from = "FINANCE.example"; }),
         {"bob-budget", "budget-re", "budget"}},
        {"sender underscore is literal", with(text(""), [](SearchQuery& q) { q.from = "build_"; }), {"underscore"}},
        {"sender underscore matches no other character", with(text(""), [](SearchQuery& q) { q.from = "buil__bot"; }),
         {}},
        {"sender percent is literal", with(text(""), [](SearchQuery& q) { q.from = "sale%"; }), {"percent"}},
        {"sender percent is no wildcard", with(text(""), [](SearchQuery& q) { q.from = "ca%finance"; }), {}},
        {"unread only", with(text("budget"), [](SearchQuery& q) { q.unread_only = true; }), {"bob-budget", "budget"}},
        {"read only", with(text("trip"), [](SearchQuery& q) { q.read_only = true; }), {"bob-trip-2"}},
        {"unread and read together", with(text(""), [](SearchQuery& q) { q.unread_only = q.read_only = true; }), {}},
        {"flagged only", with(text(""), [](SearchQuery& q) { q.flagged_only = true; }), {"bob-trip", "budget-sent"}},
        {"unflagged drops the whole flagged thread", with(text("review"), [](SearchQuery& q) { q.unflagged_only = true; }),
         {"accents"}},
        {"unflagged drops a thread flagged elsewhere", with(text("hotel"), [](SearchQuery& q) { q.unflagged_only = true; }),
         {}},
        {"unflagged keeps other threads", with(text("lunch"), [](SearchQuery& q) { q.unflagged_only = true; }),
         {"lunch", "lunch-archive"}},
        {"category", with(text(""), [](SearchQuery& q) { q.category = "people"; }),
         {"accents", "bob-trip-2", "bob-trip", "lunch", "lunch-archive"}},
        {"flagged and unflagged together", with(text(""), [](SearchQuery& q) { q.flagged_only = q.unflagged_only = true; }),
         {}},
    };
    // Two rules the cases pin down: flagged_only keeps just the rows flagged themselves (budget
    // and budget-re stay out although their thread is flagged), while unflagged_only drops every
    // row of a thread that holds a flagged row anywhere. Ties go by id descending: in the category
    // case lunch (INBOX, uid 4) precedes lunch-archive (Archive, uid 5) because the ids first
    // differ at the mailbox and "INBOX" sorts above "Archive".
    for (const auto& c : cases) EXPECT_EQ(run(c.query), c.expected) << c.name;

    auto unflagged_people = text("");
    unflagged_people.category = "people";
    unflagged_people.unflagged_only = true;
    // With both filters the two t-trip rows leave through the flagged bob-trip, and the three
    // unflagged people rows remain in time order.
    EXPECT_THAT(run(unflagged_people), ElementsAre("accents", "lunch", "lunch-archive"));
}

TEST_F(Search, BlankTextListsTheNewestWithoutTheIndex) {
    // Whitespace-only text counts as blank, and the default limit of 100 exceeds the 17
    // candidates, so every row outside Spam and Trash comes back.
    auto all = run(text(" \t "));
    ASSERT_EQ(all.size(), 17u);  // 21 rows less 2 Spam and 2 Trash
    EXPECT_EQ(all.front(), "same-time-b");
    EXPECT_EQ(all[1], "same-time-a");  // same received_at: id descending
}

TEST_F(Search, PagingWithTheCursorYieldsTheSameOrderAsOnePage) {
    for (const char* t : {"", "budget"}) {
        SearchQuery whole = text(t);
        // 500 is the clamp ceiling and above both result counts, so one page holds every match.
        whole.limit = 500;
        auto expected = store.search(whole);
        ASSERT_GE(expected.size(), 5u) << t;

        std::vector<std::string> paged;
        SearchQuery page = text(t);
        page.limit = 2;
        // A page shorter than the limit ends the walk; when the total is a multiple of two, as for
        // the six "budget" rows, the walk ends on an extra empty page, which also checks that a
        // cursor on the last row returns nothing.
        for (;;) {
            auto rows = store.search(page);
            for (const auto& m : rows) paged.push_back(m.id);
            if (rows.size() < 2) break;
            // The cursor is the last row's time and id, and the next page starts strictly after
            // it.
            page.cursor = MailCursor{rows.back().received_at, rows.back().id};
        }
        std::vector<std::string> expected_ids;
        for (const auto& m : expected) expected_ids.push_back(m.id);
        EXPECT_EQ(paged, expected_ids) << t;
    }

    // A cursor at the first of two messages with the same time continues with the second.
    SearchQuery after = text("");
    after.limit = 1;
    // At hour 19 same-time-b sorts first by its larger id, so a cursor on it with limit 1 yields
    // only its tie partner.
    after.cursor = MailCursor{at(2024, 6, 1, 19), ids["same-time-b"]};
    EXPECT_THAT(run(after), ElementsAre("same-time-a"));
}

TEST_F(Search, QuotesAndPunctuationAreHarmless) {
    // The quote is kept inside the doubled-quote phrase, so the input neither breaks the query nor
    // matches anything but the row containing ship.
    EXPECT_THAT(run(text("\"ship")), ElementsAre("quote"));
    // The colon stays inside the quoted piece, so subject: and key: each match the colon row's
    // words instead of being read as query syntax.
    EXPECT_THAT(run(text("subject:")), ElementsAre("colon"));
    EXPECT_THAT(run(text("key:")), ElementsAre("colon"));
    // Each input is a quote, an operator, an SQL fragment or raw bytes on its own; none may raise
    // an error, whatever it matches, and the row count at the end shows the DROP TABLE piece
    // changed nothing.
    for (const char* t : {"\"", "\"\"", "'", "*", "(", ")", "NEAR(budget", "budget OR lunch", "-budget", "^budget",
                          "budget\"; DROP TABLE messages; --", "{subject}:budget", "\\", "%", "_", ":", "AND", "NOT", "\xFF\xFE"}) {
        EXPECT_NO_THROW(store.search(text(t))) << t;
    }
    // A NUL byte separates pieces.
    EXPECT_THAT(run(text(std::string("pizza\0sushi", 11))), ElementsAre("lunch", "lunch-archive"));
    EXPECT_EQ(fts_query(std::string("a\0b", 3)), "\"a\"* AND \"b\"*");
    // "OR" is a word to find, not an operator.
    EXPECT_THAT(run(text("budget OR lunch")), IsEmpty());
    EXPECT_THAT(run(text("pizza or")), ElementsAre("lunch", "lunch-archive"));
    // All 21 fixture rows survive every input above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 21);
}

// A word the index reduces to no token at all (a dash, "#") would be a term that matches nothing, and
// with AND it emptied the whole search.
TEST_F(Search, WordsOfPunctuationAloneAreDropped) {
    // The plain "budget" result is the baseline each padded variant must reproduce exactly.
    const auto budget = run(text("budget"));
    ASSERT_FALSE(budget.empty());
    // Each variant adds pieces that the index reduces to no token, placed before, after or around
    // the word.
    for (const char* t : {"budget -", "- budget", "budget \xE2\x80\x93", "# budget #", "budget ... !?"})
        EXPECT_EQ(run(text(t)), budget) << t;
    // The piece between the two words is dropped, leaving trip AND planning, which both t-trip
    // rows hold, newest first.
    EXPECT_THAT(run(text("Trip \xE2\x80\x93 planning")), ElementsAre("bob-trip-2", "bob-trip"));
    // A word that keeps a token inside its punctuation is still a term.
    EXPECT_THAT(run(text("-planning# trip")), ElementsAre("bob-trip-2", "bob-trip"));
    // "#5351" keeps its digits as a token that no row contains, so the AND of both terms empties
    // the result.
    EXPECT_THAT(run(text("budget #5351")), IsEmpty());
    // Punctuation alone is no text: the newest messages are listed, as for blank text.
    EXPECT_EQ(run(text("\xE2\x80\x93 #")), run(text("")));
}

TEST_F(Search, TheLimitIsClamped) {
    {
        // Bulk rows go straight into the messages table through a pooled connection in one
        // transaction; the block ends before searching, so the commit is done and the lease is
        // back in the pool.
        auto conn = store_pool(store).acquire();
        db::Transaction tx(*conn);
        // 600 rows, uids 1000 to 1599, each with the snippet "bulk", so every one matches and only
        // the limit decides the count.
        for (std::int64_t uid = 1000; uid < 1600; ++uid) {
            conn->prepare("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, "
                          "to_addresses, received_at, snippet, body_text) VALUES (?, ?, 'Bulk', ?, 't', 's', 'f', '', "
                          "'2023-01-01T00:00:00+00:00', 'bulk', '')")
                .bind_all("bulk:" + std::to_string(uid), alice.to_string(), uid)
                .run();
        }
        tx.commit();
    }
    SearchQuery q = text("bulk");
    // No limit set: the default of 100 applies although 600 rows match.
    EXPECT_EQ(store.search(q).size(), 100u);
    q.limit = 0;
    EXPECT_EQ(store.search(q).size(), 1u);
    q.limit = 1000;
    EXPECT_EQ(store.search(q).size(), 500u);
}

// Three thousand messages, more than the newest-first walk looks at: words found in every row, in some, only in
// the oldest rows or nowhere must all give the newest matches in order, alone, with filters and page by page.
// (The fixture's own rows hold no word that starts with one of them.)
TEST_F(Search, CommonAndRareWordsGiveTheSameNewestMatches) {
    // The row's description is kept beside the insert so the expectation can be computed without
    // the store.
    struct Bulk {
        std::string id;
        Timestamp received_at;
        std::string mailbox;
        std::string from;
        bool read;
        std::string snippet;
    };
    std::vector<Bulk> rows;
    // Word rates: "omnia" in all 3000, "tertia" in every third, "quinquagesima" in every fiftieth,
    // "vetusta" in the 40 oldest, "nusquam" in none. Every fiftieth row is a multiple of five and
    // so lies in Trash, which these searches skip: "quinquagesima" and its pairings find nothing,
    // and 32 "vetusta" rows remain.
    for (int i = 0; i < 3000; ++i) {
        std::string snippet = "omnia";
        if (i % 3 == 0) snippet += " tertia";
        if (i % 50 == 0) snippet += " quinquagesima";
        if (i < 40) snippet += " vetusta";
        // Pairs share a time, so the id decides between them.
        rows.push_back({"bulk:" + std::to_string(100000 + (i * 7919) % 3000), at(2023, 1, 1) + std::chrono::minutes(i / 2),
                        i % 5 == 0 ? "Trash" : i % 5 == 1 ? "Archive" : "INBOX", i % 4 == 0 ? "b@y.example" : "a@x.example",
                        i % 2 == 0, snippet});
    }
    {
        auto conn = store_pool(store).acquire();
        db::Transaction tx(*conn);
        // Uids start at 1000, clear of the fixture's 1 to 21, and the ids carry their own bulk:
        // prefix, so neither collides with a fixture row.
        std::int64_t uid = 1000;
        for (const auto& r : rows)
            conn->prepare("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, "
                          "to_addresses, received_at, snippet, body_text, is_read) VALUES (?, ?, ?, ?, 't', 's', ?, '', ?, "
                          "?, '', ?)")
                .bind_all(r.id, alice.to_string(), r.mailbox, uid++, r.from, format_store_time(r.received_at), r.snippet,
                          r.read)
                .run();
        tx.commit();
    }
    // Newest first, ties by id descending; the fixture's own rows contain none of these words.
    std::vector<const Bulk*> ordered;
    for (const auto& r : rows) ordered.push_back(&r);
    // The order the store uses: later time first, then the larger id.
    std::sort(ordered.begin(), ordered.end(), [](const Bulk* a, const Bulk* b) {
        return a->received_at != b->received_at ? a->received_at > b->received_at : a->id > b->id;
    });
    // A text of several words matches the rows that hold every one of them.
    auto expected = [&](const std::string& words, auto keep, std::size_t limit) {
        std::vector<std::string> out;
        for (const Bulk* r : ordered) {
            if (out.size() == limit) break;
            bool all = true;
            for (std::string_view word : pelso::text::split_whitespace(words))
                all = all && (" " + r->snippet + " ").find(" " + std::string(word) + " ") != std::string::npos;
            if (r->mailbox != "Trash" && all && keep(*r)) out.push_back(r->id);
        }
        return out;
    };
    auto ids_of = [](const std::vector<MailSummary>& found) {
        std::vector<std::string> out;
        for (const auto& m : found) out.push_back(m.id);
        return out;
    };
    auto any = [](const Bulk&) { return true; };
    auto unread = [](const Bulk& r) { return !r.read; };
    auto from_b = [](const Bulk& r) { return r.from == "b@y.example"; };
    for (const char* word : {"omnia", "tertia", "quinquagesima", "vetusta", "nusquam", "omnia tertia",
                             "tertia quinquagesima", "quinquagesima vetusta", "tertia nusquam"}) {
        // Every word and pair is tried at three limits, alone and with each filter, so the newest
        // rows must come out the same whether matches are dense, sparse or absent.
        for (std::uint32_t limit : {10u, 50u, 200u}) {
            SearchQuery q = text(word);
            q.limit = limit;
            EXPECT_EQ(ids_of(store.search(q)), expected(word, any, limit)) << word << " " << limit;
            q.unread_only = true;
            EXPECT_EQ(ids_of(store.search(q)), expected(word, unread, limit)) << word << " unread " << limit;
            q.unread_only = false;
            q.from = "b@y";
            EXPECT_EQ(ids_of(store.search(q)), expected(word, from_b, limit)) << word << " from " << limit;
            // The sender filter is cleared so the mailbox case runs with only the filter its keep
            // predicate models.
            q.from.reset();
            q.mailbox = "Archive";
            EXPECT_EQ(ids_of(store.search(q)), expected(word, [](const Bulk& r) { return r.mailbox == "Archive"; }, limit))
                << word << " Archive " << limit;
        }
    }
    // Page by page through a common word gives every match once, in order.
    SearchQuery page = text("tertia");
    // "tertia" is in every third row and a fifth of those are in Trash: 1000 less 200 leaves 800
    // matches, so pages of 150 give five full pages and a last one of 50 that ends the loop.
    page.limit = 150;
    std::vector<std::string> paged;
    for (;;) {
        auto found = store.search(page);
        for (const auto& m : found) paged.push_back(m.id);
        if (found.size() < 150) break;
        page.cursor = MailCursor{found.back().received_at, found.back().id};
    }
    // rows.size() as the limit lets the expectation take every match.
    EXPECT_EQ(paged, expected("tertia", any, rows.size()));
}

// The walk reads a word's matches between the smallest and largest rowid of the newest rows. Rows stored in
// an order unrelated to their dates (newest rows among the first and the last stored) still give the newest
// matches in order, for a word in every row, in some, or only in a few of the newest.
TEST_F(Search, NewestMatchesDoNotDependOnTheOrderRowsWereStored) {
    // Row i is received i minutes after the start, so all times differ and newest first is simply
    // i descending. "recens" is in the even rows among the newest 30, fifteen in all, so limits of
    // 50 and 200 return every one.
    constexpr int kRows = 3000;
    struct Bulk {
        std::string id;
        Timestamp received_at;
        std::string snippet;
    };
    std::vector<Bulk> rows;
    for (int i = 0; i < kRows; ++i) {
        std::string snippet = "omnia";
        if (i % 3 == 0) snippet += " tertia";
        if (i >= kRows - 30 && i % 2 == 0) snippet += " recens";
        rows.push_back({"scattered:" + std::to_string(100000 + i), at(2023, 1, 1) + std::chrono::minutes(i), snippet});
    }
    {
        auto conn = store_pool(store).acquire();
        db::Transaction tx(*conn);
        // Stored alternately from both ends of the dates, then the middle in a stride: the newest rows get the
        // smallest and the largest rowids.
        std::vector<int> order;
        // The first thousand inserts alternate between the newest 500 rows (2999 down to 2500) and
        // the oldest 500 (0 up to 499).
        for (int lo = 0, hi = kRows - 1; lo < 500; ++lo, --hi) {
            order.push_back(hi);
            order.push_back(lo);
        }
        // Then the middle rows 500..2499: multiplying by 7 modulo 2000 permutes 0..1999, so each
        // middle row is stored once, out of date order.
        for (int k = 0; k < kRows - 1000; ++k) order.push_back(500 + (k * 7) % (kRows - 1000));
        std::int64_t uid = 1000;
        for (int i : order)
            conn->prepare("INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, "
                          "to_addresses, received_at, snippet, body_text) VALUES (?, ?, 'INBOX', ?, 't', 's', "
                          "'a@x.example', '', ?, ?, '')")
                .bind_all(rows[i].id, alice.to_string(), uid++, format_store_time(rows[i].received_at), rows[i].snippet)
                .run();
        tx.commit();
    }
    for (const char* words : {"omnia", "tertia", "recens", "omnia tertia", "recens omnia"}) {
        for (std::uint32_t limit : {10u, 50u, 200u}) {
            std::vector<std::string> expected;
            // Walks from the newest row down, keeping rows that hold every word, until the limit
            // is reached.
            for (int i = kRows - 1; i >= 0 && expected.size() < limit; --i) {
                bool all = true;
                for (std::string_view word : pelso::text::split_whitespace(words))
                    all = all && (" " + rows[i].snippet + " ").find(" " + std::string(word) + " ") != std::string::npos;
                if (all) expected.push_back(rows[i].id);
            }
            SearchQuery q = text(words);
            q.limit = limit;
            std::vector<std::string> found;
            for (const auto& m : store.search(q)) found.push_back(m.id);
            EXPECT_EQ(found, expected) << words << " " << limit;
        }
    }
}


// The desktop's conversation list: threads whose newest row is out of scope, does not match or shares its
// time with another thread's, a category or a flag that only an older row carries, and pages that split
// a tie.
class ConversationSearch : public ::testing::Test, public StoreFixture {
protected:
    // A second account whose single row, at hour 21, is newer than any row of the fixture account;
    // it shows only when a case clears account_ids.
    Uuid other = add_account();
    std::map<std::string, std::string> ids;   // key -> local id
    std::map<std::string, std::string> keys;  // local id -> key

    struct Row {
        const char* key;
        const char* thread;
        const char* mailbox;
        std::int64_t uid;
        int hour;
        const char* subject;
        const char* from;
        const char* category;
        bool read;
        bool flagged;
    };

    // In INBOX, tie-b (uid 23) beats tie-a (uid 21) at hour 18; between the two copies at hour 16
    // the INBOX one wins although its uid is smaller, since its mailbox part "INBOX" sorts above
    // "Archive". trash-new is the newest of its thread but lies in Trash, so trash-kept stands for
    // t-trash, and the flag of t-tie-a and the people category of t-cat sit on older rows only.
    void SetUp() override {
        // Times on one day; equal hours are ties, which the id (account:mailbox:uid) breaks.
        const Row rows[] = {
            {"new", "t-new", "INBOX", 10, 20, "Hello", "ann@a.example", "people", true, false},
            {"tie-a", "t-tie-a", "INBOX", 21, 18, "Plans", "bea@b.example", nullptr, true, false},
            {"tie-a-old", "t-tie-a", "INBOX", 22, 15, "Quarterly numbers", "bea@b.example", nullptr, true, true},
            {"tie-b", "t-tie-b", "INBOX", 23, 18, "Plans too", "cid@c.example", nullptr, true, false},
            {"same-inbox", "t-same", "INBOX", 31, 16, "Copies", "dan@d.example", nullptr, true, false},
            {"same-archive", "t-same", "Archive", 32, 16, "Copies", "dan@d.example", nullptr, true, false},
            {"trash-new", "t-trash", "Trash", 41, 19, "Binned", "eve@e.example", nullptr, false, false},
            {"trash-kept", "t-trash", "INBOX", 42, 11, "Binned", "eve@e.example", nullptr, true, false},
            {"from-zed", "t-from", "INBOX", 51, 17, "Lunch", "zed@z.example", nullptr, true, false},
            {"from-amy", "t-from", "INBOX", 52, 13, "Quarterly report", "amy@y.example", nullptr, true, false},
            {"old-sent", "t-old", "Sent", 61, 9, "Reply", "me@example.com", nullptr, true, false},
            {"old-inbox", "t-old", "INBOX", 62, 8, "Question", "fay@f.example", nullptr, false, false},
            {"cat-new", "t-cat", "INBOX", 71, 14, "Offer", "gus@g.example", "other", true, false},
            {"cat-old", "t-cat", "INBOX", 72, 7, "Offer", "gus@g.example", "people", true, false},
        };
        for (const auto& r : rows) {
            Msg m;
            m.mailbox = r.mailbox;
            m.uid = r.uid;
            m.thread_id = r.thread;
            m.subject = r.subject;
            m.from_address = r.from;
            m.received_at = at(2024, 6, 1, r.hour);
            m.is_read = r.read;
            m.is_flagged = r.flagged;
            if (r.category) m.category = r.category;
            add(r.key, account, m);
        }
        // No mailbox is set, so the row takes Msg's default mailbox.
        Msg elsewhere;
        elsewhere.uid = 81;
        elsewhere.thread_id = "t-other";
        elsewhere.received_at = at(2024, 6, 1, 21);
        elsewhere.is_read = true;
        add("other", other, elsewhere);
    }

    // Records the key both ways so results can be read back by name.
    void add(const std::string& key, const Uuid& owner, const Msg& m) {
        auto id = insert(owner, m);
        ids[key] = id;
        keys[id] = key;
    }

    // Every query starts scoped to the fixture account, which leaves out the other account's row.
    SearchQuery query() const {
        SearchQuery q;
        q.account_ids = {account};
        return q;
    }
    // One row per matching conversation, in the store's order.
    std::vector<std::string> representatives(const SearchQuery& q) const {
        std::vector<std::string> out;
        for (const auto& m : store.search_conversation_matches(q)) out.push_back(keys.at(m.id));
        return out;
    }
    // Every page of the query at `page_size`: the latest row of each conversation, and whether a cursor
    // came with the page.
    std::vector<std::pair<std::vector<std::string>, bool>> pages(SearchQuery q, std::uint32_t page_size) const {
        std::vector<std::pair<std::vector<std::string>, bool>> out;
        q.limit = page_size;
        // The guard ends a walk whose cursor never runs out after 50 pages instead of looping
        // forever.
        for (int guard = 0; guard < 50; ++guard) {
            auto page = store.search_conversation_page(q);
            std::vector<std::string> latest;
            for (const auto& c : page.conversations) latest.push_back(keys.at(c.latest.id));
            out.emplace_back(latest, page.next_cursor.has_value());
            if (!page.next_cursor) break;
            q.cursor = page.next_cursor;
        }
        return out;
    }
};

TEST_F(ConversationSearch, EachThreadIsRepresentedByItsNewestMatchingRow) {
    struct Case {
        const char* name;
        std::function<void(SearchQuery&)> change;
        std::vector<std::string> expected;
    };
    // Worked example for the first case: new 20, tie-b and tie-a 18, from-zed 17, same-inbox 16,
    // cat-new 14, trash-kept 11, old-sent 9; tie-a-old, from-amy, same-archive, old-inbox and
    // cat-old are hidden by newer rows of their threads. unread_only keeps only t-old, whose
    // old-inbox row is unread; trash-new is unread but in Trash. With mailbox Sent the unread row
    // falls outside the scope, so nothing matches.
    const std::vector<Case> cases = {
        {"newest first; a tie between threads goes to the larger id; Trash rows neither match nor represent",
         [](SearchQuery&) {},
         {"new", "tie-b", "tie-a", "from-zed", "same-inbox", "cat-new", "trash-kept", "old-sent"}},
        {"every account", [](SearchQuery& q) { q.account_ids.clear(); },
         {"other", "new", "tie-b", "tie-a", "from-zed", "same-inbox", "cat-new", "trash-kept", "old-sent"}},
        {"a sender only an older row has: that row represents its thread",
         [](SearchQuery& q) { q.from = "amy@"; }, {"from-amy"}},
        {"a word only older rows have: each thread by its newest row that has it",
         [](SearchQuery& q) { q.text = "quarterly"; }, {"tie-a-old", "from-amy"}},
        {"one mailbox: the newest row within it", [](SearchQuery& q) { q.mailbox = "INBOX"; },
         {"new", "tie-b", "tie-a", "from-zed", "same-inbox", "cat-new", "trash-kept", "old-inbox"}},
        {"a copy in another mailbox at the same time", [](SearchQuery& q) { q.mailbox = "Archive"; },
         {"same-archive"}},
        {"Trash", [](SearchQuery& q) { q.mailbox = "Trash"; }, {"trash-new"}},
        {"the category of the representative, not of an older row",
         [](SearchQuery& q) { q.category = "people"; }, {"new"}},
        {"flagged through an older row", [](SearchQuery& q) { q.flagged_only = true; }, {"tie-a"}},
        {"unflagged", [](SearchQuery& q) { q.unflagged_only = true; },
         {"new", "tie-b", "from-zed", "same-inbox", "cat-new", "trash-kept", "old-sent"}},
        {"unread through another row of the scope; an unread row in Trash does not count",
         [](SearchQuery& q) { q.unread_only = true; }, {"old-sent"}},
        {"unread within the searched mailbox only",
         [](SearchQuery& q) { q.mailbox = "Sent"; q.unread_only = true; }, {}},
        {"read within the searched mailbox only",
         [](SearchQuery& q) { q.mailbox = "Sent"; q.read_only = true; }, {"old-sent"}},
        {"after a cursor inside a tie", [&](SearchQuery& q) { q.cursor = MailCursor{at(2024, 6, 1, 18), ids["tie-b"]}; },
         {"tie-a", "from-zed", "same-inbox", "cat-new", "trash-kept", "old-sent"}},
        {"the limit", [](SearchQuery& q) { q.limit = 3; }, {"new", "tie-b", "tie-a"}},
    };
    // Each case starts from the scoped query and applies only its own change.
    for (const auto& c : cases) {
        SearchQuery q = query();
        c.change(q);
        EXPECT_EQ(representatives(q), c.expected) << c.name;
    }
}

TEST_F(ConversationSearch, PagesSplitTiesAndEndWithoutACursor) {
    using Pages = std::vector<std::pair<std::vector<std::string>, bool>>;
    // The conversations carry their newest row in every mailbox but Trash and Spam, so "trash-kept" is
    // the latest of its thread and "same-archive" (the larger time-and-id of the two copies is the INBOX
    // one) does not show.
    EXPECT_EQ(pages(query(), 3), (Pages{{{"new", "tie-b", "tie-a"}, true},
                                        {{"from-zed", "same-inbox", "cat-new"}, true},
                                        {{"trash-kept", "old-sent"}, false}}));
    // A page boundary between the two threads of one time; the last page is exactly full.
    EXPECT_EQ(pages(query(), 2), (Pages{{{"new", "tie-b"}, true},
                                        {{"tie-a", "from-zed"}, true},
                                        {{"same-inbox", "cat-new"}, true},
                                        {{"trash-kept", "old-sent"}, false}}));
    // Eight conversations fill a page of 8 exactly and no cursor follows, as for the exactly full
    // last page at size 2: the store knows no further conversation exists.
    EXPECT_EQ(pages(query(), 8), (Pages{{{"new", "tie-b", "tie-a", "from-zed", "same-inbox", "cat-new", "trash-kept",
                                          "old-sent"},
                                         false}}));
    // At 7 the first page is full and carries a cursor; the second holds just the oldest
    // conversation.
    auto seven = pages(query(), 7);
    ASSERT_EQ(seven.size(), 2u);
    EXPECT_EQ(seven[1], (std::pair<std::vector<std::string>, bool>{{"old-sent"}, false}));

    // The cursor is the representative row's, also when the conversation's latest row is another.
    SearchQuery amy = query();
    // Only from-amy matches "amy@", so t-from is the one conversation, yet its latest is from-zed,
    // the thread's newest row; with nothing after it no cursor is given.
    amy.from = "amy@";
    amy.limit = 1;
    auto page = store.search_conversation_page(amy);
    ASSERT_EQ(page.conversations.size(), 1u);
    EXPECT_EQ(keys.at(page.conversations[0].latest.id), "from-zed");
    EXPECT_FALSE(page.next_cursor);
    // Both filters must hold on one row: from-zed has "Lunch" but the wrong sender, from-amy the
    // sender but not the word.
    amy.text = "lunch";
    EXPECT_TRUE(store.search_conversation_page(amy).conversations.empty());
}

// Many threads of random shape, with times drawn from a few values so ties are common: every page size
// walks the same conversations in the same order as one page, each once, each represented by its newest
// row within the scope. More rows than the newest-first walk looks at, and a sender so rare that its page
// is not found among them.
TEST_F(ConversationSearch, PageWalksAgreeWithTheNewestRowOfEachThread) {
    struct Stored {
        std::string id, thread, mailbox, from;
        Timestamp received_at;
    };
    const Uuid bulk = add_account();
    std::vector<Stored> stored;
    // A fixed seed makes the generated rows the same on every run.
    std::mt19937 rng(7);
    const char* mailboxes[] = {"INBOX", "INBOX", "Archive", "Sent", "Trash", "Spam::Junk", "Sent::Old"};
    // 1600 rows over 90 threads in seven mailbox slots (INBOX twice as likely), with twelve
    // distinct hours on one day so ties between threads are frequent; "rae" sends only the rows
    // whose uid is a multiple of 250, six at most.
    for (std::int64_t uid = 100; uid < 1700; ++uid) {
        Msg m;
        m.uid = uid;
        m.mailbox = mailboxes[rng() % 7];
        m.thread_id = "bulk-" + std::to_string(rng() % 90);
        m.from_address = uid % 250 == 0 ? "rae@r.example" : rng() % 3 == 0 ? "amy@y.example" : "bob@b.example";
        m.received_at = at(2023, 3, 1, static_cast<int>(rng() % 12));
        m.is_read = true;
        stored.push_back({insert(bulk, m), m.thread_id, m.mailbox, m.from_address, m.received_at});
    }
    // The order the store uses: later time first, then the larger id.
    auto newer = [](const Stored* a, const Stored* b) {
        return a->received_at != b->received_at ? a->received_at > b->received_at : a->id > b->id;
    };
    struct Scope {
        const char* name;
        std::optional<std::string> mailbox, from;
        std::function<bool(const Stored&)> in;
    };
    // rfind at position 0 is a starts-with test; the default scope leaves out every Trash and Spam
    // family mailbox.
    auto no_junk = [](const Stored& s) { return s.mailbox.rfind("Trash", 0) != 0 && s.mailbox.rfind("Spam", 0) != 0; };
    const std::vector<Scope> scopes = {
        {"everything", std::nullopt, std::nullopt, no_junk},
        {"Sent family", "Sent", std::nullopt, [](const Stored& s) { return s.mailbox.rfind("Sent", 0) == 0; }},
        {"one sender", std::nullopt, "amy@",
         [&](const Stored& s) { return no_junk(s) && s.from == "amy@y.example"; }},
        {"a rare sender", std::nullopt, "rae@",
         [&](const Stored& s) { return no_junk(s) && s.from == "rae@r.example"; }},
    };
    for (const auto& scope : scopes) {
        // The expectation: the newest row of each bulk thread within the scope, newest first.
        std::map<std::string, const Stored*> newest;
        // Keeps per thread the newest row inside the scope; rows outside the scope neither
        // represent their thread nor hide it.
        for (const auto& s : stored)
            if (scope.in(s) && (!newest.count(s.thread) || newer(&s, newest[s.thread]))) newest[s.thread] = &s;
        std::vector<const Stored*> expected_rows;
        for (const auto& [thread, row] : newest) expected_rows.push_back(row);
        std::sort(expected_rows.begin(), expected_rows.end(), newer);
        std::vector<std::string> expected;
        for (const auto* row : expected_rows) expected.push_back(row->id);
        // Ensures the scope holds enough threads for paging to be exercised.
        ASSERT_GE(expected.size(), 2u) << scope.name;

        SearchQuery q;
        q.account_ids = {bulk};
        q.mailbox = scope.mailbox;
        q.from = scope.from;
        // 500 exceeds the 90 threads, so that size is a single page.
        for (std::uint32_t size : {2u, 4u, 7u, 500u}) {
            q.limit = size;
            q.cursor.reset();
            std::vector<std::string> walked;
            for (int guard = 0; guard < 200; ++guard) {
                // Asking the matches for one extra row tells whether another page exists, the
                // decision the page call must reach on its own.
                SearchQuery one_more = q;
                one_more.limit = size + 1;
                auto rows = store.search_conversation_matches(one_more);
                const bool more = rows.size() > size;
                if (more) rows.resize(size);
                for (const auto& r : rows) walked.push_back(r.id);
                // The page of the same query: a conversation per row, and a cursor only when more follow.
                auto page = store.search_conversation_page(q);
                EXPECT_EQ(page.conversations.size(), rows.size()) << scope.name << " " << size;
                EXPECT_EQ(page.next_cursor.has_value(), more) << scope.name << " " << size;
                if (!more) break;
                // The next cursor is the last kept row's time and id, as the page would give.
                q.cursor = MailCursor{rows.back().received_at, rows.back().id};
            }
            EXPECT_EQ(walked, expected) << scope.name << " page size " << size;
        }
    }
}

}  // namespace

namespace {

// Reduces conversations to their thread ids in the order given.
std::vector<std::string> thread_ids(const std::vector<MailConversation>& conversations) {
    std::vector<std::string> out;
    for (const auto& c : conversations) out.push_back(c.thread_id);
    return out;
}

}  // namespace

TEST_F(Search, SmartInboxSortsInboxThreadsIntoStarredCategoriesAndSeen) {
    SmartInboxQuery q;
    q.account_ids = {alice, bob};
    q.limit = 10;
    std::map<std::string, std::vector<std::string>> by;
    // t-lunch2 has only an Archive copy and so stands in no section; t-sale and t-colon are read
    // and go to seen, hour 14 before 12; t-cafe at 18 precedes t-lunch at 4.
    for (const auto& section : store.search_smart_inbox(q)) by[section.id] = thread_ids(section.conversations);
    // A thread flagged in any mailbox is starred (the budget thread's flag is on its Sent copy); unread
    // unflagged threads go by category, read ones to "seen".
    EXPECT_THAT(by["starred"], ElementsAre("t-trip", "t-budget"));
    EXPECT_THAT(by["people"], ElementsAre("t-cafe", "t-lunch"));
    EXPECT_THAT(by["transactions"], ElementsAre("t-bob"));
    EXPECT_THAT(by["notifications"], ElementsAre("t-build", "t-quote"));
    EXPECT_THAT(by["newsletters"], ElementsAre("t-news"));
    EXPECT_THAT(by["other"], IsEmpty());
    EXPECT_THAT(by["seen"], ElementsAre("t-sale", "t-colon"));

    // With alice alone and limit 1, starred keeps only t-budget; the other sections are not
    // checked here.
    q.account_ids = {alice};
    q.limit = 1;
    for (const auto& section : store.search_smart_inbox(q)) {
        if (section.id != "starred") continue;
        EXPECT_THAT(thread_ids(section.conversations), ElementsAre("t-budget"));
    }
}

// The sections as one statement over every Inbox thread of the accounts ranks them: the oracle the
// bounded walks must agree with, row for row, also where a section fills only far down the Inbox.
TEST_F(Search, SmartInboxAgreesWithRankingEveryInboxThread) {
    const Uuid bulk = add_account();
    const Uuid small = add_account();
    std::mt19937 rng(23);
    const char* mailboxes[] = {"INBOX", "INBOX", "INBOX", "INBOX", "Archive", "Sent", "Trash"};
    // Unread threads are rare and newsletters rarer still among them, so the walk in date order stops
    // short of some sections and the older threads complete them; few distinct times make ties common.
    // Threads not classified, or of a category no section shows, stand under "other".
    auto category = [&]() -> std::optional<std::string> {
        // Drawn per row: newsletters needs case 2 and then a 1-in-8 draw, about one row in 96.
        switch (rng() % 12) {
            case 0: return std::nullopt;
            case 1: return "promotions";
            case 2: return rng() % 8 == 0 ? "newsletters" : "people";
            case 3: case 4: return "transactions";
            case 5: case 6: return "notifications";
            case 7: return "other";
            default: return "people";
        }
    };
    std::int64_t uid = 1000;
    // Thousands of rows: written in one transaction.
    auto fill = [&](const Uuid& account, int threads, int unread_in, int flagged_in) {
        auto lease = store_pool(store).acquire();
        db::Transaction tx(*lease, db::Transaction::Kind::Immediate);
        auto st = lease->prepare_uncached(
            "INSERT INTO messages(id, account_id, mailbox, uid, thread_id, subject, from_address, to_addresses, "
            "received_at, snippet, body_text, is_read, is_flagged, category, content_state) VALUES (?, ?, ?, ?, ?, 'subject', "
            "'sender@example.com', 'me@example.com', ?, 'snippet', '', ?, ?, ?, 'complete')");
        for (int t = 0; t < threads; ++t) {
            const int copies = 1 + static_cast<int>(rng() % 3);
            for (int c = 0; c < copies; ++c) {
                const std::string mailbox = mailboxes[rng() % 7];
                // Twelve months, three days and four hours give 144 distinct times, so ties across
                // threads are common.
                const auto received = at(2022, 1 + static_cast<unsigned>(rng() % 12),
                                         1 + static_cast<unsigned>(rng() % 3), static_cast<int>(rng() % 4));
                // Unread with chance 1 in unread_in, flagged with chance 1 in flagged_in.
                const bool read = rng() % static_cast<unsigned>(unread_in) != 0;
                const bool flagged = rng() % static_cast<unsigned>(flagged_in) == 0;
                ++uid;
                // The one prepared statement is reset before each rebind so it can run again.
                st.reset();
                // Ids follow the account:mailbox:uid form so ties break as for rows the store
                // inserts itself; thread ids smart-0, smart-1 and so on repeat in both accounts
                // and are told apart by account.
                st.bind_all(account.to_string() + ":" + mailbox + ":" + std::to_string(uid), account.to_string(),
                            mailbox, uid, "smart-" + std::to_string(t), format_store_time(received), read, flagged,
                            category());
                st.run();
            }
        }
        tx.commit();
    };
    // The bulk account gets 4500 threads with 1 row in 40 unread and 1 in 400 flagged; the small
    // one 60 threads, half unread and 1 in 10 flagged.
    fill(bulk, 4500, 40, 400);
    fill(small, 60, 2, 10);
    // An Inbox large enough that the walk goes past its first representatives before the sections still
    // short are completed, and more threads than it walks in all.
    ASSERT_GT(count("SELECT count(*) FROM messages WHERE account_id = ? AND mailbox = 'INBOX'", bulk.to_string()),
              4000);
    ASSERT_GT(count("SELECT count(DISTINCT thread_id) FROM messages WHERE account_id = ? AND mailbox = 'INBOX'",
                    bulk.to_string()),
              2000);

    // scoped ranks the Inbox rows of each (account, thread) and notes any unread Inbox row;
    // representatives keeps the newest, with the flag looked up in every mailbox of the thread.
    // Each goes to starred when flagged, to its category or other when unflagged with an unread
    // Inbox row, and to seen when no Inbox row is unread, so a flagged read thread stands in
    // starred and seen. Each section keeps its newest limit+1 rows.
    const std::string oracle =
        "WITH scoped AS (SELECT m.id, m.account_id, m.thread_id, m.received_at, m.category, ROW_NUMBER() OVER "
        "(PARTITION BY m.account_id, m.thread_id ORDER BY m.received_at DESC, m.id DESC) AS thread_rank, MAX(CASE "
        "WHEN m.is_read = 0 THEN 1 ELSE 0 END) OVER (PARTITION BY m.account_id, m.thread_id) AS any_unread FROM "
        "messages m WHERE m.account_id IN (?, ?) AND m.mailbox = 'INBOX'), representatives AS (SELECT scoped.*, "
        "EXISTS (SELECT 1 FROM messages f WHERE f.account_id = scoped.account_id AND f.thread_id = scoped.thread_id "
        "AND f.is_flagged = 1) AS any_flagged FROM scoped WHERE thread_rank = 1), sectioned AS (SELECT 'starred' AS "
        "section_id, id, thread_id, received_at FROM representatives WHERE any_flagged = 1 UNION ALL SELECT category, "
        "id, thread_id, received_at FROM representatives WHERE any_flagged = 0 AND any_unread = 1 AND category IN "
        "('people', 'transactions', 'notifications', 'newsletters') UNION ALL SELECT 'other', id, thread_id, "
        "received_at FROM representatives WHERE any_flagged = 0 AND any_unread = 1 AND (category IS NULL OR category "
        "NOT IN ('people', 'transactions', 'notifications', 'newsletters')) UNION ALL SELECT 'seen', id, thread_id, "
        "received_at FROM representatives WHERE any_unread = 0), ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION "
        "BY section_id ORDER BY received_at DESC, id DESC) AS section_rank FROM sectioned) SELECT section_id, id, "
        "thread_id FROM ranked WHERE section_rank <= ? ORDER BY section_id, section_rank";
    // Per section: the threads shown, then the id of the next page's cursor or "-".
    using Sections = std::map<std::string, std::vector<std::string>>;
    // Binds the two accounts (one account twice for a single-account scope) and limit+1; rows
    // collects message ids and out thread ids per section.
    auto expected = [&](const std::vector<Uuid>& accounts, std::uint32_t limit) {
        Sections rows, out;
        auto lease = store_pool(store).acquire();
        auto st = lease->prepare_uncached(oracle);
        st.bind_all(accounts.front().to_string(), accounts.back().to_string(), std::int64_t{limit} + 1);
        while (st.step()) {
            rows[st.get_text(0)].push_back(st.get_text(1));
            out[st.get_text(0)].push_back(st.get_text(2));
        }
        // An extra row means more follow: the list is cut to limit and the last shown row's id is
        // appended as the expected cursor id, otherwise "-". Every section gets an entry, so the
        // store must return each section for the maps to be equal.
        for (auto id : kSmartInboxSections) {
            auto& threads = out[std::string(id)];
            const bool more = threads.size() > limit;
            if (more) threads.resize(limit);
            threads.push_back(more ? rows[std::string(id)][limit - 1] : "-");
        }
        return out;
    };
    auto actual = [&](const std::vector<Uuid>& accounts, std::uint32_t limit) {
        Sections out;
        SmartInboxQuery q;
        q.account_ids = accounts;
        q.limit = limit;
        for (const auto& section : store.search_smart_inbox(q)) {
            auto threads = thread_ids(section.conversations);
            threads.push_back(section.next_cursor ? section.next_cursor->id : "-");
            out[section.id] = std::move(threads);
        }
        return out;
    };
    // {bulk, bulk} and {small, small} fill both placeholders with one account.
    const std::vector<std::vector<Uuid>> scopes = {{bulk, bulk}, {small, small}, {bulk, small}};
    for (const auto& accounts : scopes) {
        for (std::uint32_t limit : {1u, 3u, 25u}) {
            const Sections want = expected(accounts, limit);
            EXPECT_EQ(actual(accounts, limit), want) << accounts.size() << " accounts, limit " << limit;
            // A section short of a page: the walk went past its bound and the completion ran.
            if (accounts.front() == bulk && limit == 25) {
                // want's newsletters list holds its threads plus the cursor marker, so fewer than
                // limit+1 entries means fewer than 25 threads were found.
                EXPECT_LT(want.at("newsletters").size(), limit + 1u);
            }
        }
    }
}

// Every thread with an unread Inbox row stands in exactly one section, classified or not: one not
// classified yet (or holding a category no section shows) under "other", a flagged one under "starred".
// Read threads stand only in "seen" (and "starred" when flagged).
TEST(SmartInbox, EveryUnreadInboxThreadStandsInExactlyOneSection) {
    StoreFixture f;
    struct Row {
        const char* thread;
        const char* mailbox;
        bool read;
        bool flagged;
        std::optional<std::string> category;
        int minutes;  // age
    };
    const std::vector<Row> rows = {
        {"t-new", "INBOX", false, false, std::nullopt, 1},
        {"t-people", "INBOX", false, false, "people", 2},
        {"t-odd", "INBOX", false, false, "promotions", 3},
        {"t-other", "INBOX", false, false, "other", 4},
        {"t-star", "INBOX", false, true, std::nullopt, 5},
        // Read newest row, unread older one: still unread, represented by the unclassified newest row.
        {"t-mixed", "INBOX", true, false, std::nullopt, 6},
        {"t-mixed", "INBOX", false, false, "newsletters", 7},
        {"t-read", "INBOX", true, false, std::nullopt, 8},
        // Unread only outside the Inbox: not an unread Inbox thread.
        {"t-archived", "INBOX", true, false, "people", 9},
        {"t-archived", "Archive", false, false, "people", 10},
    };
    std::int64_t uid = 0;
    for (const auto& r : rows) {
        Msg m;
        m.mailbox = r.mailbox;
        m.uid = ++uid;
        m.thread_id = r.thread;
        m.is_read = r.read;
        m.is_flagged = r.flagged;
        m.category = r.category;
        // Msg's default time is moved back by the age, so fewer minutes means a newer row.
        m.received_at -= std::chrono::minutes(r.minutes);
        f.insert(f.account, m);
    }
    // A thread whose content is only headers still stands in a section.
    f.exec("UPDATE messages SET content_state = 'headers_only' WHERE thread_id = 't-new'");

    SmartInboxQuery q;
    q.account_ids = {f.account};
    q.limit = 100;
    std::map<std::string, std::vector<std::string>> by;
    std::map<std::string, int> sections_of;
    for (const auto& section : f.store.search_smart_inbox(q)) {
        by[section.id] = thread_ids(section.conversations);
        // seen is skipped when counting, since each unread thread must stand in exactly one of the
        // other sections.
        if (section.id == "seen") continue;
        for (const auto& t : by[section.id]) ++sections_of[t];
    }
    for (const char* unread : {"t-new", "t-people", "t-odd", "t-other", "t-star", "t-mixed"})
        EXPECT_EQ(sections_of[unread], 1) << unread;
    // Newest first: t-new 1, t-odd 3, t-other 4, t-mixed 6; t-mixed is represented by its read,
    // unclassified newest row, so newsletters stays empty although its older unread row has that
    // category.
    EXPECT_THAT(by["other"], ElementsAre("t-new", "t-odd", "t-other", "t-mixed"));
    EXPECT_THAT(by["people"], ElementsAre("t-people"));
    EXPECT_THAT(by["starred"], ElementsAre("t-star"));
    EXPECT_THAT(by["newsletters"], IsEmpty());
    EXPECT_THAT(by["seen"], ElementsAre("t-read", "t-archived"));

    // Classified, the thread leaves "other" for its section.
    f.exec("UPDATE messages SET category = 'transactions', classification_source = 'model' WHERE thread_id = 't-new'");
    // Only the sections returned overwrite their entries in by.
    for (const auto& section : f.store.search_smart_inbox(q)) by[section.id] = thread_ids(section.conversations);
    EXPECT_THAT(by["transactions"], ElementsAre("t-new"));
    EXPECT_THAT(by["other"], ElementsAre("t-odd", "t-other", "t-mixed"));
}

// In INBOX "budget" finds t-bob by bob-budget at 15 and t-budget by budget-re at 2. Without
// mailbox or account: t-draft-a 19, t-bob 15, t-follow 10, and t-budget through budget-sent at 3;
// Spam and Trash threads stay out.
TEST_F(Search, ConversationPagesMatchTextInTheirMailbox) {
    SearchQuery q = text("budget");
    q.mailbox = "INBOX";
    EXPECT_THAT(thread_ids(store.search_conversation_page(q).conversations), ElementsAre("t-bob", "t-budget"));
    q.account_ids = {alice};
    EXPECT_THAT(thread_ids(store.search_conversation_page(q).conversations), ElementsAre("t-budget"));
    q.mailbox.reset();
    q.account_ids.clear();
    EXPECT_THAT(thread_ids(store.search_conversation_page(q).conversations),
                ElementsAre("t-draft-a", "t-bob", "t-follow", "t-budget"));
}

namespace {

// The JSON a page of conversations is answered with, to the byte: keys, their order and every value, for
// a thread with a copy in two mailboxes (one message, two sources), a reply in another mailbox, texts
// beyond ASCII and escapes, and null, false and numeric members; then a thread of one message, and the
// cursor of a full page. The smart inbox's sections carry the same conversations.
TEST(ConversationPageJson, IsWrittenToTheByte) {
    StoreFixture f;
    // A fixed account id makes the row ids in the expected JSON predictable.
    const Uuid owner = *Uuid::parse("5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c");
    f.add_account(owner);
    Msg first;
    first.uid = 7;
    first.message_id = "<a@example.com>";
    first.thread_id = "t-caf\xC3\xA9";
    first.subject = "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \"menu\"\ttabs";
    first.from_name = "Zo\xC3\xAB \xF0\x9F\x98\x80";
    first.from_address = "zoe@example.com";
    first.received_at = at(2024, 5, 4, 9, 30);
    first.snippet = "line one\nline two \\ back";
    first.category = "people";
    first.has_attachments = true;
    // The copy keeps every field of first and changes only mailbox, uid, read and flag, so it is
    // the same message in a second mailbox.
    auto archived = first;
    archived.mailbox = "Archive";
    archived.uid = 3;
    archived.is_read = true;
    archived.is_flagged = true;
    Msg reply;
    reply.mailbox = "Sent";
    reply.uid = 12;
    reply.message_id = "<b@example.com>";
    reply.in_reply_to = "<a@example.com>";
    reply.reference_ids = "<a@example.com>";
    reply.thread_id = first.thread_id;
    reply.subject = "Re: Caf\xC3\xA9";
    reply.from_address = "me@example.com";
    reply.to_addresses = "zoe@example.com";
    reply.received_at = at(2024, 5, 4, 10);
    reply.is_read = true;
    Msg lone;
    lone.uid = 8;
    lone.thread_id = "t-lone";
    lone.subject = "";
    lone.from_name = "";
    lone.received_at = at(2024, 5, 3, 23, 59);
    lone.snippet = "";
    for (const auto* m : {&first, &archived, &reply, &lone}) f.insert(owner, *m);
    // Only uid 7, the Inbox copy, gets these columns, so the two copies' JSON differs in exactly
    // those fields.
    f.exec("UPDATE messages SET cc_addresses = 'cc@example.com', reply_to_addresses = 'r@example.com', "
           "unsubscribe_kind = 'mailto', unsubscribe_url = 'mailto:u@example.com', classification_confidence = 0.875, "
           "classification_source = 'model', content_state = 'headers_only' WHERE uid = 7");

    const std::string cafe_inbox =
        R"({"id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:INBOX:7","account_id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c",)"
        R"("mailbox":"INBOX","uid":7,"message_id":"<a@example.com>","in_reply_to":null,"reference_ids":null,)"
        "\"thread_id\":\"t-caf\xC3\xA9\",\"subject\":\"Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \\\"menu\\\"\\ttabs\","
        "\"from_name\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\","
        R"("from_address":"zoe@example.com","to_addresses":"me@example.com","cc_addresses":"cc@example.com",)"
        R"("bcc_addresses":"","reply_to_addresses":"r@example.com","received_at":"2024-05-04T09:30:00Z",)"
        R"("snippet":"line one\nline two \\ back","body_text":"","body_html":null,"content_state":"headers_only",)"
        R"("unsubscribe_kind":"mailto","is_read":false,"is_flagged":false,"has_attachments":true,"category":"people",)"
        R"("classification_confidence":0.875,"classification_source":"model","classification_signals":""})";
    const std::string cafe_archive =
        R"({"id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:Archive:3","account_id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c",)"
        R"("mailbox":"Archive","uid":3,"message_id":"<a@example.com>","in_reply_to":null,"reference_ids":null,)"
        "\"thread_id\":\"t-caf\xC3\xA9\",\"subject\":\"Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \\\"menu\\\"\\ttabs\","
        "\"from_name\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\","
        R"("from_address":"zoe@example.com","to_addresses":"me@example.com","cc_addresses":"",)"
        R"("bcc_addresses":"","reply_to_addresses":"","received_at":"2024-05-04T09:30:00Z",)"
        R"("snippet":"line one\nline two \\ back","body_text":"","body_html":null,"content_state":"complete",)"
        R"("unsubscribe_kind":null,"is_read":true,"is_flagged":true,"has_attachments":true,"category":"people",)"
        R"("classification_confidence":null,"classification_source":null,"classification_signals":""})";
    const std::string cafe_reply =
        R"({"id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:Sent:12","account_id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c",)"
        R"("mailbox":"Sent","uid":12,"message_id":"<b@example.com>","in_reply_to":"<a@example.com>",)"
        "\"reference_ids\":\"<a@example.com>\",\"thread_id\":\"t-caf\xC3\xA9\",\"subject\":\"Re: Caf\xC3\xA9\","
        R"("from_name":null,"from_address":"me@example.com","to_addresses":"zoe@example.com","cc_addresses":"",)"
        R"("bcc_addresses":"","reply_to_addresses":"","received_at":"2024-05-04T10:00:00Z",)"
        R"("snippet":"snippet","body_text":"","body_html":null,"content_state":"complete",)"
        R"("unsubscribe_kind":null,"is_read":true,"is_flagged":false,"has_attachments":false,"category":null,)"
        R"("classification_confidence":null,"classification_source":null,"classification_signals":""})";
    // The lone row keeps Msg's default sender and snippet is the empty string it was given;
    // message_id is null.
    const std::string lone_row =
        R"({"id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:INBOX:8","account_id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c",)"
        R"("mailbox":"INBOX","uid":8,"message_id":null,"in_reply_to":null,"reference_ids":null,"thread_id":"t-lone",)"
        R"("subject":"","from_name":"","from_address":"sender@example.com","to_addresses":"me@example.com",)"
        R"("cc_addresses":"","bcc_addresses":"","reply_to_addresses":"","received_at":"2024-05-03T23:59:00Z",)"
        R"("snippet":"","body_text":"","body_html":null,"content_state":"complete","unsubscribe_kind":null,)"
        R"("is_read":false,"is_flagged":false,"has_attachments":false,"category":null,)"
        R"("classification_confidence":null,"classification_source":null,"classification_signals":""})";
    // The two copies of the first message fold into the Inbox one where the Inbox is the target, else into
    // the one of the smaller id.
    auto cafe_with = [&](const std::string& kept) {
        // messages holds the kept copy and the reply (messageCount 2), sourceMessages every row of
        // the thread, latest the reply at 10:00; unread comes from the unread Inbox copy.
        // participants list the first message's name and, for the reply whose from_name is null,
        // its address; lone's empty from_name stays "".
        return "{\"id\":\"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:t-caf\xC3\xA9\","
               "\"accountId\":\"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c\",\"threadId\":\"t-caf\xC3\xA9\","
               "\"messages\":[" + kept + "," + cafe_reply + "],\"sourceMessages\":[" + cafe_archive + "," + cafe_inbox +
               "," + cafe_reply + "],\"latest\":" + cafe_reply +
               ",\"messageCount\":2,\"unread\":true,\"hasAttachments\":true,"
               "\"participants\":[\"Zo\xC3\xAB \xF0\x9F\x98\x80\",\"me@example.com\"]}";
    };
    // With no target mailbox the Archive copy is kept, since its id ends in Archive:3 and sorts
    // below INBOX:7.
    const std::string cafe = cafe_with(cafe_archive);
    const std::string lone_json = R"({"id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:t-lone",)"
                             R"("accountId":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c","threadId":"t-lone",)"
                             R"("messages":[)" + lone_row + R"(],"sourceMessages":[)" + lone_row + R"(],"latest":)" +
                             lone_row + R"(,"messageCount":1,"unread":true,"hasAttachments":false,"participants":[""]})";

    SearchQuery q;
    q.account_ids = {owner};
    q.limit = 1;
    // At limit 1 the café thread comes first and the cursor is its representative, the reply at
    // 10:00, because the lone thread is older.
    EXPECT_EQ(json::dump(to_json(f.store.search_conversation_page(q))),
              R"({"conversations":[)" + cafe +
                  R"(],"nextCursor":{"received_at":"2024-05-04T10:00:00Z","id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:Sent:12"}})");
    q.limit = 5;
    EXPECT_EQ(json::dump(to_json(f.store.search_conversation_page(q))),
              R"({"conversations":[)" + cafe + "," + lone_json + R"(],"nextCursor":null})");

    // Scoped to INBOX the reply cannot represent, so the Inbox copy at 9:30 does and becomes the
    // cursor, while the conversation still lists the Archive and Sent rows and the reply as
    // latest.
    q.mailbox = "INBOX";
    q.limit = 1;
    EXPECT_EQ(json::dump(to_json(f.store.search_conversation_page(q))),
              R"({"conversations":[)" + cafe_with(cafe_inbox) +
                  R"(],"nextCursor":{"received_at":"2024-05-04T09:30:00Z","id":"5b0c6a3e-1d2f-4e5a-8b7c-9d0e1f2a3b4c:INBOX:7"}})");

    // The café thread is flagged through its Archive copy and lands in starred with its Inbox copy
    // kept; the unread, unclassified lone thread lands in other. One thread each, so neither
    // section has a cursor.
    SmartInboxQuery smart;
    smart.account_ids = {owner};
    smart.limit = 1;
    std::map<std::string, std::string> sections;
    for (const auto& section : f.store.search_smart_inbox(smart)) sections[section.id] = json::dump(to_json(section));
    EXPECT_EQ(sections["starred"], R"({"id":"starred","conversations":[)" + cafe_with(cafe_inbox) + R"(],"nextCursor":null})");
    EXPECT_EQ(sections["other"], R"({"id":"other","conversations":[)" + lone_json + R"(],"nextCursor":null})");
}

}  // namespace
