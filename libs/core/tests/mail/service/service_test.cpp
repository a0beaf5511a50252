// The mail service frame and catalogued mailbox selection against the fake IMAP server: the order of
// the steps, LOGOUT only after success, and the refusals that come before any connection.

#include "fake_account.hpp"
#include "pelso/mail/service.hpp"
#include "support/async_run.hpp"
#include "support/fake_imap_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace pelso;
using pelso::test::FakeCommand;
using pelso::test::FakeImapServer;
using pelso::test::FakeImapSession;
using pelso::test::run;
using pelso::test::run_error;

namespace {

// The INBOX gets UID validity 77 in the constructor, so it exists before any test connects. Tests
// that expect the identity check to pass store catalogue state with the same 77.
struct ServiceFixture : pelso::test::FakeServerServiceFixture {
    ServiceFixture() {
        pelso::test::FakeMailbox inbox;
        inbox.name = "INBOX";
        inbox.uid_validity = 77;
        fake.account().mailboxes.push_back(inbox);
    }

    // Without this call the service finds no stored secret, which is the condition
    // AMissingSecretStopsBeforeConnecting depends on.
    void store_password(const std::string& password) { service.credentials().set_password(account, password); }

    // True when any line the fake received contains the needle as a substring, so "LOGOUT" matches
    // whatever tag precedes it.
    bool received(std::string_view needle) const {
        for (const auto& line : fake.received())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
};

// Runs one NOOP inside with_session and returns its final tagged line. Login takes tag D0001, so
// the NOOP is D0002, and the expected strings depend on that numbering.
asio::awaitable<std::string> noop_session(const mail::MailService& service, Account account) {
    auto work = [](imap::ImapClient& client) -> asio::awaitable<std::string> {
        auto lines = co_await client.command("NOOP");
        co_return lines.back();
    };
    co_return co_await service.with_session(std::move(account), work);
}

// The fake answers this verb with BAD, so the work throws and with_session takes its failure path.
asio::awaitable<void> failing_session(const mail::MailService& service, Account account) {
    auto work = [](imap::ImapClient& client) -> asio::awaitable<void> {
        co_await client.command("BROKEN");
    };
    co_await service.with_session(std::move(account), work);
}

// Selects through the catalogue check, then sends NOOP on the same client to show the session is
// still usable. It returns the remote name, UID validity and NOOP reply joined by single spaces.
asio::awaitable<std::string> select(const mail::MailService& service, Account account, std::string mailbox,
                                    std::string verb) {
    auto [client, state] = co_await service.select_catalogued_mailbox(std::move(account), std::move(mailbox),
                                                                      std::move(verb));
    auto lines = co_await client.command("NOOP");
    co_return state.remote_name + " " + std::to_string(state.uid_validity) + " " + lines.back();
}

}  // namespace

TEST_F(ServiceFixture, ASuccessfulOperationEndsWithLogoutWhoseByeIsIgnored) {
    store_password("secret");
    // The NOOP reply comes back intact, so the BYE that answers LOGOUT did not turn the run into
    // an error.
    EXPECT_EQ(run(noop_session(service, account)), "D0002 OK NOOP completed\r\n");
    auto lines = fake.received();
    // Exactly three lines reach the server: login (D0001), NOOP (D0002) and LOGOUT (D0003).
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "D0003 LOGOUT\r\n");
}

TEST_F(ServiceFixture, AFailedOperationSendsNoLogout) {
    store_password("secret");
    EXPECT_EQ(run_error(failing_session(service, account)), "IMAP command failed: D0002 BAD Unknown command");
    EXPECT_FALSE(received("LOGOUT"));
}

TEST_F(ServiceFixture, AWrongPasswordIsRejectedWithoutLogout) {
    store_password("wrong");
    std::string error = run_error(noop_session(service, account));
    // Only the prefix is fixed, since the rest of the NO line is the fake server's own text.
    EXPECT_TRUE(error.starts_with("IMAP authentication rejected: IMAP command failed: D0001 NO")) << error;
    EXPECT_FALSE(received("LOGOUT"));
}

TEST_F(ServiceFixture, AMissingSecretStopsBeforeConnecting) {
    // No password was stored, so the refusal comes before the fake sees any connection.
    EXPECT_EQ(run_error(noop_session(service, account)), "credentials are not stored for this account");
    EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(ServiceFixture, SelectsACatalogedMailboxWithAnUnchangedUidValidity) {
    store_password("secret");
    // The stored UID validity 77 equals the fake's, so the check passes and SELECT goes out as the
    // second command, after login.
    store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", 77, 0, true);
    EXPECT_EQ(run(select(service, account, "INBOX", "opening")), "INBOX 77 D0003 OK NOOP completed\r\n");
    EXPECT_EQ(fake.received()[1], "D0002 SELECT \"INBOX\"\r\n");
}

TEST_F(ServiceFixture, ANeverCatalogedMailboxIsRefusedBeforeConnecting) {
    store_password("secret");
    // Archive has no catalogue row, so the call fails without connecting.
    EXPECT_EQ(run_error(select(service, account, "Archive", "opening")), "mailbox catalogue is not initialized");
    EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(ServiceFixture, ARenumberedMailboxIsRefusedNamingTheVerb) {
    store_password("secret");
    // A stored 76 against the server's 77 means the identity changed. The verb "saving" is placed
    // into the message, and like any failure the session ends without LOGOUT.
    store.save_mailbox_catalog_state(account.id, "INBOX", "INBOX", 76, 0, true);
    EXPECT_EQ(run_error(select(service, account, "INBOX", "saving")),
              "mailbox identity changed; sync the account before saving this message");
    EXPECT_FALSE(received("LOGOUT"));
}

TEST_F(ServiceFixture, TheServerNameIsQuotedAndAMissingUidValidityIsAnError) {
    store_password("secret");
    // The local key differs from the server name. The SELECT checked below uses the server name,
    // with the quote and the backslash each escaped by a backslash inside double quotes.
    store.save_mailbox_catalog_state(account.id, "Archive::we\"ird\\box", "we\"ird\\box", 5, 0, true);
    // Replaces the fake's SELECT answer with one that carries no UIDVALIDITY. For every other verb
    // the lambda returns false, leaving those commands to the fake's usual replies.
    fake.set_interceptor([](FakeImapSession& s, const FakeCommand& c) {
        if (c.verb != "SELECT") return false;
        s.send("* 0 EXISTS\r\n" + c.tag + " OK selected\r\n");
        return true;
    });
    EXPECT_EQ(run_error(select(service, account, "Archive::we\"ird\\box", "opening")),
              "IMAP server omitted UIDVALIDITY after SELECT");
    EXPECT_EQ(fake.received()[1], "D0002 SELECT \"we\\\"ird\\\\box\"\r\n");
}
