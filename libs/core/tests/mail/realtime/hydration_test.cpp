// Background body hydration: which messages a pass takes, and against a real Dovecot that new mail is
// announced and then hydrated, that a warm pass fetches recent and starred mail over one session per
// mailbox, that failures wait out their delay, and that a flag changed elsewhere reaches the store.

#include "pelso/mail/operations/message_content.hpp"
#include "pelso/mail/realtime/hydration.hpp"
#include "pelso/mail/realtime/inbox_cycle.hpp"
#include "realtime_fixture.hpp"

#include <atomic>
#include <ctime>

using namespace std::chrono_literals;
using namespace pelso;
using namespace pelso::mail::realtime;
using namespace pelso::test::realtime;
using pelso::test::run;

namespace {

// Builds a bare summary with only the local id, optional Message-ID and mailbox set; every other
// field keeps its default, which is all the plan tests vary.
MailSummary row(std::string id, std::optional<std::string> message_id, std::string mailbox = "INBOX") {
    MailSummary m;
    m.id = std::move(id);
    m.message_id = std::move(message_id);
    m.mailbox = std::move(mailbox);
    return m;
}

// Flattens a plan into "id:kind" strings so a whole plan compares in one EXPECT_EQ; the kind
// prints as its underlying integer, so a starred target with id d becomes "d:2".
std::vector<std::string> ids_of(const std::vector<HydrationTarget>& plan) {
    std::vector<std::string> out;
    for (const auto& t : plan) out.push_back(t.row.id + ":" + std::to_string(static_cast<int>(t.kind)));
    return out;
}

// A message dated now, so it counts as recent.
std::string recent_message(const std::string& name) {
    // The Date header is taken from the current time in UTC, which is why the zone is written as
    // +0000 after gmtime_r.
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    // The Message-ID is built from the name, so messages with distinct names never share a
    // hydration key and are never merged by the plan.
    return "From: Sender <sender@example.com>\r\nTo: Test <test@localhost>\r\nSubject: " + name + "\r\nDate: " + date +
           "\r\nMessage-ID: <" + name + "@pelso.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\nBody of " + name + ".\r\n";
}

// Wraps a flag list in the append options that append_message takes.
pelso::test::AppendOptions flags(std::vector<std::string> list) {
    pelso::test::AppendOptions options;
    options.flags = std::move(list);
    return options;
}

// A body counts as fetched if either the starred content or the cache holds it, since flagged
// messages land in the starred copy.
bool has_local_copy(const Store& store, const std::string& id) {
    return store.starred_message_content(id).has_value() || store.cached_message_content(id).has_value();
}

}  // namespace

// hydration_plan walks new mail, then recent, then starred, and keeps the first target for each
// hydration key. Case two: "<>" and "no-brackets" fall back to local ids, so a and b both stay, c
// stays once as recent, and d, with no Message-ID, stays as starred. Case three: r1-again's <R1@x>
// matches r1's key, so it is dropped.
TEST(HydrationPlan, KeepsEachMessageOnceFirstListFirst) {
    // kinds: 0 new mail, 1 recent, 2 starred
    struct Case {
        const char* name;
        std::vector<MailSummary> fresh, recent, starred;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"one Message-ID in three lists, written differently",
         {row("a", "<X@Example.COM>")},
         {row("b", "  <x@example.com> ")},
         {row("c", "<x@EXAMPLE.com>")},
         {"a:0"}},
        {"empty brackets and no brackets fall back to the local id",
         {row("a", "<>")},
         {row("b", "<>"), row("c", "no-brackets")},
         {row("c", "no-brackets"), row("d", std::nullopt)},
         {"a:0", "b:1", "c:1", "d:2"}},
        {"distinct messages keep list order",
         {row("n1", "<n1@x>"), row("n2", "<n2@x>")},
         {row("r1", "<r1@x>")},
         {row("s1", "<s1@x>"), row("r1-again", "<R1@x>")},
         {"n1:0", "n2:0", "r1:1", "s1:2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(hydration_plan(c.fresh, c.recent, c.starred)), c.expected) << c.name;
    // The key trims surrounding spaces and lowercases the bracketed Message-ID before adding the
    // "message-id:" prefix.
    EXPECT_EQ(hydration_key(row("a", " <Ab@C> ")), "message-id:<ab@c>");
    // A value that is not one bracketed id, such as "x<y", falls back to the local id.
    EXPECT_EQ(hydration_key(row("a", "x<y")), "id:a");
}

// The limit counts rows already in out. Trace: out starts at 1 with "earlier"; m0 makes 2, m1 is
// held, m2 makes 3, m3 is held, m4 makes 4 and the page stops, so m5 is never taken.
TEST(HydrationPlan, RecentPagesSkipHeldBackMessagesUpToTheLimit) {
    std::vector<MailSummary> page;
    for (int i = 0; i < 6; ++i) page.push_back(row("m" + std::to_string(i), std::nullopt));
    // A hold an hour ahead keeps m1 and m3 held for the whole test.
    const auto later = std::chrono::steady_clock::now() + 1h;
    std::map<std::string, std::chrono::steady_clock::time_point> held{{"m1", later}, {"m3", later}};
    std::vector<MailSummary> out{row("earlier", std::nullopt)};
    select_recent_candidate_page(page, held, out, 4);
    std::vector<std::string> ids;
    for (const auto& r : out) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"earlier", "m0", "m2", "m4"}));
}

