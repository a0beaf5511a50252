// Faults no real server shows on demand: a server that ends the session while a message's file sizes are
// read, and one that declares sizes beyond anything real. The message still opens whole, and background
// hydration takes the next message on a fresh session rather than failing it on the dead one.

#include "pelso/mail/realtime/hydration.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"

#include "../service/fake_account.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pelso;
using namespace pelso::mail::realtime;
using pelso::test::FakeCommand;
using pelso::test::FakeImapSession;
using pelso::test::run;

namespace {

// A text part and a quoted-printable file of 24 encoded bytes ("caf=C3=A9 =3D cr=C3=A8me", 14 decoded).
constexpr std::uint64_t kQuotedFileOctets = 24;

pelso::test::FakeMessage message_with_quoted_file(std::uint32_t uid) {
    pelso::test::FakeMessage m;
    m.uid = uid;
    m.header = "From: Ann <ann@example.org>\r\nSubject: Menu " + std::to_string(uid) +
               "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
    m.body = "--m\r\nContent-Type: text/plain\r\n\r\nThe menu.\r\n--m\r\nContent-Type: text/plain; name=\"menu.txt\"\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 =3D cr=C3=A8me\r\n--m--\r\n";
    m.bodystructure =
        "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)"
        "(\"text\" \"plain\" (\"name\" \"menu.txt\") NIL NIL \"quoted-printable\" " +
        std::to_string(kQuotedFileOctets) + " 1 NIL (\"attachment\" NIL) NIL NIL) \"mixed\" (\"boundary\" \"m\") NIL NIL NIL)";
    m.sections = {{"1", "The menu.\r\n"},
                  {"1.MIME", "Content-Type: text/plain\r\n\r\n"},
                  {"2", "caf=C3=A9 =3D cr=C3=A8me"},
                  {"2.MIME", "Content-Type: text/plain; name=\"menu.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"}};
    return m;
}

struct SessionEndedOverSizes : pelso::test::FakeServerServiceFixture {
    SessionEndedOverSizes() {
        pelso::test::FakeMailbox inbox;
        inbox.name = "INBOX";
        inbox.uid_validity = 7;
        inbox.messages = {message_with_quoted_file(1), message_with_quoted_file(2)};
        fake.account().mailboxes.push_back(inbox);
        service.credentials().set_password(account, "secret");
        store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", 7, 2, true);
        // The file of message 1 is never served: the server says goodbye and hangs up.
        fake.set_interceptor([](FakeImapSession& session, const FakeCommand& command) {
            if (command.verb != "UID FETCH" || !command.args.starts_with("1 (BODY.PEEK[2]")) return false;
            session.send("* BYE Internal error occurred\r\n");
            session.close();
            return true;
        });
    }
};

TEST_F(SessionEndedOverSizes, TheMessageOpensWholeWithTheSizeItsStructureGives) {
    MailSummary m = run(service.fetch_message(account, "INBOX", 1));
    EXPECT_EQ(m.content_state, "complete");
    EXPECT_EQ(m.body_text, "The menu.\r\n");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].attachment.filename, "menu.txt");
    EXPECT_EQ(m.attachments[0].attachment.size_bytes, static_cast<std::int64_t>(kQuotedFileOctets));
    // Where the server answers, the size is the file's own.
    MailSummary other = run(service.fetch_message(account, "INBOX", 2));
    ASSERT_EQ(other.attachments.size(), 1u);
    EXPECT_EQ(other.attachments[0].attachment.size_bytes, 14);
}

