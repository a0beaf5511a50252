// Message content against a private Dovecot: one fetch for two simultaneous readers, the failure kinds of a
// message over its budget, a recreated mailbox, the repair of a misfiled body; and the store side of the
// holder's writes (only under its own claim) and of the readers that need a hydrated body.

#include "pelso/classification/batch.hpp"
#include "pelso/mail/operations/message_content.hpp"
#include "pelso/provider/provider.hpp"

#include "storage/store_fixture.hpp"
#include "storage/store_internal.hpp"
#include "support/async_run.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelso::test {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as raw bytes, for the test CA's PEM and for the server's log; a file that
// cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts non-overlapping matches: each search resumes after the end of the previous match, so
// "aaaa" holds "aa" twice, not three times.
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Builds a multipart/mixed message with one short text part followed by `count` small base64
// attachment parts, named f0.bin, f1.bin and so on, all sharing the boundary "b".
std::string message_with_attachments(int count) {
    std::string raw =
        "From: Sender <sender@example.com>\r\nTo: test@localhost\r\nSubject: Many parts\r\n"
        "Date: Mon, 01 Jan 2024 00:00:00 +0000\r\nMessage-ID: <many@pelso.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
    // Each attachment part opens with its own boundary line; the closing "--b--" is added only
    // once, after the loop.
    for (int i = 0; i < count; ++i)
        raw += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f" +
               std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n";
    return raw + "--b--\r\n";
}

// One text part holding "quarterly report" and one attachment named report.pdf; the tests look for
// exactly these two to tell that a body was really fetched and parsed.
constexpr const char* kWithAttachment =
    "From: Ann <ann@example.com>\r\nTo: test@localhost\r\nSubject: Report\r\nDate: Tue, 02 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <report@pelso.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe quarterly report is attached.\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";

// Members are built in declaration order: the temporary directory must exist before the store
// opens its database inside it, and the service takes the store by reference, so it must come
// after it.
struct ContentFixture : ::testing::Test {
    DovecotServer server;
    TempDir dir{"pelso-content"};
    Store store = Store::open(dir.path() / "pelso.db");
    Account account;
    mail::MailService service{store};
    mail::AccountOperationLocks locks;

    // The account is saved before its password is set, so the credentials are attached to a stored
    // account. Trusting the test CA lets the IMAPS handshake verify the private server's
    // certificate.
    ContentFixture() {
        AccountDraft draft;
        draft.email = "test@localhost";
        draft.username = server.user();
        draft.imap_host = server.host();
        draft.imap_port = server.imaps_port();
        draft.imap_security = Security::Tls;
        draft.archive_mailbox = "Archive";
        draft.spam_mailbox = "Junk";
        account = std::move(draft).into_account(*provider::by_id("custom"));
        store.save_account(account);
        service.credentials().set_password(account, server.password());
        imap::ImapConnectOptions options;
        options.tls.trust_anchors_pem = read_file(test_certificates().ca_cert);
        service.set_imap_options(options);
    }

    // Syncs the account and leaves every stored body behind, as a first sync of headers does.
    void sync_headers_only() {
        // The sync may store bodies on its own. The statements that follow drop every cached and
        // starred copy and reset every row to headers only, so each test starts from rows that can
        // only be opened by fetching.
        run(service.sync_all(account, 100));
        // One connection serves all three statements and is handed back when the function returns.
        auto conn = store_pool(store).acquire();
        conn->prepare("DELETE FROM message_content_cache").run();
        conn->prepare("DELETE FROM starred_message_bodies").run();
        conn->prepare("UPDATE messages SET content_state = 'headers_only', body_text = '', body_html = NULL").run();
    }

    // The same account, mailbox and UID always give the same id, so a test can name a message by
    // its UID before and after a sync.
    std::string id(std::uint32_t uid, const std::string& mailbox = "INBOX") {
        return stable_message_id(account.id, mailbox, uid);
    }

    // Uses the default wait policy unless a test passes a shorter one, as the timeout test does.
    asio::awaitable<mail::MessageContent> load(std::string message_id, mail::ContentWaitPolicy wait = {}) {
        return mail::load_message_content(store, service, locks, std::move(message_id), wait);
    }

