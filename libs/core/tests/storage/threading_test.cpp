#include "pelso/storage/threading.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>

using namespace pelso;
using namespace std::chrono;

TEST(Threading, ParsesMessageIds) {
    struct Case {
        const char* value;
        std::vector<std::string> ids;
    } cases[] = {
        {"<A@X.com>", {"a@x.com"}},
        {"  <a@x> \t<B@y>\r\n", {"a@x", "b@y"}},
        {"<a@x>, <b@y>", {}},                // a comma between identifiers spoils the whole value
        {"<a@x> (comment)", {}},             // so does a comment after them
        {"a@x", {}},                         // no brackets
        {"<a@x", {}},                        // unclosed
        {"<>", {""}},                        // an empty identifier counts
        {"", {}},
        {"< Mixed Space@X >", {" mixed space@x "}},
        {"<ÄB@x>", {"Äb@x"}},                // only ASCII letters are folded
        {"<a@x> <a@x>", {"a@x", "a@x"}},     // duplicates stay
        {"\xC2\xA0<a@x>", {"a@x"}},          // Unicode white space before a bracket
    };
    for (const auto& c : cases) EXPECT_EQ(parse_message_ids(c.value), c.ids) << c.value;
    EXPECT_EQ(normalize_message_id(" <First@x> <second@x>"), "first@x");
    EXPECT_FALSE(normalize_message_id("first@x"));
}

TEST(Threading, NormalizesSubjects) {
    struct Case {
        const char* subject;
        const char* normalized;
        bool reply;
    } cases[] = {
        {"RE:RE: Lunch   Plans", "lunch plans", true},
        {"Fwd: Re: x", "x", true},
        {"Re :Budget", "budget", true},
        {"Lunch: tomorrow", "lunch: tomorrow", false},
        {"AW: x", "aw: x", false},
        {"Re:", "", true},
        {"  Lunch\tPlans ", "lunch plans", false},
        {"FW: fw:x", "x", true},
        {": x", ": x", false},  // an empty prefix never matches
        {"", "", false},
        {"Re: Grüße", "grüße", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalized_subject(c.subject), c.normalized) << c.subject;
        EXPECT_EQ(is_reply_subject(c.subject), c.reply) << c.subject;
    }
}

TEST(Threading, ParticipantsOverlapBySubstring) {
    auto row = [](std::string from, std::string to) {
        ThreadRow r;
        r.from_address = std::move(from);
        r.to_addresses = std::move(to);
        return r;
    };
    struct Case {
        ThreadRow reply, earlier;
        bool overlap;
    } cases[] = {
        {row("bob@x", "Ann@X"), row("ann@x", "bob@x"), true},      // earlier sender among reply's recipients
        {row("Bob@X", "carl@x"), row("ann@x", "dan@x, BOB@x"), true},  // reply's sender among earlier recipients
        {row("bob@x", "carl@x"), row("ann@x", "dan@x"), false},
        {row("bob@x", "carl@x"), row("", "dan@x"), true},          // an empty earlier sender overlaps always
        {row("bob@x", "jo.ann@x"), row("ann@x", ""), true},        // a tail of a longer address counts
    };
    for (const auto& c : cases) EXPECT_EQ(participants_overlap(c.reply, c.earlier), c.overlap);
}

TEST(Threading, DisjointSetHandlesChainsAsLongAsTheAccount) {
    constexpr std::size_t n = 2'000'000;
    DisjointSet set(n);
    // Each union links the previous root under the next element: one long chain.
    for (std::size_t i = 1; i < n; ++i) set.unite(i, i - 1);
    EXPECT_EQ(set.find(0), n - 1);
    EXPECT_EQ(set.find(n / 2), n - 1);
    DisjointSet two(3);
    EXPECT_EQ(two.unite(0, 1), 1u);
    EXPECT_EQ(two.find(1), 0u);
    EXPECT_EQ(two.unite(1, 0), 0u);  // already one set
}