// The warm-up slot takes one pending offer and refuses a second until it is popped. New mail pops
// first even though the warm-up was offered earlier. After close, queued work still pops,
// closed_and_empty turns true only once it is drained, and a push with no messages returns false.
TEST(HydrationQueues, NewMailGoesFirstAndTheWarmUpSlotHoldsOne) {
    HydrationQueues queues;
    EXPECT_TRUE(queues.offer_warm_up());
    EXPECT_FALSE(queues.offer_warm_up());
    EXPECT_TRUE(queues.push_new_mail({row("a", std::nullopt)}));
    auto first = queues.pop();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->warm);
    ASSERT_EQ(first->messages.size(), 1u);
    auto second = queues.pop();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->warm);
    EXPECT_FALSE(queues.pop());
    EXPECT_TRUE(queues.offer_warm_up());
    queues.close();
    EXPECT_FALSE(queues.closed_and_empty());
    EXPECT_TRUE(queues.pop());
    EXPECT_TRUE(queues.closed_and_empty());
    EXPECT_FALSE(queues.push_new_mail({}));
}

// The server saves the message through doveadm rather than IMAP, so the watcher learns of it from
// the server side while idle.
TEST_F(DovecotWatch, NewMailIsAnnouncedThenHydrated) {
    std::atomic<int> hooks{0};
    auto env = environment();
    env.hydration_complete = [&hooks] { ++hooks; };
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(), run_watcher(std::move(env), account, cancel.subscribe()));
    // One cursor runs through all the waits, so each search starts after the previous match;
    // finding mail-hydrated after mail-arrived therefore proves their order.
    std::size_t cursor = 0;
    ASSERT_TRUE(recorder.wait_for(state_is("idle"), 30s, &cursor));

    dovecot.doveadm({"save", "-u", dovecot.user(), "-m", "INBOX"}, recent_message("arrival"));
    auto arrival = recorder.wait_for(event_is("mail-arrived"), 30s, &cursor);
    ASSERT_TRUE(arrival);
    ASSERT_EQ((*arrival)["messages"].size(), 1u);
    const std::string id = (*arrival)["messages"][0]["id"];
    auto hydrated = recorder.wait_for(
        [&id](const std::string& e, const json::Json& p) { return e == "mail-hydrated" && p["messageId"] == id; }, 30s,
        &cursor);
    ASSERT_TRUE(hydrated);
    // The payload must be exactly the account and message ids, with no other keys.
    EXPECT_EQ(hydrated->dump(), json::Json({{"accountId", account.id.to_string()}, {"messageId", id}}).dump());
    auto cached = store.cached_message_content(id);
    ASSERT_TRUE(cached);
    EXPECT_NE(cached->body_text.find("Body of arrival."), std::string::npos);
    EXPECT_EQ(store.message(id)->content_state, "complete");
    EXPECT_GE(hooks.load(), 1);

    // Cancel and join so the watcher stops before the fixture tears down the server and store.
    cancel.send(true);
    run(task.join());
}

