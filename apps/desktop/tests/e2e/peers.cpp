// The mail servers of one end-to-end run: a private Dovecot and SMTP sink on 127.0.0.1, certified by a
// test CA, driven by the test script over standard input and output.
//
// On start it prints one JSON line: {"imapsPort", "imapPort", "smtpsPort", "smtpStarttlsPort", "ca",
// "user", "password", "root"}. Then it reads one JSON request a line, {"id": N, "op": ..., ...}, and
// answers each with {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false, "error": "..."}.
// End of input stops both servers. PELSO_E2E_SMTP_MAX_BYTES, when set, is the SIZE the SMTP sink accepts.
//
// ops: append {mailbox, raw, flags?}              -> uid
//      load {mailbox, count, first?}              -> uids (generated messages)
//      create_mailbox {name} / delete_mailbox {name}
//      add_flags / remove_flags {mailbox, uids, flags}   (uids: an IMAP set such as "1:3")
//      expunge {mailbox, uids}
//      status {mailbox}                           -> {messages, unseen, uidNext, uidValidity}
//      messages {mailbox}                         -> [{uid, flags}]
//      fetch_raw {mailbox, uid}                   -> text
//      change_uid_validity {mailbox}              -> new value
//      doveadm {args}                             -> stdout
//      stop_imap / restart_imap                   the IMAP server goes away, and comes back on its ports
//      received                                   -> [{raw, mailFrom, rcptTos}] of the SMTP sink
//      store_account {dataDir, email?, smtpPort?}  -> account id: an account on these servers (archive
//                                                     "Archive", spam "Junk", SMTP over implicit TLS, or
//                                                     over smtpPort: a server of the test's own) with
//                                                     its password, stored in the data directory's store
#include "support/dovecot_server.hpp"
#include "support/smtp_sink.hpp"
#include "support/test_ca.hpp"

#include "pelso/account/account.hpp"
#include "pelso/provider/provider.hpp"
#include "pelso/secrets/credentials.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

using nlohmann::json;
using namespace pelso::test;

namespace {

json handle(DovecotServer& imap, SmtpSink& smtp, const json& req) {
    const std::string op = req.at("op");
    auto mailbox = [&] { return req.at("mailbox").get<std::string>(); };
    if (op == "append") {
        AppendOptions options;
        if (req.contains("flags")) options.flags = req["flags"].get<std::vector<std::string>>();
        return imap.append_message(mailbox(), req.at("raw").get<std::string>(), options);
    }
    if (op == "load") return imap.load_messages(mailbox(), req.at("count").get<std::size_t>(), req.value("first", 0));
    if (op == "create_mailbox") {
        imap.create_mailbox(req.at("name"));
        return nullptr;
    }
    if (op == "delete_mailbox") {
        imap.delete_mailbox(req.at("name"));
        return nullptr;
    }
    if (op == "add_flags" || op == "remove_flags") {
        auto flags = req.at("flags").get<std::vector<std::string>>();
        if (op == "add_flags") imap.add_flags(mailbox(), req.at("uids"), flags);
        else imap.remove_flags(mailbox(), req.at("uids"), flags);
        return nullptr;
    }
    if (op == "expunge") {
        imap.expunge(mailbox(), req.at("uids"));
        return nullptr;
    }
    if (op == "status") {
        auto s = imap.status(mailbox());
        return {{"messages", s.messages}, {"unseen", s.unseen}, {"uidNext", s.uid_next}, {"uidValidity", s.uid_validity}};
    }
    if (op == "messages") {
        json out = json::array();
        for (const auto& m : imap.messages(mailbox())) out.push_back({{"uid", m.uid}, {"flags", m.flags}});
        return out;
    }
    if (op == "fetch_raw") return imap.fetch_raw(mailbox(), req.at("uid").get<std::uint32_t>());
    if (op == "change_uid_validity") return imap.change_uid_validity(mailbox());
    if (op == "stop_imap") {
        imap.stop();
        return nullptr;
    }
    if (op == "restart_imap") {
        imap.restart();
        return nullptr;
    }
    if (op == "doveadm") return imap.doveadm(req.at("args").get<std::vector<std::string>>());
    if (op == "received") {
        // From the message numbered "from" on: a caller that sends many large messages asks for the new
        // ones only, as one line of all of them could exceed what the reader can hold.
        json out = json::array();
        const auto received = smtp.received();
        for (std::size_t i = req.value("from", std::size_t{0}); i < received.size(); ++i) {
            const auto& m = received[i];
            out.push_back({{"raw", m.raw}, {"mailFrom", m.envelope.mail_from}, {"rcptTos", m.envelope.rcpt_tos}});
        }
        return out;
    }
    if (op == "store_account") {
        pelso::AccountDraft draft;
        draft.email = req.value("email", std::string("test@localhost.localdomain"));
        draft.display_name = "Test User";
        draft.username = imap.user();
        draft.imap_host = imap.host();
        draft.imap_port = imap.imaps_port();
        draft.imap_security = pelso::Security::Tls;
        draft.smtp_host = smtp.host();
        draft.smtp_port = static_cast<std::uint16_t>(req.value("smtpPort", static_cast<int>(smtp.smtps_port())));
        draft.smtp_security = pelso::Security::Tls;
        draft.archive_mailbox = "Archive";
        draft.spam_mailbox = "Junk";
        pelso::Account account = std::move(draft).into_account(*pelso::provider::by_id("custom"));
        auto store = pelso::Store::open(std::filesystem::path(req.at("dataDir").get<std::string>()) / "pelso.db");
        store.save_account(account);
        pelso::secrets::CredentialStore(store, std::string(pelso::secrets::APPLICATION_IDENTIFIER))
            .set_password(account, imap.password());
        return account.id.to_string();
    }
    throw pelso::Error("unknown op " + op);
}

}  // namespace

int main() {
    DovecotServer imap;
    SmtpSinkOptions sink_options;
    if (const char* max = std::getenv("PELSO_E2E_SMTP_MAX_BYTES")) sink_options.max_message_bytes = std::stoull(max);
    SmtpSink smtp(sink_options);
    std::cout << json{{"imapsPort", imap.imaps_port()},
                      {"imapPort", imap.imap_port()},
                      {"smtpsPort", smtp.smtps_port()},
                      {"smtpStarttlsPort", smtp.starttls_port()},
                      {"ca", test_certificates().ca_cert.string()},
                      {"user", imap.user()},
                      {"password", imap.password()},
                      {"root", imap.root_dir().string()}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json reply;
        try {
            json req = json::parse(line);
            reply["id"] = req.value("id", 0);
            try {
                reply["value"] = handle(imap, smtp, req);
                reply["ok"] = true;
            } catch (const std::exception& e) {
                reply["ok"] = false;
                reply["error"] = e.what();
            }
        } catch (const std::exception& e) {
            reply = {{"id", 0}, {"ok", false}, {"error", e.what()}};
        }
        // Invalid UTF-8 in a message is replaced rather than failing the reply.
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