namespace {

const Timestamp kT0 = sys_days{year{2024} / 1 / 1};

// The streamed computation over rows in order; nullopt when it declines them.
std::optional<std::vector<std::pair<std::string, std::string>>> streamed_updates(const std::vector<ThreadRow>& rows) {
    ThreadKeyStream stream;
    for (const auto& r : rows)
        if (!stream.add(r)) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [row, key] : stream.updates()) out.emplace_back(rows.at(row).id, std::move(key));
    return out;
}

struct Fixture {
    std::vector<ThreadRow> rows;

    ThreadRow& add(std::string id, Timestamp at, std::string subject, std::optional<std::string> message_id = {},
                   std::optional<std::string> in_reply_to = {}, std::optional<std::string> references = {},
                   std::string from = "ann@x", std::string to = "bob@x") {
        ThreadRow r;
        r.id = std::move(id);
        r.thread_id = r.id;
        r.received_at = at;
        r.subject = std::move(subject);
        r.message_id = std::move(message_id);
        r.in_reply_to = std::move(in_reply_to);
        r.reference_ids = std::move(references);
        r.from_address = std::move(from);
        r.to_addresses = std::move(to);
        rows.push_back(std::move(r));
        return rows.back();
    }

    // Computes the keys, applies them and returns each row's key; a second computation must be empty.
    std::map<std::string, std::string> keys() {
        std::sort(rows.begin(), rows.end(), [](const ThreadRow& a, const ThreadRow& b) {
            return std::tie(a.received_at, a.id) < std::tie(b.received_at, b.id);
        });
        auto updates = compute_thread_key_updates(rows);
        EXPECT_EQ(streamed_updates(rows), updates);
        for (auto& [id, key] : updates)
            for (auto& r : rows)
                if (r.id == id) r.thread_id = key;
        EXPECT_TRUE(compute_thread_key_updates(rows).empty());
        EXPECT_EQ(streamed_updates(rows), decltype(updates){});
        std::map<std::string, std::string> out;
        for (auto& r : rows) out[r.id] = *r.thread_id;
        return out;
    }
};

}  // namespace

TEST(Threading, CopiesAndCitationsJoin) {
    Fixture f;
    f.add("inbox:1", kT0, "Plan", " <Plan@X> ");
    f.add("archive:1", kT0 + 1s, "Plan", "<plan@x>");
    // Older than the message it answers, and citing it in another letter case.
    f.add("inbox:0", kT0 - 1h, "Re: Plan", "<r@x>", "<PLAN@x>");
    // Two replies citing a message that is not stored.
    f.add("inbox:5", kT0 + 2h, "Re: Gone", "<g1@x>", "<gone@x>", "<root@x> <gone@x>");
    f.add("inbox:6", kT0 + 3h, "Re: Gone", "<g2@x>", "<gone@x>");
    f.add("inbox:7", kT0 + 4h, "Alone");
    auto k = f.keys();
    EXPECT_EQ(k["inbox:1"], "plan@x");
    EXPECT_EQ(k["archive:1"], "plan@x");
    EXPECT_EQ(k["inbox:0"], "plan@x");  // earliest row is the reply: key from its In-Reply-To
    EXPECT_EQ(k["inbox:5"], "root@x");  // first References identifier of the earlier reply
    EXPECT_EQ(k["inbox:6"], "root@x");
    EXPECT_EQ(k["inbox:7"], "inbox:7");  // no identifier: the local id
}

TEST(Threading, CommaInReferencesYieldsNothingFromThatHeader) {
    Fixture f;
    f.add("1", kT0, "Topic", "<a@x>");
    f.add("2", kT0 + 1h, "Topic", "<b@x>");
    // The References value does not parse; the subject rule does not apply either (column not NULL).
    f.add("3", kT0 + 2h, "Re: Topic", "<c@x>", std::nullopt, "<a@x>, <b@x>");
    // The same References, but an In-Reply-To that names b.
    f.add("4", kT0 + 3h, "Re: Topic", "<d@x>", "<b@x>", "<a@x>, <b@x>");
    auto k = f.keys();
    EXPECT_EQ(k["1"], "a@x");
    EXPECT_EQ(k["2"], "b@x");
    EXPECT_EQ(k["3"], "c@x");
    EXPECT_EQ(k["4"], "b@x");
}