// Setup: INBOX has two recent messages, one flagged; Archive has one recent message; Sent has one
// old flagged message and one old unflagged one. The sync stores headers only, so the pass has to
// fetch every body it keeps.
TEST_F(DovecotWatch, AWarmPassFetchesRecentAndStarredMailOverOneSessionPerMailbox) {
    dovecot.create_mailbox("Archive");
    dovecot.create_mailbox("Sent");
    dovecot.append_message("INBOX", recent_message("inbox-1"));
    dovecot.append_message("INBOX", recent_message("inbox-2"), flags({"\\Flagged"}));
    dovecot.append_message("Archive", recent_message("archive-1"));
    // Old mail is not recent, but starred mail is hydrated whatever its age.
    dovecot.append_message("Sent", pelso::test::make_test_message(1), flags({"\\Flagged", "\\Seen"}));
    dovecot.append_message("Sent", pelso::test::make_test_message(2), flags({"\\Seen"}));
    run(service->sync_all(account, 50));
    // Maps the store's uids to local ids in uid order, so inbox[1] is the flagged second message.
    auto ids_in = [&](const char* mailbox) {
        std::vector<std::string> ids;
        for (auto uid : store.mailbox_uids(account.id, mailbox)) ids.push_back(store.message_by_uid(account.id, mailbox, uid)->id);
        return ids;
    };
    const auto inbox = ids_in("INBOX");
    const auto archive = ids_in("Archive");
    const auto sent = ids_in("Sent");
    ASSERT_EQ(inbox.size(), 2u);
    ASSERT_EQ(archive.size(), 1u);
    ASSERT_EQ(sent.size(), 2u);

    HydrationEnvironment env(store);
    env.service = service;
    env.publish = [this](const std::string& e, const json::Json& p) { recorder.record(e, p); };
    env.limiter = async::Semaphore::create(3);
    // Stored bodies are classified again (a result from the snippet alone is pending once they are in).
    std::atomic<int> hooks{0};
    env.hydration_complete = [&hooks] { ++hooks; };
    HydrationWorkerState state;
    async::WatchSender<bool> cancel(false);

    // Sign-ins are counted as differences in the log, since the fixture and the sync already
    // signed in.
    const auto logins_before = dovecot_logins(dovecot);
    // An empty message list with the warm flag set asks for a warm-up pass alone.
    run(hydrate_after_sync(env, account, state, HydrationBatch{{}, true}, cancel.subscribe()));
    EXPECT_EQ(hooks.load(), 1);
    // The header refresh, then INBOX, Archive and Sent: one sign-in each, not one per message.
    EXPECT_EQ(dovecot_logins(dovecot) - logins_before, 4u);
    for (const auto& id : {inbox[0], inbox[1], archive[0], sent[0]}) EXPECT_TRUE(has_local_copy(store, id)) << id;
    // Old and unflagged: neither recent nor starred.
    EXPECT_FALSE(has_local_copy(store, sent[1]));
    // Flagged messages are kept as starred content, not only cached.
    EXPECT_TRUE(store.starred_message_content(inbox[1]));
    EXPECT_TRUE(store.starred_message_content(sent[0]));
    auto changed = recorder.wait_for(event_is("mail-changed"), 1s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["accountId"], account.id.to_string());
    // A zero wait only scans the events already recorded.
    EXPECT_FALSE(recorder.wait_for(event_is("mail-hydrated"), 0ms)) << "only new mail is announced";

    // Nothing is left to fetch: the next pass signs in for its header refresh alone.
    const auto logins_between = dovecot_logins(dovecot);
    run(hydrate_after_sync(env, account, state, HydrationBatch{{}, true}, cancel.subscribe()));
    EXPECT_EQ(dovecot_logins(dovecot) - logins_between, 1u);
    EXPECT_EQ(hooks.load(), 1) << "nothing new, nothing to classify";
}

