#pragma once

// Buffered reading of IMAP lines and literals from any asio stream (the plain socket before STARTTLS,
// the TLS stream after it, an in-memory stream in tests).

#include "pelso/support/error.hpp"
#include "support/tcp.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace pelso::imap::io {

// How much one read from the stream asks for.
inline constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The stream ended where more data was needed. Kept apart from other failures because callers word it
// differently (APPEND).
class StreamEnded : public Error {
public:
    explicit StreamEnded(std::string message) : Error(std::move(message), ErrorKind::io) {}
};

// Bytes received but not yet consumed. A partial line stays here until its LF arrives, so a read that is
// cancelled (the IDLE wait) loses nothing.
class ReadBuffer {
public:
    std::string_view pending() const { return {data_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }
    // Empty and without a failure, keeping the storage (the fuzz target reads one response per run).
    void reset() {
        clear();
        failed_ = end_of_stream_ = false;
        failure_.clear();
    }
    bool empty() const { return begin_ == end_; }
    bool failed() const { return failed_; }

    // Room for at least `want` more bytes at the end.
    asio::mutable_buffer prepare(std::size_t want) {
        if (begin_ > 0 && (data_.size() - end_ < want)) {
            std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (data_.size() - end_ < want) data_.resize(end_ + want);
        return asio::buffer(data_.data() + end_, want);
    }
    void commit(std::size_t n) { end_ += n; }

    // A read that ended the stream or failed is final: later reads fail the same way at once (a TLS
    // stream read again after its end would wait forever).
    void set_failure(bool end_of_stream, std::string message) {
        failed_ = true;
        end_of_stream_ = end_of_stream;
        failure_ = std::move(message);
    }
    void throw_if_failed() const {
        if (!failed_) return;
        if (end_of_stream_) throw StreamEnded(failure_);
        throw Error(failure_);
    }

private:
    bool failed_ = false;
    bool end_of_stream_ = false;
    std::string failure_;
    std::vector<char> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Empty for valid UTF-8, else what is wrong and where.
std::string describe_invalid_utf8(std::string_view bytes);

// Every read from the server goes through here: it waits for the server, so the server's bytes are
// acknowledged as they arrive (a server that holds the rest of its reply until then would otherwise wait).
template <class Stream>
asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(Stream& stream, asio::mutable_buffer into) {
    tcp::acknowledge_at_once_below(stream);
    co_return co_await stream.async_read_some(into, asio::experimental::as_tuple(asio::use_awaitable));
}

template <class Stream>
asio::awaitable<void> fill(Stream& stream, ReadBuffer& buffer) {
    buffer.throw_if_failed();
    auto [ec, n] = co_await read_some(stream, buffer.prepare(kReadChunkBytes));
    buffer.commit(n);
    if (n > 0) co_return;
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    bool ended = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    buffer.set_failure(ended, ended ? "unexpected end of file" : ec.message());
    buffer.throw_if_failed();
}

// One line with its CR LF, at most `limit` bytes with the LF. The limit is checked before a byte beyond
// it is taken; the finished line must be UTF-8.
template <class Stream>
asio::awaitable<std::string> read_imap_line_limited(Stream& stream, ReadBuffer& buffer, std::size_t limit) {
    for (;;) {
        std::string_view avail = buffer.pending();
        std::size_t lf = avail.find('\n');
        std::size_t need = lf == std::string_view::npos ? avail.size() : lf + 1;
        if (need > limit) throw Error("IMAP response line exceeds MIME safety limit", ErrorKind::budget);
        if (lf != std::string_view::npos) {
            std::string line(avail.substr(0, lf + 1));
            buffer.consume(lf + 1);
            std::string problem = describe_invalid_utf8(line);
            if (!problem.empty())
                throw Error(std::move(problem), ErrorKind::protocol).with_context("IMAP response line is not valid UTF-8");
            co_return line;
        }
        co_await fill(stream, buffer);
    }
}

// Exactly `n` octets.
template <class Stream>
asio::awaitable<std::string> read_exact(Stream& stream, ReadBuffer& buffer, std::size_t n) {
    std::string out;
    out.resize(n);
    std::size_t have = 0;
    std::string_view avail = buffer.pending();
    std::size_t take = std::min(avail.size(), n);
    if (take > 0) std::memcpy(out.data(), avail.data(), take);
    buffer.consume(take);
    have = take;
    while (have < n) {
        buffer.throw_if_failed();
        // Large literals go straight into their buffer.
        auto [ec, got] = co_await read_some(stream, asio::buffer(out.data() + have, n - have));
        have += got;
        if (got > 0) continue;
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        bool ended = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        buffer.set_failure(ended, ended ? "unexpected end of file" : ec.message());
        if (ended) throw StreamEnded("early eof");
        buffer.throw_if_failed();
    }
    co_return out;
}

// Exactly `n` octets handed to `consume` in pieces as they arrive, never held whole.
template <class Stream, class Consume>
asio::awaitable<void> read_exact_to(Stream& stream, ReadBuffer& buffer, std::size_t n, Consume& consume) {
    std::size_t left = n;
    std::string_view avail = buffer.pending();
    std::size_t take = std::min(avail.size(), left);
    if (take > 0) consume(avail.substr(0, take));
    buffer.consume(take);
    left -= take;
    std::vector<char> piece(std::min<std::size_t>(left, 256 * 1024));
    while (left > 0) {
        buffer.throw_if_failed();
        auto [ec, got] = co_await read_some(stream, asio::buffer(piece.data(), std::min(piece.size(), left)));
        if (got > 0) {
            consume(std::string_view(piece.data(), got));
            left -= got;
            continue;
        }
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        bool ended = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        buffer.set_failure(ended, ended ? "unexpected end of file" : ec.message());
        if (ended) throw StreamEnded("early eof");
        buffer.throw_if_failed();
    }
}

}  // namespace pelso::imap::io
