// Helper of bench/sync_bench.py: stores one password account for a local IMAP server in a data
// directory, as the desktop would, and prints its id.
//
// Usage: bench_sync_account DATA_DIR HOST PORT USER PASSWORD

#include "pelso/secrets/credentials.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/storage/store.hpp"

#include <cstdio>
#include <exception>
#include <string>

using namespace pelso;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DATA_DIR HOST PORT USER PASSWORD\n", argv[0]);
        return 2;
    }
    try {
        auto store = Store::open(std::filesystem::path(argv[1]) / "pelso.db");
        AccountDraft draft;
        draft.email = std::string(argv[4]) + "@localhost";
        draft.username = argv[4];
        draft.imap_host = argv[2];
        draft.imap_port = static_cast<std::uint16_t>(std::stoi(argv[3]));
        draft.imap_security = Security::Tls;
        draft.archive_mailbox = "Archive";
        draft.spam_mailbox = "Junk";
        auto account = std::move(draft).into_account(*provider::by_id("custom"));
        store.save_account(account);
        secrets::CredentialStore(store, std::string(secrets::APPLICATION_IDENTIFIER)).set_password(account, argv[5]);
        std::printf("%s\n", account.id.to_string().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync_account: %s\n", e.what());
        return 1;
    }
}