// A store-level claim held by the reader stands in for an open message, and an expunge after the
// sync leaves the store listing a message the server no longer has.
TEST_F(DovecotWatch, AFailedBodyWaitsOutItsDelayAndAClaimedOneIsLeftToItsHolder) {
    dovecot.create_mailbox("Sent");
    dovecot.append_message("INBOX", recent_message("kept"));
    dovecot.append_message("INBOX", recent_message("claimed"));
    dovecot.append_message("Sent", pelso::test::make_test_message(3), flags({"\\Flagged", "\\Seen"}));
    run(service->sync_all(account, 50));
    const auto kept = store.message_by_uid(account.id, "INBOX", 1)->id;
    const auto claimed = store.message_by_uid(account.id, "INBOX", 2)->id;
    const auto starred = store.message_by_uid(account.id, "Sent", 1)->id;
    // Gone from the server after the sync: its fetch fails.
    dovecot.expunge("Sent", "1");
    // The reader holds this one's claim.
    auto reader_claim = store.acquire_message_content_fetch(claimed);
    ASSERT_TRUE(reader_claim);

    HydrationEnvironment env(store);
    env.service = service;
    env.limiter = async::Semaphore::create(3);
    HydrationWorkerState state;
    async::WatchSender<bool> cancel(false);
    const auto started = std::chrono::steady_clock::now();
    run(hydrate_after_sync(env, account, state, HydrationBatch{{}, true}, cancel.subscribe()));
    // The pass must skip the held claim rather than block on it until the reader lets go.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "a held claim is not waited for";

    EXPECT_TRUE(has_local_copy(store, kept));
    EXPECT_FALSE(has_local_copy(store, claimed));
    EXPECT_FALSE(has_local_copy(store, starred));
    // retry_after keys a failed body by its id, with a time before which it is not offered again.
    EXPECT_TRUE(state.retry_after.count(starred)) << "a failed starred body waits like a recent one";
    EXPECT_FALSE(state.retry_after.count(claimed)) << "a claim held elsewhere is no failure";

    // The next pass leaves the failed starred message alone: no session for Sent.
    std::move(*reader_claim).release();
    const auto logins_before = dovecot_logins(dovecot);
    run(hydrate_after_sync(env, account, state, HydrationBatch{{}, true}, cancel.subscribe()));
    EXPECT_TRUE(has_local_copy(store, claimed));
    // Two sign-ins, not three, show that Sent was skipped while its retry time lay ahead.
    EXPECT_EQ(dovecot_logins(dovecot) - logins_before, 2u) << "the header refresh and INBOX";

    // Once its delay has passed it is offered again.
    state.retry_after[starred] = std::chrono::steady_clock::now() - 1s;
    const auto logins_after_delay = dovecot_logins(dovecot);
    run(hydrate_after_sync(env, account, state, HydrationBatch{{}, false}, cancel.subscribe()));
    EXPECT_EQ(dovecot_logins(dovecot) - logins_after_delay, 1u) << "Sent is tried again";

    // New mail whose body cannot be fetched is still classified, from its snippet.
    std::atomic<int> hooks{0};
    env.hydration_complete = [&hooks] { ++hooks; };
    // The expunged message is passed as new mail; its fetch fails, but the completion hook still
    // runs once.
    run(hydrate_after_sync(env, account, state, HydrationBatch{{*store.message(starred)}, false}, cancel.subscribe()));
    EXPECT_FALSE(has_local_copy(store, starred));
    EXPECT_EQ(hooks.load(), 1);
}

// A pass given an already cancelled watch must sign in, store, publish and claim nothing, both
// through hydrate_after_sync and through fetch_hydration_targets called directly.
TEST_F(DovecotWatch, AStoppedPassFetchesNothing) {
    dovecot.append_message("INBOX", recent_message("one"));
    run(service->sync_all(account, 50));
    const auto id = store.message_by_uid(account.id, "INBOX", 1)->id;
    HydrationEnvironment env(store);
    env.service = service;
    env.publish = [this](const std::string& e, const json::Json& p) { recorder.record(e, p); };
    env.limiter = async::Semaphore::create(3);
    HydrationWorkerState state;
    async::WatchSender<bool> cancel(true);
    const auto logins_before = dovecot_logins(dovecot);
    run(hydrate_after_sync(env, account, state, HydrationBatch{{*store.message(id)}, true}, cancel.subscribe()));
    auto targets = std::vector<HydrationTarget>{HydrationTarget{*store.message(id), HydrationKind::new_mail}};
    // The remaining arguments of fetch_hydration_targets are left at their defaults here.
    auto results = run(fetch_hydration_targets(store, service, account, targets, env.limiter, cancel.subscribe()));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(dovecot_logins(dovecot), logins_before);
    EXPECT_FALSE(has_local_copy(store, id));
    EXPECT_TRUE(recorder.events().empty());
    // No claim was left behind.
    EXPECT_TRUE(store.acquire_message_content_fetch(id));
}

