// Unsubscribe: the stored method checked and handed back, and the one-click POST against a local HTTPS
// server reached through the test seam for the public-address decision.

#include "pelso/mail/unsubscribe.hpp"
#include "support/async_run.hpp"
#include "support/https_stub_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pelso;
using namespace pelso::mail;
using pelso::test::HttpsStubServer;
using pelso::test::run;
using pelso::test::run_error;
using pelso::test::StubReply;

namespace {

// The seam: loopback counts as public, and the stub's authority is trusted.
UnsubscribeNetworkOptions reaching(const HttpsStubServer& server) {
    // is_public accepts only the IPv4 value 0x7F000001, the loopback address the stub listens on.
    // Every other address stays non-public.
    UnsubscribeNetworkOptions options;
    options.is_public = [](const IpAddress& ip) { return !ip.v6 && ip.v4_value() == 0x7F000001; };
    // Adding the stub's CA as an extra root lets its certificate verify without touching the
    // system store.
    options.extra_trusted_roots_pem = server.ca_pem();
    return options;
}

// Runs unsubscribe and returns its error text. The default options carry no is_public seam, so a
// loopback target is treated as private.
std::string outcome_error(std::optional<std::string> kind, std::optional<std::string> url,
                          UnsubscribeNetworkOptions options = {}) {
    return run_error(unsubscribe(std::move(kind), std::move(url), std::move(options)));
}

// Only status and reason are set; headers stay empty unless a test adds them.
StubReply reply(int status, std::string reason) {
    StubReply r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

}  // namespace

// Every case is refused with a message beginning as listed. The kind match is case-sensitive
// ("Web" is unsupported), and "post" is not an accepted kind.
TEST(Unsubscribe, StoredMethodsAreCheckedBeforeAnythingIsDone) {
    struct Case {
        std::optional<std::string> kind;
        std::optional<std::string> url;
        const char* message;
    } cases[] = {
        {std::nullopt, "https://news.example.com/u", "This message does not provide an unsubscribe action"},
        {"web", std::nullopt, "This message has an invalid unsubscribe action"},
        {"web", "not a url", "invalid unsubscribe URL"},
        {"Web", "https://news.example.com/u", "unsupported unsubscribe action"},
        {"post", "https://news.example.com/u", "unsupported unsubscribe action"},
        {"web", "https://user@news.example.com/u", "unsubscribe page uses an unsafe URL"},
        {"web", "http://2130706433/u", "unsubscribe page uses an unsafe URL"},
        {"web", "javascript:alert(1)", "unsubscribe page uses an unsafe URL"},
        {"mailto", "mailto:a@example.com?to=b@example.com", "ambiguous unsubscribe email recipient"},
        {"mailto", "https://news.example.com/u", "invalid unsubscribe email address"},
        {"one_click", "http://news.example.com/u", "one-click unsubscribe requires a safe HTTPS URL"},
        {"one_click", "https://localhost/u", "one-click unsubscribe requires a safe HTTPS URL"},
        {"one_click", "https://[::ffff:10.0.0.5]/u", "one-click unsubscribe requires a safe HTTPS URL"},
    };
    // StartsWith allows detail after the fixed prefix. The URL, or "-" when absent, labels a
    // failing case.
    for (const auto& c : cases)
        EXPECT_THAT(outcome_error(c.kind, c.url), ::testing::StartsWith(c.message)) << c.url.value_or("-");

    // The web URL comes back normalized: scheme and host are lower-cased and the default port 443
    // is dropped, while the path and query are kept.
    auto web = run(unsubscribe("web", "HTTPS://News.Example.COM:443/u?list=1", {}));
    EXPECT_EQ(web.kind, UnsubscribeOutcome::Kind::Web);
    EXPECT_EQ(web.url, "https://news.example.com/u?list=1");

    // The mailto outcome is split into the address, the subject "stop" and an empty third field.
    auto mailto = run(unsubscribe("mailto", "mailto:unsub@example.com?subject=stop", {}));
    EXPECT_EQ(mailto.kind, UnsubscribeOutcome::Kind::Mailto);
    EXPECT_EQ(mailto.mailto, (mime::MailtoAction{"unsub@example.com", "stop", ""}));
}

TEST(Unsubscribe, OneClickPostsTheFormAndAcceptsAnyTwoHundred) {
    HttpsStubServer server;
    // A 204 reply shows that success is any 2xx status, not only 200.
    server.push_reply(reply(204, "No Content"));
    // The seam is required here because the stub listens on loopback, which would otherwise be
    // refused.
    auto outcome = run(unsubscribe("one_click", server.url("/unsub?u=42"), reaching(server)));
    EXPECT_EQ(outcome.kind, UnsubscribeOutcome::Kind::OneClick);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/unsub?u=42");
    // The POST sends the fixed one-click form body, declared as url-encoded form content.
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "List-Unsubscribe=One-Click");
}