TEST(Threading, ReplySubjectJoinsWithinThirtyOneDays) {
    const auto just_inside = 31 * 24h - 1s;
    {
        Fixture f;
        f.add("lunch", kT0, "Lunch", "<l@x>", {}, {}, "ann@x", "bob@x");
        f.add("reply", kT0 + just_inside, "Re: Lunch", {}, {}, {}, "bob@x", "ann@x");
        EXPECT_EQ(f.keys()["reply"], "l@x");
    }
    {
        Fixture f;
        f.add("lunch", kT0, "Lunch", "<l@x>", {}, {}, "ann@x", "bob@x");
        f.add("reply", kT0 + 31 * 24h, "Re: Lunch", {}, {}, {}, "bob@x", "ann@x");
        EXPECT_EQ(f.keys()["reply"], "reply");
    }
    {
        // Fractions are truncated toward zero: 31 days less half a second is still inside.
        Fixture f;
        f.add("lunch", kT0, "Lunch", "<l@x>", {}, {}, "ann@x", "bob@x");
        f.add("reply", kT0 + 31 * 24h - 500ms, "Re: Lunch", {}, {}, {}, "bob@x", "ann@x");
        EXPECT_EQ(f.keys()["reply"], "l@x");
    }
    {
        // Dates taken from mail headers may lie centuries apart, further than a nanosecond count can
        // span: such a reply is far outside the window, not inside it.
        Fixture f;
        f.add("lunch", sys_days{year{1700} / 1 / 1}, "Lunch", "<l@x>", {}, {}, "ann@x", "bob@x");
        f.add("reply", sys_days{year{2250} / 1 / 1}, "Re: Lunch", {}, {}, {}, "bob@x", "ann@x");
        EXPECT_EQ(f.keys()["reply"], "reply");
    }
}

TEST(Threading, ReplySubjectPicksTheNearestQualifyingRow) {
    Fixture f;
    f.add("old", kT0, "Lunch", "<old@x>", {}, {}, "ann@x", "bob@x");
    f.add("near", kT0 + 2h, "lunch", "<near@x>", {}, {}, "ann@x", "bob@x");
    // Nearer still, but no shared participant: passed over.
    f.add("stranger", kT0 + 3h, "LUNCH", "<s@x>", {}, {}, "eve@y", "mallory@y");
    f.add("other", kT0 + 3h + 1s, "Dinner", "<d@x>", {}, {}, "ann@x", "bob@x");
    f.add("reply", kT0 + 4h, "Re: Lunch", {}, {}, {}, "bob@x", "ann@x");
    // An empty In-Reply-To is a header: the subject rule is not used.
    f.add("empty-irt", kT0 + 5h, "Re: Lunch", {}, std::string(""), {}, "bob@x", "ann@x");
    f.add("only-prefix", kT0 + 6h, "Re:", {}, {}, {}, "bob@x", "ann@x");
    f.add("blank", kT0 + 7h, "Re:", "<blank@x>", {}, {}, "", "");
    auto k = f.keys();
    EXPECT_EQ(k["reply"], "near@x");
    EXPECT_EQ(k["old"], "old@x");
    EXPECT_EQ(k["empty-irt"], "empty-irt");
    EXPECT_EQ(k["only-prefix"], "only-prefix");
}

