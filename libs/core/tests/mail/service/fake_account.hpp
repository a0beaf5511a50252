#pragma once

// The account the mail service tests sign in with: password "user" on the fake server's implicit-TLS
// port, archive "Archive", spam "Junk"; and the fixture that stores it beside a fake server and a mail
// service pointed at that server.

#include "pelso/account/account.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/store.hpp"
#include "support/fake_imap_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pelso::test {

Account fake_server_account(std::uint16_t port);

struct FakeServerServiceFixture : testing::Test {
    TempDir dir;
    Store store = Store::open(dir / "pelso.db");
    FakeImapServer fake;
    Account account = fake_server_account(fake.port());
    mail::MailService service{store};

    FakeServerServiceFixture() {
        store.save_account(account);
        service.set_imap_options(fake.connect_options());
    }
};

}  // namespace pelso::test