    // Dereferences the lookup without a check: the message must be in the store.
    std::string state_of(const std::string& message_id) { return store.message(message_id)->content_state; }
    // Sign-ins rather than log-outs: a session's log-out can reach the log after the caller has moved on
    // (the sync's own came in after the count was first taken), its sign-in long before.
    std::size_t sessions() { return count_of(read_file(server.log_path()), "imap-login: Info: Login: "); }
};

// Two simultaneous loads of a headers-only message: one becomes the holder and fetches, the other
// waits for its result.
TEST_F(ContentFixture, TwoReadersOfAHeadersOnlyMessageShareOneFetch) {
    const auto uid = server.append_message("INBOX", kWithAttachment);
    sync_headers_only();
    const std::string message = id(uid);
    ASSERT_EQ(state_of(message), "headers_only");
    const auto before = sessions();

    // Both loads are spawned before either is awaited, so they overlap on the runtime and the
    // second finds the first one's claim.
    auto first = asio::co_spawn(test_runtime().executor(), load(message), asio::use_future);
    auto second = asio::co_spawn(test_runtime().executor(), load(message), asio::use_future);
    auto a = first.get();
    auto b = second.get();

    for (const auto* content : {&a, &b}) {
        EXPECT_NE(content->body_text.find("quarterly report"), std::string::npos) << content->body_text;
        ASSERT_EQ(content->attachments.size(), 1u);
        EXPECT_EQ(content->attachments[0].filename, "report.pdf");
    }
    // One server session fetched the body; the other reader waited for it.
    for (int i = 0; i < 50 && sessions() < before + 1; ++i) std::this_thread::sleep_for(20ms);
    // Exactly one new sign-in: had the second reader fetched on its own, there would be two.
    EXPECT_EQ(sessions(), before + 1);
    EXPECT_EQ(state_of(message), "complete");
    EXPECT_TRUE(store.cached_message_content(message));
    // Later readers are served from the cache without a session.
    auto again = run(load(message));
    EXPECT_EQ(again.body_text, a.body_text);
    // The pause gives a late sign-in time to reach the log, so a count that is still unchanged
    // shows that no session was opened.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sessions(), before + 1);
    // The claim row is gone once the holder finished.
    auto conn = store_pool(store).acquire();
    // message_content_fetches holds the claims; zero rows means the holder gave its claim back
    // after storing.
    auto claims = conn->prepare("SELECT COUNT(*) FROM message_content_fetches");
    ASSERT_TRUE(claims.step());
    EXPECT_EQ(claims.get_int64(0), 0);
}

// A message flagged on the server keeps its body in the starred copy and not in the cache.
TEST_F(ContentFixture, FlaggedMessageGoesToItsStarredCopyAndServesFromIt) {
    AppendOptions flagged;
    flagged.flags = {"\\Flagged"};
    const auto uid = server.append_message("INBOX", kWithAttachment, flagged);
    sync_headers_only();
    const std::string message = id(uid);
    auto content = run(load(message));
    ASSERT_EQ(content.attachments.size(), 1u);
    EXPECT_TRUE(store.starred_message_content(message));
    EXPECT_FALSE(store.cached_message_content(message));
    EXPECT_EQ(state_of(message), "complete");
}

// Sixty attachments take the message past the content budget; the failure text must map to
// resource_limit, and the row stays headers-only, so no partial body is stored.
TEST_F(ContentFixture, MessageOverItsBudgetRejectsWithItsKind) {
    const auto uid = server.append_message("INBOX", message_with_attachments(60));
    sync_headers_only();
    const std::string failure = run_error(load(id(uid)));
    ASSERT_FALSE(failure.empty());
    EXPECT_EQ(mail::message_content_error_kind(failure), mail::MessageContentErrorKind::resource_limit) << failure;
    EXPECT_EQ(state_of(id(uid)), "headers_only");
}