TEST(Threading, EmptySenderOfEarlierRowOverlapsAndKeysStayWhenTheRootArrives) {
    Fixture f;
    f.add("no-sender", kT0, "News", "<n@x>", {}, {}, "", "");
    f.add("reply", kT0 + 1h, "Fw: News", {}, {}, {}, "zed@x", "yan@x");
    auto k = f.keys();
    EXPECT_EQ(k["reply"], "n@x");

    // A thread first seen through a reply keeps its key once the first message is stored.
    Fixture g;
    g.add("reply", kT0 + 1h, "Re: Q", "<r@x>", "<q@x>", "<q@x>");
    EXPECT_EQ(g.keys()["reply"], "q@x");
    g.add("root", kT0, "Q", "<Q@x>");
    auto k2 = g.keys();
    EXPECT_EQ(k2["root"], "q@x");
    EXPECT_EQ(k2["reply"], "q@x");
}

TEST(Threading, UnorderedTimesStillScanEveryEarlierCandidate) {
    // Rows are ordered by their stored text, which can disagree with time when offsets differ; the walk
    // then passes over candidates outside the window instead of stopping.
    std::vector<ThreadRow> rows(3);
    rows[0].id = "a";
    rows[0].subject = "Lunch";
    rows[0].message_id = "<a@x>";
    rows[0].received_at = kT0;
    rows[0].from_address = "ann@x";
    rows[1].id = "b";
    rows[1].subject = "Lunch";
    rows[1].message_id = "<b@x>";
    rows[1].received_at = kT0 - 100 * 24h;  // far outside the window of row c
    rows[1].from_address = "ann@x";
    rows[2].id = "c";
    rows[2].subject = "Re: Lunch";
    rows[2].received_at = kT0 + 1h;
    rows[2].from_address = "bob@x";
    rows[2].to_addresses = "ann@x";
    auto updates = compute_thread_key_updates(rows);
    std::map<std::string, std::string> k(updates.begin(), updates.end());
    EXPECT_EQ(k["c"], "a@x");
}

// A row stored with its own key (as the catalogue stores it) ends with the same key as from any other
// starting key, and the rebuild rewrites only the rows that join a group keyed by another row.
TEST(Threading, RowsStoredWithTheirOwnKeyAreRewrittenOnlyWhenTheyJoinAnother) {
    Fixture f;
    f.add("1", kT0, "Plan", "<Plan@X>");
    f.add("2", kT0 + 1h, "Re: Plan", "<r1@x>", "<plan@x>", "<PLAN@x>");
    f.add("3", kT0 + 2h, "Re: Plan", "<r2@x>", "<r1@x>", "<Plan@x> <r1@x>");
    f.add("4", kT0 + 3h, "Alone", "<alone@x>");
    f.add("5", kT0 + 4h, "Cites a stranger", "<c@x>", "<stranger@x>");
    f.add("6", kT0 + 5h, "No identifiers");
    f.add("7", kT0 + 6h, "Re: No identifiers");
    auto from_local_ids = f.keys();

    std::vector<std::string> joined;
    for (auto& r : f.rows) {
        r.thread_id = thread_key_of(r.reference_ids, r.in_reply_to, r.message_id, r.id);
        if (*r.thread_id != from_local_ids[r.id]) joined.push_back(r.id);
    }
    std::vector<std::string> rewritten;
    for (auto& [id, key] : compute_thread_key_updates(f.rows)) rewritten.push_back(id);
    EXPECT_EQ(rewritten, joined);
    EXPECT_EQ(joined, (std::vector<std::string>{"7"}));
    EXPECT_EQ(f.keys(), from_local_ids);

    // The raw header forms the catalogue stored before give the same keys, at the cost of rewriting every row.
    for (auto& r : f.rows)
        r.thread_id = r.reference_ids ? r.reference_ids : r.in_reply_to ? r.in_reply_to : r.message_id;
    EXPECT_EQ(compute_thread_key_updates(f.rows).size(), f.rows.size());
    EXPECT_EQ(f.keys(), from_local_ids);
}

