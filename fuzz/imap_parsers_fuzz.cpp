// The readers of IMAP response lines: SELECT identity and response codes, SEARCH, capabilities,
// COPYUID, IDLE invalidations, LIST lines and the special-use plans built from them, inventory and
// flag-change pages, FLAGS, and the header-only catalogue row of a FETCH response. The input is the
// response text; the lines are cut after each LF, as the session hands them over. A FETCH response's
// header literal is whatever follows the first NUL.

#include "fuzz_support.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/paging.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/sync/catalog_rows.hpp"

namespace {

using namespace pelso::imap;
using pelso::fuzz::refusal_is_fine;

std::vector<std::string> cut_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return lines;
}

pelso::Account account(bool gmail) {
    pelso::Account a;
    a.provider_id = gmail ? "gmail" : "fastmail";
    a.archive_mailbox = gmail ? "[Gmail]/All Mail" : "Archive";
    a.spam_mailbox = gmail ? "[Gmail]/Spam" : "Junk";
    a.smtp_host = gmail ? "smtp.gmail.com" : "smtp.example.org";
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [selector, input] = pelso::fuzz::select(data, size);
    std::string_view header_bytes;
    if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
        header_bytes = input.substr(nul + 1);
        input = input.substr(0, nul);
    }
    const std::vector<std::string> lines = cut_lines(input);
    const std::uint32_t expected = selector % 8;

    refusal_is_fine([&] { (void)parse_mailbox_identity(lines); });
    refusal_is_fine([&] { (void)parse_search_uids(lines); });
    (void)parse_imap_response_code_number(lines, "HIGHESTMODSEQ");
    (void)parse_uid_validity(lines);
    (void)supports_idle(lines);
    (void)supports_condstore(lines);
    (void)supports_uidplus(lines);
    (void)parse_copy_uid(lines);
    (void)parse_copy_uid_code(lines);
    for (const auto& line : lines) {
        (void)is_idle_invalidation(line);
        (void)parse_list_mailbox(line);
        (void)parse_imap_astring(line);
        refusal_is_fine([&] { (void)quote_imap(line); });
    }
    refusal_is_fine([&] { validate_list_response(lines); });
    for (bool gmail : {false, true}) {
        pelso::Account a = account(gmail);
        refusal_is_fine([&] { (void)resolve_special_mailboxes(mailbox_plans(a), lines); });
        refusal_is_fine([&] { (void)sent_mailbox(a, lines); });
    }
    refusal_is_fine([&] { (void)parse_mailbox_snapshot_page(lines, expected); });
    refusal_is_fine([&] { (void)parse_mailbox_delta_page(lines, expected); });
    (void)pelso::mail::fetch_flags(lines);
    pelso::Uuid account_id;
    refusal_is_fine([&] { (void)pelso::mail::parse_catalog_message(account_id, "INBOX", 7, lines, header_bytes, ""); });
    refusal_is_fine([&] { (void)pelso::mail::parse_header_message(account_id, "INBOX", 7, lines, header_bytes); });
    return 0;
}
