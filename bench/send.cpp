// Times building and submitting one message with 20 MiB of attachments to a local SMTP server (implicit
// TLS, AUTH PLAIN): building from the record the command-line tool hands over, then the SMTP session from
// the connection to the final reply. Writes the formatted message to OUT so that a bare client can submit
// the same bytes (bench/send.sh does).
// usage: bench_send HOST PORT CA_FILE USER PASSWORD OUT [RUNS]

#include "pelso/async/runtime.hpp"
#include "pelso/mail/mime/compose.hpp"
#include "pelso/mail/smtp/client.hpp"
#include "pelso/support/base64.hpp"
#include "pelso/support/random.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace pelso;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kAttachmentCount = 2;
constexpr std::size_t kAttachmentBytes = 10u << 20;  // 2 x 10 MiB = 20 MiB

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

asio::awaitable<std::string> submit(smtp::SmtpServer server, std::string user, std::string password,
                                    const mime::BuiltMessage* message) {
    auto client = co_await smtp::SmtpClient::connect(std::move(server), smtp::default_ehlo_name());
    smtp::SmtpCredentials credentials;
    credentials.username = std::move(user);
    credentials.secret = std::move(password);
    credentials.mechanisms = {smtp::AuthMechanism::Plain, smtp::AuthMechanism::Login};
    co_await client.authenticate(std::move(credentials));
    co_await client.mail_from(message->envelope.from, {});
    for (const auto& r : message->envelope.to) co_await client.rcpt_to(r);
    co_await client.data();
    auto reply = co_await client.send_message_data(&message->formatted);
    co_return reply.text();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: bench_send HOST PORT CA_FILE USER PASSWORD OUT [RUNS]\n");
        return 2;
    }
    const int runs = argc > 7 ? std::atoi(argv[7]) : 5;
    std::ifstream ca_in(argv[3], std::ios::binary);
    std::stringstream ca;
    ca << ca_in.rdbuf();

    Account account;
    account.id = Uuid::new_v4();
    account.email = "bench@localhost.localdomain";
    account.display_name = "Bench Sender";
    mime::ComposeMessage message;
    message.account_id = account.id;
    message.to = {"friend@example.com"};
    message.subject = "Figures";
    message.body_text = "The figures are attached.\n";
    for (std::size_t i = 0; i < kAttachmentCount; ++i) {
        auto bytes = random_bytes(kAttachmentBytes);
        message.attachments.push_back({"figures-" + std::to_string(i) + ".bin", "application/octet-stream",
                                       base64_encode(std::span<const std::uint8_t>(bytes))});
    }

    async::Runtime runtime;
    std::vector<double> build_ms, submit_ms;
    mime::BuiltMessage built;
    std::string reply;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        built = mime::build_compose_message(account, message);
        auto t1 = Clock::now();
        smtp::SmtpServer server;
        server.host = argv[1];
        server.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
        server.security = Security::Tls;
        server.tls.trust_anchors_pem = ca.str();
        reply = runtime.block_on(submit(std::move(server), argv[4], argv[5], &built));
        auto t2 = Clock::now();
        build_ms.push_back(ms(t1 - t0));
        submit_ms.push_back(ms(t2 - t1));
    }
    std::ofstream(argv[6], std::ios::binary) << built.formatted;

    std::printf("message: %zu attachments, %.1f MiB decoded, %.1f MiB formatted\n", kAttachmentCount,
                kAttachmentCount * kAttachmentBytes / 1048576.0, built.formatted.size() / 1048576.0);
    std::printf("pelso build (median of %d): %.0f ms\n", runs, median(build_ms));
    std::printf("pelso SMTP submission (median of %d): %.0f ms\n", runs, median(submit_ms));
    std::printf("pelso build + submission: %.0f ms\n", median(build_ms) + median(submit_ms));
    std::printf("last reply: %s\n", reply.c_str());
    return 0;
}