TEST(Threading, IdentifiersOfAnyLengthAndNumberKeepTheirGroups) {
    // One identifier longer than a block of the packed tables, lengths on both sides of a one-byte length,
    // and enough identifiers to fill many blocks. Each message cites a root of its own, which keys its
    // group; a later reply names the message (in capitals) and takes that key only by joining it.
    auto upper = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    Fixture f;
    const std::string long_id(70'000, 'l');
    f.add("long", kT0, "Long", "<" + long_id + "@x>", {}, "<long-root@x>");
    f.add("long-reply", kT0 + 1s, "Long", {}, "<" + upper(long_id) + "@x>");
    constexpr int kMessages = 3000;
    for (int i = 0; i < kMessages; ++i) {
        const auto at = kT0 + 2s + std::chrono::seconds(2 * i);
        const std::string n = std::to_string(i);
        const std::string id = std::string(static_cast<std::size_t>(1 + i % 200), static_cast<char>('a' + i % 26)) + n;
        f.add("m" + n, at, "Topic " + n, "<" + id + "@x>", {}, "<root" + n + "@x>");
        if (i % 3 == 0) f.add("r" + n, at + 1s, "Topic " + n, {}, "<" + upper(id) + "@x>");
    }
    auto k = f.keys();
    EXPECT_EQ(k["long"], "long-root@x");
    EXPECT_EQ(k["long-reply"], "long-root@x");
    for (int i = 0; i < kMessages; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(k["m" + n], "root" + n + "@x");
        if (i % 3 == 0) {
            EXPECT_EQ(k["r" + n], "root" + n + "@x");
        }
    }
}

TEST(Threading, StreamedKeysEqualTheWholeSetComputation) {
    // Random accounts dense in shared identifiers, reply subjects, windows and address overlaps; the
    // streamed computation must give every update the whole-set one gives, in the same order.
    std::mt19937 rng(20261214);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* subjects[] = {"Plan", "Re: Plan", "RE: re: plan", "Fwd: Plan", "Lunch", "Re: Lunch", "", "Re:"};
    const char* people[] = {"ann@x", "bob@x", "carl@x", "", "Ann@X", "jo.ann@x"};
    for (int round = 0; round < 40; ++round) {
        std::vector<ThreadRow> rows(static_cast<std::size_t>(50 + pick(150)));
        Timestamp at = kT0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto& r = rows[i];
            r.id = "row" + std::to_string(i);
            at += hours(pick(3) == 0 ? 24 * pick(40) : pick(5));
            r.received_at = at;
            r.subject = subjects[pick(8)];
            r.from_address = people[pick(6)];
            r.to_addresses = std::string(people[pick(6)]) + (pick(2) ? ", " + std::string(people[pick(6)]) : "");
            auto id = [&] { return "<M" + std::to_string(pick(60)) + "@x>"; };
            if (pick(4)) r.message_id = pick(10) ? id() : "not bracketed";
            if (pick(3) == 0) r.in_reply_to = id();
            if (pick(3) == 0) r.reference_ids = id() + " " + id() + (pick(8) ? "" : ", <comma@x>");
            if (pick(2)) r.thread_id = pick(2) ? r.id : "m" + std::to_string(pick(60)) + "@x";
        }
        auto expected = compute_thread_key_updates(rows);
        EXPECT_EQ(streamed_updates(rows), expected) << "round " << round;
        for (auto& [id, key] : expected) rows[static_cast<std::size_t>(std::stoi(id.substr(3)))].thread_id = key;
        EXPECT_EQ(streamed_updates(rows), decltype(expected){}) << "round " << round;
    }
}

TEST(Threading, StreamDeclinesRowsOutOfTimeOrder) {
    ThreadKeyStream stream;
    ThreadRow a, b;
    a.id = "a";
    a.received_at = kT0;
    b.id = "b";
    b.received_at = kT0 - 1s;
    EXPECT_TRUE(stream.add(a));
    EXPECT_FALSE(stream.add(b));
}