// A recreated mailbox must not serve the old row's body from the new message.
TEST_F(ContentFixture, RecreatedMailboxIsNotConfusedWithTheOldOne) {
    server.create_mailbox("Archive");
    const auto old_uid = server.append_message("Archive", make_test_message(1));
    sync_headers_only();
    const std::string message = id(old_uid, "Archive");
    ASSERT_TRUE(store.message(message));

    // The mailbox is deleted and made again: the same UID now names another message.
    server.delete_mailbox("Archive");
    server.create_mailbox("Archive");
    const auto new_uid = server.append_message("Archive", make_test_message(2));
    // The test means something only if the new message really reuses the old UID.
    ASSERT_EQ(new_uid, old_uid);

    // The load fails rather than fetch another message under the old row; nothing is cached and
    // the state does not move.
    const std::string failure = run_error(load(message));
    EXPECT_NE(failure.find("mailbox identity changed; sync the account before opening this message"),
              std::string::npos)
        << failure;
    EXPECT_FALSE(store.cached_message_content(message));
    EXPECT_EQ(state_of(message), "headers_only");
}

TEST_F(ContentFixture, MisfiledCachedBodyIsFetchedAgainAndRepaired) {
    const auto uid = server.append_message("INBOX", make_test_message(3));
    sync_headers_only();
    const std::string message = id(uid);
    // A blank body beside an inline text/plain part named "attachment" matches the misfiled
    // pattern that the MisfiledBody test pins down.
    Attachment misfiled{message + ":mime-v1:1", message, "attachment", "text/plain", 10, true,
                        AttachmentPresentation::Both, false};
    store.cache_message_content(message, CachedMessageContent{"   ", std::nullopt, std::nullopt, {misfiled}}, false);
    ASSERT_TRUE(store.cached_message_content(message));

    // The load does not trust the cached copy: it fetches again, returns the real body with no
    // attachments, and overwrites the cache.
    auto content = run(load(message));
    EXPECT_NE(content.body_text.find("Body of test message 3"), std::string::npos) << content.body_text;
    EXPECT_TRUE(content.attachments.empty());
    EXPECT_EQ(store.cached_message_content(message)->body_text, content.body_text);
}

TEST_F(ContentFixture, WaiterGivesUpWhileAnotherHolderKeepsTheClaim) {
    const auto uid = server.append_message("INBOX", make_test_message(4));
    sync_headers_only();
    const std::string message = id(uid);
    // The test holds the claim itself, as another holder would.
    auto held = store.acquire_message_content_fetch(message);
    ASSERT_TRUE(held);
    const auto before = sessions();
    // With a short wait policy the waiter gives up with the timeout text and opens no session of
    // its own.
    EXPECT_EQ(run_error(load(message, {10ms, 100ms})), "Timed out waiting for message content");
    EXPECT_EQ(sessions(), before);

    // Once the holder lets go without storing anything, the next caller fetches itself.
    std::move(*held).release();
    EXPECT_NE(run(load(message)).body_text.find("Body of test message 4"), std::string::npos);
    // A UID that was never synced has no row at all.
    EXPECT_EQ(run_error(load(id(uid + 100))), "Message not found");
}

