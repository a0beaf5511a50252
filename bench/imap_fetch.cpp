// Pages the UIDs and flags of a mailbox and fetches its catalogue headers in batches over one IMAP
// session, printing messages per second and the bytes read. bench/imap_fetch.sh starts a Dovecot with
// 100,000 messages, runs this, and times openssl s_client fetching the same items in one command.
//
// usage: bench_imap_fetch HOST PORT CA_FILE USER PASSWORD [MAILBOX]
//        bench_imap_fetch --print-items      (the header item list, for the comparison)

#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace pelso;
using namespace pelso::imap;

namespace {

// Headers fetched per message never come near this; it only bounds a broken server.
constexpr std::uint64_t kHeaderBudgetPerMessage = 256 * 1024;

struct Phase {
    std::size_t messages = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

struct Figures {
    MailboxIdentity identity;
    Phase paging;
    Phase headers;
};

Account bench_account() {
    Account account;
    account.provider_id = "custom";
    return account;
}

std::uint64_t bytes_of(const ImapResponse& r) {
    std::uint64_t n = 0;
    for (const auto& line : r.lines) n += line.size();
    for (const auto& literal : r.literals) n += literal.data.size();
    return n;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

asio::awaitable<Figures> measure(ImapServer server, ImapConnectOptions options, std::string user,
                                 std::string password, std::string mailbox) {
    auto client = co_await ImapClient::connect(std::move(server), std::move(options));
    co_await client.authenticate(ImapLogin(std::move(user), false), std::move(password));
    Figures f;
    f.identity = parse_mailbox_identity(co_await client.command("SELECT " + quote_imap(mailbox)));

    // Paging, as fetch_mailbox_snapshot_range sends and reads its pages, with the bytes counted.
    std::vector<std::uint32_t> uids;
    uids.reserve(f.identity.exists);
    auto start = std::chrono::steady_clock::now();
    for (PageRange range : mailbox_snapshot_page_ranges(f.identity.exists)) {
        auto lines = co_await client.command("FETCH " + std::to_string(range.first) + ":" +
                                             std::to_string(range.last) + " (UID FLAGS)");
        for (const auto& line : lines) f.paging.bytes += line.size();
        for (const auto& item : parse_mailbox_snapshot_page(lines, range.size())) uids.push_back(item.uid);
    }
    f.paging.seconds = since(start);
    f.paging.messages = uids.size();

    std::sort(uids.begin(), uids.end());
    start = std::chrono::steady_clock::now();
    BatchedUidFetch fetched =
        co_await fetch_uid_data_batched(client, uids, catalogue_sync_fetch_fields(bench_account()), kHeaderBudgetPerMessage);
    f.headers.seconds = since(start);
    if (fetched.error) throw *fetched.error;
    for (auto& [uid, response] : fetched.responses) {
        f.headers.bytes += bytes_of(response);
        if (response.take_header_literal_for(uid)) ++f.headers.messages;
    }
    co_await mail::logout_ignoring_outcome(client);
    co_return f;
}

void print(const char* name, const Phase& p) {
    std::printf("%-8s %8zu messages  %8.3f s  %10.0f msgs/s  %12llu bytes read  %8.1f MB/s\n", name, p.messages,
                p.seconds, p.seconds > 0 ? p.messages / p.seconds : 0.0, static_cast<unsigned long long>(p.bytes),
                p.seconds > 0 ? p.bytes / p.seconds / 1e6 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--print-items") {
        std::printf("%s\n", catalogue_sync_fetch_fields(bench_account()).c_str());
        return 0;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_imap_fetch HOST PORT CA_FILE USER PASSWORD [MAILBOX]\n");
        return 2;
    }
    std::ifstream ca(argv[3], std::ios::binary);
    std::ostringstream pem;
    pem << ca.rdbuf();
    ImapConnectOptions options;
    options.tls.trust_anchors_pem = pem.str();
    ImapServer server(argv[1], static_cast<std::uint16_t>(std::stoul(argv[2])), Security::Tls);
    try {
        async::Runtime runtime(async::Runtime::Options{1, 1});
        Figures f = runtime.block_on(measure(server, options, argv[4], argv[5], argc > 6 ? argv[6] : "INBOX"));
        std::printf("mailbox: %u messages\n", f.identity.exists);
        print("paging", f.paging);
        print("headers", f.headers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_imap_fetch: %s\n", e.what());
        return 1;
    }
    return 0;
}