// A short idle wait keeps each cycle near 300 ms. The first cycle signs in and loads both
// messages; later cycles reuse that session.
TEST_F(DovecotWatch, AFlagChangedElsewhereIsSeenOnTheKeptSession) {
    dovecot.load_messages("INBOX", 2);
    CycleLimits limits;
    limits.idle.wait = 300ms;
    InboxWatch watch(service, account, limits);
    async::WatchSender<bool> cancel(false);
    run(watch.cycle(cancel.subscribe(), 300));
    ASSERT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 2u);
    // The session asked for CONDSTORE, so the snapshot kept the mailbox's modseq.
    auto catalogue = store.mailbox_catalog_state(account.id, "INBOX");
    ASSERT_TRUE(catalogue);
    EXPECT_TRUE(catalogue->highest_modseq);
    auto quiet = run(watch.cycle(cancel.subscribe(), 300));
    EXPECT_FALSE(quiet.changed);
    // Only the first cycle refreshed; the quiet cycle found nothing to change.
    EXPECT_EQ(watch.refreshes(), 1u);

    dovecot.add_flags("INBOX", "2", {"\\Flagged"});
    auto cycle = run(watch.cycle(cancel.subscribe(), 300));
    EXPECT_TRUE(cycle.changed);
    EXPECT_TRUE(cycle.new_messages.empty());
    EXPECT_TRUE(store.message_by_uid(account.id, "INBOX", 2)->is_flagged);
    EXPECT_FALSE(store.message_by_uid(account.id, "INBOX", 1)->is_flagged);
    // One sign-in across all four cycles shows the change arrived on the kept session.
    EXPECT_EQ(watch.sign_ins(), 1u);
    // A further cycle reports no change, so the flag change is reported once.
    EXPECT_FALSE(run(watch.cycle(cancel.subscribe(), 300)).changed);
    run(watch.close());
}

TEST_F(DovecotWatch, AWatcherAnnouncesAFlagChangedElsewhere) {
    dovecot.append_message("INBOX", recent_message("first"));
    dovecot.append_message("INBOX", recent_message("second"));
    async::WatchSender<bool> cancel(false);
    auto task = async::spawn(pelso::test::test_runtime().executor(), run_watcher(environment(), account, cancel.subscribe()));
    // Waiting for the idle state means the watcher has signed in and made its first read.
    ASSERT_TRUE(recorder.wait_for(state_is("idle"), 30s));
    // The first warm-up runs beside the watcher and announces its own header refresh; let it finish.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The uids are read once after idle and reused by the polling loop below.
    auto ids = store.mailbox_uids(account.id, "INBOX");
    auto all_cached = [&] {
        for (auto uid : ids)
            if (!has_local_copy(store, store.message_by_uid(account.id, "INBOX", uid)->id)) return false;
        return true;
    };
    while (!all_cached() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(all_cached());
    // Moving the cursor past every event so far keeps the warm-up's own mail-changed from being
    // taken as the flag change.
    std::size_t cursor = recorder.events().size();

    const auto flagged_at = std::chrono::steady_clock::now();
    dovecot.add_flags("INBOX", "1", {"\\Seen"});
    auto changed = recorder.wait_for(event_is("mail-changed"), 30s, &cursor);
    ASSERT_TRUE(changed);
    // Ten seconds bounds the delay, so the change must come through the watcher rather than a
    // later full pass.
    EXPECT_LT(std::chrono::steady_clock::now() - flagged_at, 10s);
    EXPECT_EQ((*changed)["accountId"], account.id.to_string());
    EXPECT_TRUE(store.message_by_uid(account.id, "INBOX", 1)->is_read);
    cancel.send(true);
    run(task.join());
}

// One watcher cycle stores the known message before the newer one reaches the server.
TEST_F(DovecotWatch, TheWarmUpLeavesNewInboxMailForTheWatcherToAnnounce) {
    dovecot.append_message("INBOX", recent_message("known"));
    CycleLimits limits;
    limits.idle.wait = 300ms;
    InboxWatch watch(service, account, limits);
    async::WatchSender<bool> cancel(false);
    run(watch.cycle(cancel.subscribe(), 300));
    ASSERT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 1u);

    // Mail that came after the watcher's last read: a warm-up running beside it must not store it first,
    // or the watcher would find it stored and never announce it.
    dovecot.append_message("INBOX", recent_message("newer"));
    HydrationEnvironment env(store);
    env.service = service;
    env.publish = [this](const std::string& e, const json::Json& p) { recorder.record(e, p); };
    env.limiter = async::Semaphore::create(3);
    HydrationWorkerState state;
    run(hydrate_after_sync(env, account, state, HydrationBatch{{}, true}, cancel.subscribe()));
    // The warm-up leaves the store holding the single known uid, so newer is still unstored for
    // the watcher.
    EXPECT_EQ(store.mailbox_uids(account.id, "INBOX").size(), 1u);
    EXPECT_TRUE(recorder.wait_for(event_is("mail-changed"), 0ms)) << "the known message was refreshed";

    // Because newer was not stored first, the watcher's next cycle reports it as new.
    auto cycle = run(watch.cycle(cancel.subscribe(), 300));
    ASSERT_EQ(cycle.new_messages.size(), 1u);
    EXPECT_EQ(cycle.new_messages[0].subject, "newer");
    run(watch.close());
}