TEST_F(SessionEndedOverSizes, HydrationTakesTheNextMessageOnAFreshSession) {
    std::vector<MailSummary> rows;
    for (std::uint32_t uid : {1u, 2u}) {
        MailSummary row;
        row.id = stable_message_id(account.id, "INBOX", uid);
        row.account_id = account.id.to_string();
        row.mailbox = "INBOX";
        row.uid = uid;
        row.thread_id = row.id;
        row.received_at = now_utc();
        rows.push_back(row);
    }
    store.upsert_catalog_messages(rows);
    std::vector<HydrationTarget> targets{{rows[0], HydrationKind::new_mail}, {rows[1], HydrationKind::new_mail}};
    async::WatchSender<bool> cancel(false);
    auto service_ptr = std::make_shared<const mail::MailService>(service);
    auto results = run(fetch_hydration_targets(store, service_ptr, account, targets, async::Semaphore::create(1),
                                               cancel.subscribe(), {}, 1));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        SCOPED_TRACE(result.target.row.id);
        EXPECT_FALSE(std::holds_alternative<Error>(result.outcome)) << std::get<Error>(result.outcome).full_message();
        auto cached = store.cached_message_content(result.target.row.id);
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->body_text, "The menu.\r\n");
    }
    EXPECT_EQ(fake.connections(), 2u) << "one session ended by the server, one fresh for the next message";
}

// A server may declare any size in BODYSTRUCTURE, up to 2^64 - 1. The file is listed with the largest
// count the list can hold: never wrapped to 0 or to a negative size, whether it is the message's root or
// a part, in base64 (whose size is worked out from the declared one) or as it is.
struct DeclaredSizes : pelso::test::FakeServerServiceFixture {};

TEST_F(DeclaredSizes, ASizeBeyondAnythingRealIsListedWithoutWrapping) {
    struct Case {
        const char* what;
        std::string header;
        std::string bodystructure;
    };
    const std::string huge = "18446744073709551615";
    const Case cases[] = {
        {"a message that is one base64 image",
         "MIME-Version: 1.0\r\nContent-Type: image/jpeg; name=\"scan.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
         "(\"image\" \"jpeg\" (\"name\" \"scan.jpg\") NIL NIL \"base64\" " + huge + " NIL NIL NIL NIL)"},
        {"a message that is one file sent as it is",
         "MIME-Version: 1.0\r\nContent-Type: text/csv; name=\"scan.jpg\"\r\nContent-Disposition: attachment\r\n\r\n",
         "(\"text\" \"csv\" (\"name\" \"scan.jpg\") NIL NIL \"7bit\" " + huge + " 1 NIL (\"attachment\" NIL) NIL NIL)"},
        {"a base64 file inside a multipart",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n",
         "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)"
         "(\"image\" \"jpeg\" (\"name\" \"scan.jpg\") NIL NIL \"base64\" " + huge +
             " NIL (\"attachment\" NIL) NIL NIL) \"mixed\" (\"boundary\" \"m\") NIL NIL NIL)"},
    };
    pelso::test::FakeMailbox inbox;
    inbox.name = "INBOX";
    inbox.uid_validity = 7;
    for (const auto& c : cases) {
        pelso::test::FakeMessage m;
        m.uid = static_cast<std::uint32_t>(inbox.messages.size() + 1);
        m.header = "From: Ann <ann@example.org>\r\nSubject: Scan\r\n" + c.header;
        m.body = "--m\r\nContent-Type: text/plain\r\n\r\nThe scan.\r\n--m--\r\n";
        m.bodystructure = c.bodystructure;
        m.sections = {{"1", "The scan.\r\n"}, {"1.MIME", "Content-Type: text/plain\r\n\r\n"}};
        inbox.messages.push_back(m);
    }
    fake.account().mailboxes.push_back(inbox);
    service.credentials().set_password(account, "secret");
    store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", 7, 4, true);
    for (std::uint32_t uid = 1; uid <= std::size(cases); ++uid) {
        SCOPED_TRACE(cases[uid - 1].what);
        MailSummary opened = run(service.fetch_message(account, "INBOX", uid));
        ASSERT_EQ(opened.attachments.size(), 1u);
        EXPECT_EQ(opened.attachments[0].attachment.filename, "scan.jpg");
        EXPECT_EQ(opened.attachments[0].attachment.size_bytes, std::numeric_limits<std::int64_t>::max());
    }
}

}  // namespace