// A row known only by its headers is classified from its snippet; its body, once stored, makes that model
// result pending again so the body is classified once, while the category keeps the conversation in its
// section meanwhile. A category the person chose stays as it is.
TEST_F(ContentFixture, HydratedTextReachesTheClassifierAndTheAssistant) {
    const auto uid = server.append_message("INBOX", kWithAttachment);
    const auto chosen_uid = server.append_message("INBOX", make_test_message(7));
    sync_headers_only();
    const std::string message = id(uid);
    const std::string chosen = id(chosen_uid);
    {
        // Before hydration the row has an empty body, so the classifier's input falls back to the
        // snippet.
        auto pending = store.messages_for_model_classification_batch(64);
        auto it = std::find_if(pending.begin(), pending.end(), [&](auto& m) { return m.id == message; });
        ASSERT_NE(it, pending.end());
        EXPECT_EQ(it->body_text, "");
        EXPECT_FALSE(it->snippet.empty());
        EXPECT_EQ(classification::input_from_message(*it, false).body, it->snippet);
    }
    // The store has one connection: each statement gives it back before the next load.
    auto exec = [this](const char* sql, const std::string& message_id) {
        store_pool(store).acquire()->prepare(sql).bind_all(message_id).run();
    };
    // A model result on the first row and a user choice on the second: hydration clears only the
    // model's source, keeping its category, and leaves the user's choice as it was.
    exec("UPDATE messages SET category = 'people', classification_source = 'model', classification_confidence = 0.9 "
         "WHERE id = ?",
         message);
    exec("UPDATE messages SET category = 'transactions', classification_source = 'user' WHERE id = ?", chosen);
    run(load(message));
    run(load(chosen));
    EXPECT_EQ(store.message(message)->category, "people");
    EXPECT_EQ(store.message(message)->classification_source, std::nullopt);
    EXPECT_EQ(store.message(chosen)->classification_source, "user");
    EXPECT_EQ(store.message(chosen)->category, "transactions");

    // Classified from the body, the result stays when the body is read again.
    exec("UPDATE messages SET classification_source = 'model' WHERE id = ?", message);
    // Dropping only the cache entry forces another fetch of a row that is already complete, and
    // that fetch keeps the model result.
    exec("DELETE FROM message_content_cache WHERE message_id = ?", message);
    run(load(message));
    EXPECT_EQ(store.message(message)->classification_source, "model");
    // Clearing the source by hand puts the row back in the pending batch, which must now carry the
    // stored body rather than the snippet.
    exec("UPDATE messages SET classification_source = NULL WHERE id = ?", message);

    auto pending = store.messages_for_model_classification_batch(64);
    auto it = std::find_if(pending.begin(), pending.end(), [&](auto& m) { return m.id == message; });
    ASSERT_NE(it, pending.end());
    EXPECT_NE(it->body_text.find("quarterly report"), std::string::npos);
    EXPECT_NE(classification::input_from_message(*it, false).body.find("quarterly report"), std::string::npos);

    // The stored-bodies lookup returns the hydrated text as well.
    auto rows = store.messages_with_stored_bodies({message});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].body_text.find("quarterly report"), std::string::npos);
}

// --- the holder's writes, without a server

struct ClaimFixture : ::testing::Test {
    // A store fixture with no server: the holder's writes are driven straight through
    // persist_fetched_message_content.
    StoreFixture f;
    Store& store = f.store;

    // A row that starts headers-only, flagged or not in the store.
    std::string insert(bool flagged) {
        Msg msg;
        msg.is_flagged = flagged;
        const std::string id = f.insert(f.account, msg);
        f.exec("UPDATE messages SET content_state = 'headers_only' WHERE id = ?", id);
        return id;
    }

    // A summary as a fetch would return it; has_attachments is true, so a test can see whether the
    // row was updated.
    MailSummary fetched(const std::string& id, bool flagged) {
        MailSummary m;
        m.id = id;
        m.body_text = "fetched body";
        m.is_flagged = flagged;
        m.has_attachments = true;
        return m;
    }
};

TEST_F(ClaimFixture, WritesOnlyUnderTheCallersOwnClaim) {
    const std::string id = insert(false);
    auto claim = store.acquire_message_content_fetch(id);
    ASSERT_TRUE(claim);
    {
        // The claim aged out and another process took it over.
        auto conn = store_pool(store).acquire();
        // Rewriting claim_owner stands for another process taking the claim over after it aged
        // out.
        conn->prepare("UPDATE message_content_fetches SET claim_owner = 'someone-else' WHERE message_id = ?")
            .bind_all(id)
            .run();
    }
    auto m = fetched(id, false);
    // With the claim lost nothing is written: no cache entry, the state is unchanged and
    // has_attachments stays false.
    EXPECT_EQ(mail::persist_fetched_message_content(store, *claim, m, mail::fetched_message_content(m)),
              FetchedContentStorage::claim_lost);
    EXPECT_FALSE(store.cached_message_content(id));
    EXPECT_EQ(store.message(id)->content_state, "headers_only");
    EXPECT_FALSE(store.message(id)->has_attachments);
}