TEST(Unsubscribe, RedirectsAndErrorsAreNotFollowedButReported) {
    HttpsStubServer server;
    StubReply redirect = reply(302, "Found");
    redirect.headers = {{"Location", server.url("/elsewhere")}};
    server.push_reply(redirect);
    server.push_reply(reply(500, "Internal Server Error"));
    // The 302 is reported as an error with its status and reason.
    EXPECT_EQ(outcome_error("one_click", server.url("/unsub"), reaching(server)), "unsubscribe service returned 302 Found");
    // A single recorded request shows the Location header was not followed.
    EXPECT_EQ(server.requests().size(), 1u);
    // The second call consumes the queued 500 reply and reports it the same way.
    EXPECT_EQ(outcome_error("one_click", server.url("/unsub"), reaching(server)),
              "unsubscribe service returned 500 Internal Server Error");
}

TEST(Unsubscribe, ProxySettingsOfTheEnvironmentAreIgnored) {
    HttpsStubServer server;
    server.push_reply(reply(200, "OK"));
    // A proxy would resolve the host again; these point nowhere, so using them would fail.
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("all_proxy", "http://127.0.0.1:9", 1);
    // The variables are cleared right after this call and before the assertions, so a failed
    // expectation cannot leave a proxy set for later tests.
    std::string error = outcome_error("one_click", server.url("/unsub"), reaching(server));
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    // An empty error means the call completed without throwing, and the one recorded request shows
    // it reached the stub directly.
    EXPECT_EQ(error, "");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Unsubscribe, WithoutTheSeamLoopbackIsRefusedBeforeAnyConnection) {
    HttpsStubServer server;
    server.push_reply(reply(200, "OK"));
    // Only the trust root is set while is_public keeps its default, so the stub's loopback address
    // counts as private.
    UnsubscribeNetworkOptions trusted_only;
    trusted_only.extra_trusted_roots_pem = server.ca_pem();
    EXPECT_EQ(outcome_error("one_click", server.url("/unsub"), trusted_only),
              "one-click unsubscribe requires a safe HTTPS URL");
    // Zero connections shows the refusal happens during the address check, before any socket is
    // opened.
    EXPECT_EQ(server.connections(), 0);

    // The system resolver's answer for a name (localhost's, 127.0.0.1) is private and refused.
    EXPECT_EQ(run_error(resolve_public_addresses("localhost", 443, {})), "unsubscribe URL resolves to a private address");
    // With the seam, the same lookup returns the loopback address as its only element.
    auto seam = reaching(server);
    EXPECT_THAT(run(resolve_public_addresses("localhost", 443, seam)), ::testing::ElementsAre(IpAddress::v4(0x7F000001)));
}

TEST(Unsubscribe, TheConnectionGoesOnlyToThePinnedAddresses) {
    HttpsStubServer server;
    server.push_reply(reply(200, "OK"));
    std::string port = server.url("").substr(std::string("https://127.0.0.1:").size());
    // The certificate names localhost: TLS checks the name while the pin chooses the address.
    Url url = *parse_absolute_url("https://localhost:" + port + "/unsub");
    auto options = reaching(server);
    try {
        // The pinned address is one where the stub does not listen. Failure here, plus zero
        // connections at the stub, shows the host name was not resolved again to find another
        // address.
        post_pinned_one_click(url, {IpAddress::v4(0x7F000002)}, options);
        FAIL() << "the pinned address has no server";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "one-click unsubscribe request failed");
    }
    EXPECT_EQ(server.connections(), 0);
    // The same URL pinned to the stub's address succeeds, and the recorded request shows TLS
    // accepted the localhost name while the pin chose the address.
    post_pinned_one_click(url, {IpAddress::v4(0x7F000001)}, options);
    EXPECT_EQ(server.requests().size(), 1u);
}
