// The bytes a server sends in answer to one command, read the way the session's response loop reads
// them: bounded lines that must be UTF-8, the transcript, literal and line-count budgets, literals tied
// to their FETCH item and UID, the tagged status; then each UID's part split off the response.

#include "fuzz_support.hpp"
#include "mail/imap/io.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/framing.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstring>
#include <set>

namespace {

using namespace pelso::imap;

constexpr std::string_view kTag = "D0001";
// Small budgets, so that inputs of a few kilobytes reach every limit.
constexpr std::size_t kLineLimit = 4096;
constexpr std::uint64_t kPerLiteral = 2048;
constexpr std::uint64_t kLiteralBudget = 8192;

// Hands the input out in chunks, so that lines and literals straddle reads.
struct MemoryStream {
    std::string_view data;
    std::size_t chunk = 1;
    using executor_type = asio::any_io_executor;
    executor_type executor;
    executor_type get_executor() { return executor; }

    template <class Buffer, class Token>
    auto async_read_some(const Buffer& buffer, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this, buffer](auto handler) {
                std::size_t n = std::min({chunk, buffer.size(), data.size()});
                if (n > 0) std::memcpy(buffer.data(), data.data(), n);
                data.remove_prefix(n);
                std::error_code ec = n == 0 ? asio::error::eof : std::error_code();
                auto ex = asio::get_associated_executor(handler, executor);
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token);
    }
};

asio::awaitable<ImapResponse> read_response(MemoryStream& stream, io::ReadBuffer& buffer) {
    ImapResponse response;
    std::size_t text_total = 0;
    std::uint64_t literal_total = 0;
    std::size_t large_literals = 0;
    std::optional<std::uint32_t> current_uid;
    std::vector<std::size_t> waiting;
    for (;;) {
        std::string line = co_await io::read_imap_line_limited(stream, buffer, kLineLimit);
        text_total = reserve_imap_transcript_budget(text_total, line.size());
        if (is_bye_line(line)) throw pelso::Error("bye");
        if (is_untagged_fetch_start(line)) {
            current_uid.reset();
            waiting.clear();
        }
        if (auto uid = fetch_uid_from_line(line)) {
            current_uid = uid;
            backfill_fetch_literal_uids(response.literals, waiting, *uid);
        }
        response.lines.push_back(std::move(line));
        const std::string& kept = response.lines.back();
        if (auto n = literal_length(kept)) {
            const bool small = *n <= kSmallLiteralBytes;
            if (small) text_total = reserve_imap_transcript_budget(text_total, static_cast<std::size_t>(*n));
            literal_total = reserve_imap_literal_budget(small ? 0 : large_literals, literal_total, *n, kLiteralBudget);
            if (!small) ++large_literals;
            if (*n > kPerLiteral) throw pelso::Error("literal");
            std::string data = co_await io::read_exact(stream, buffer, static_cast<std::size_t>(*n));
            response.literals.push_back(ImapLiteral{std::move(data), literal_data_item(kept), current_uid});
            if (!current_uid) waiting.push_back(response.literals.size() - 1);
        }
        if (kept.starts_with(kTag)) {
            (void)tagged_status_is_ok(std::string_view(kept).substr(kTag.size()));
            co_return response;
        }
        if (response.lines.size() > kMaxLinesBeforeTag) throw pelso::Error("lines");
    }
}

void split_per_uid(ImapResponse response) {
    std::set<std::uint32_t> uids;
    for (const auto& line : response.lines)
        if (auto uid = fetch_uid_from_line(line)) uids.insert(*uid);
    for (const auto& literal : response.literals) {
        if (literal.item.kind == ImapLiteralItem::Kind::BodySection) (void)body_item_section(literal.item.section_item);
    }
    for (std::uint32_t uid : uids) {
        ImapResponse one = isolate_fetch_response_for_uid(response, uid);
        (void)one.take_header_literal_for(uid);
        (void)one.take_body_literal_for(uid, "TEXT");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context context;
    // One buffer for all runs: a fresh one costs more (64 KiB zeroed, then doubled) than the reading.
    static io::ReadBuffer buffer;
    buffer.reset();
    context.restart();
    // The first byte sets the size of the reads: 1 to 255 bytes, or all at once for 0.
    auto [selector, input] = pelso::fuzz::select(data, size);
    MemoryStream stream{input, selector == 0 ? input.size() + 1 : selector, context.get_executor()};
    asio::co_spawn(
        context,
        [&stream]() -> asio::awaitable<void> {
            try {
                split_per_uid(co_await read_response(stream, buffer));
            } catch (const pelso::Error&) {
            }
        },
        asio::detached);
    context.run();
    return 0;
}