TEST_F(ClaimFixture, StoresWhereTheBodyCanBeReadAndOnlyThenCompletes) {
    struct Case {
        const char* name;
        bool stored_flag;
        bool fetched_flag;
        FetchedContentStorage expected;
    };
    const Case cases[] = {
        {"unflagged", false, false, FetchedContentStorage::cache},
        {"flagged on both sides", true, true, FetchedContentStorage::starred},
        // The server's flag is not the store's yet: the cache is used.
        {"flagged on the server only", false, true, FetchedContentStorage::cache},
        // The cache refuses a flagged row: the starred copy keeps the body rather than losing it.
        {"flagged locally only", true, false, FetchedContentStorage::starred},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty messages table, so the rows of earlier cases cannot
        // affect where the body goes.
        f.exec("DELETE FROM messages");
        const std::string id = insert(c.stored_flag);
        auto claim = store.acquire_message_content_fetch(id);
        ASSERT_TRUE(claim);
        auto m = fetched(id, c.fetched_flag);
        EXPECT_EQ(mail::persist_fetched_message_content(store, *claim, m, mail::fetched_message_content(m)), c.expected);
        auto row = store.message(id);
        EXPECT_EQ(row->content_state, "complete");
        EXPECT_TRUE(row->has_attachments);
        // This lookup reads the body from whichever place it was stored in, so every case must
        // come back with the fetched text.
        auto local = mail::cached_message_content(store, id);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->body_text, "fetched body");
        // The claim is released after each case, as a finishing holder would do.
        std::move(*claim).release();
    }
}

TEST(MessageContentKinds, FailureTextsMapToTheirKinds) {
    using K = mail::MessageContentErrorKind;
    // The table shows that matching ignores case, that an unknown or empty text is transient, and
    // that a resource limit wins over a malformed structure when one text names both.
    const std::pair<std::string_view, K> cases[] = {
        {"Timed out waiting for message content", K::transient},
        {"Message not found", K::transient},
        {"Message changed while it was being repaired", K::transient},
        {"", K::transient},
        {"mime_too_many_parts", K::resource_limit},
        {"attachment exceeds the 25 MiB SAFETY LIMIT", K::resource_limit},
        {"IMAP command failed: D0004 BAD BODYSTRUCTURE item", K::malformed},
        {"MIME_CONTENT_UNDECODABLE", K::undecodable},
        {"mime_content_undecodable: unsupported transfer encoding x-foo", K::undecodable},
        {"unsupported transfer encoding x-uue", K::unsupported},
        {"message parser could not find RFC 5322 headers", K::malformed},
        {"BODYSTRUCTURE part is not a list; message has more than 50 attachments", K::resource_limit},
    };
    // Comparing the to_string forms makes a failure print the kind names.
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(mail::to_string(mail::message_content_error_kind(text)), mail::to_string(kind)) << text;
}

// The table shows that only an exactly lowercase "attachment" name, an inline part, a bare
// text/plain or text/html type and a blank body, with whitespace counting as blank, make a body
// count as misfiled.
TEST(MisfiledBody, OnlyAnEmptyBodyBesideAnUnnamedInlineTextPart) {
    // Every other field is fixed, so each case differs only in name, type and inline flag.
    auto part = [](std::string filename, std::string type, bool is_inline) {
        return Attachment{"a", "m", std::move(filename), std::move(type), 1, is_inline, AttachmentPresentation::Both,
                          false};
    };
    struct Case {
        const char* name;
        mail::MessageContent content;
        bool misfiled;
    };
    const Case cases[] = {
        {"blank text, plain part", {"   ", std::nullopt, std::nullopt, {part("attachment", "text/plain", true)}}, true},
        {"blank html, html part", {"", std::string(" \n"), std::nullopt, {part("attachment", "text/html", true)}}, true},
        {"capital file name", {"", std::nullopt, std::nullopt, {part("Attachment", "text/plain", true)}}, false},
        {"not inline", {"", std::nullopt, std::nullopt, {part("attachment", "text/plain", false)}}, false},
        {"type with charset", {"", std::nullopt, std::nullopt, {part("attachment", "text/plain; charset=utf-8", true)}},
         false},
        {"text present", {"hi", std::nullopt, std::nullopt, {part("attachment", "text/plain", true)}}, false},
        {"nothing at all", {"", std::nullopt, std::nullopt, {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::looks_like_misclassified_text_body(c.content), c.misfiled) << c.name;
}

}  // namespace
}  // namespace pelso::test
