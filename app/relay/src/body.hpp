#pragma once
// Body bytes between two connections: read in pieces of a bounded size, each piece written while the next
// is read, nothing collected whole.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "net/try.hpp"

namespace vyr::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Body bytes move in chunks of this size in both directions; nothing collects a whole body.
inline constexpr std::size_t kBodyChunk = 64 * 1024;
// A read that fills a connection's buffer: at most kBodyChunk bytes and never past the buffer's limit, where
// it fails with buffer_overflow. The bytes are committed to `buffer`.
template <class Stream>
asio::awaitable<boost::system::error_code> read_more(Stream& stream, beast::flat_buffer& buffer) {
    const std::size_t room = std::min(kBodyChunk, buffer.max_size() - buffer.size());
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kTry);
    buffer.commit(n);
    co_return ec;
}

enum class BodyCopy { Done, ReadFailed, WriteFailed };

// Reads body bytes into `chunk` (kBodyChunk bytes) until some have come and `writing` (when given) has
// turned false, or the chunk is full, or the body has ended: while the other side is still busy with the
// previous piece, whatever arrives joins this one, and once it is free a piece goes as soon as it has a byte.
// Gives how many bytes came.
template <class Stream, class Parser>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_body_piece(Stream& from,
                                                                                    beast::flat_buffer& buffer,
                                                                                    Parser& parser, char* chunk,
                                                                                    const bool* writing = nullptr) {
    auto& body = parser.get().body();
    body.data = chunk;
    body.size = kBodyChunk;
    while (body.size > 0 && !parser.is_done() && (body.size == kBodyChunk || (writing && *writing))) {
        auto [ec, n] = co_await http::async_read_some(from, buffer, parser, kTry);
        if (ec == http::error::need_buffer) break;
        if (ec) co_return std::pair{ec, std::size_t{0}};
    }
    co_return std::pair{boost::system::error_code{}, kBodyChunk - body.size};
}

// Writes the message's current piece; `writing`, when given, is true until it is written.
template <class Stream, class Serializer>
asio::awaitable<boost::system::error_code> write_body_piece(Stream& to, Serializer& serializer,
                                                            bool* writing = nullptr) {
    if (writing) *writing = true;
    auto [ec, n] = co_await http::async_write(to, serializer, kTry);
    if (writing) *writing = false;
    co_return ec == http::error::need_buffer ? boost::system::error_code{} : ec;
}

// Parses the body bytes that `buffer` already holds into `chunk`, without reading the connection. Gives how
// many came, or the parse failure.
template <class Parser>
std::pair<boost::system::error_code, std::size_t> take_buffered_body(beast::flat_buffer& buffer, Parser& parser,
                                                                     char* chunk) {
    auto& body = parser.get().body();
    body.data = chunk;
    body.size = kBodyChunk;
    boost::system::error_code ec;
    while (buffer.size() > 0 && body.size > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more || ec == http::error::need_buffer) {
            ec = {};
            break;
        }
        if (ec || used == 0) break;
    }
    return {ec, kBodyChunk - body.size};
}

// A second path for the rest of a long body, for windows whose stream has one (bulk.hpp); none by default.
template <class To>
struct BulkPath {
    static constexpr bool kExists = false;
};

// The rest of a long body by the second path, written from `writer` (bulk.hpp).
template <class From, class Parser, class To, class Serializer>
asio::awaitable<BodyCopy> copy_bulk(asio::any_io_executor writer, From& from, beast::flat_buffer& buffer,
                                    Parser& parser, To& window, Serializer& serializer, const char* pending,
                                    std::size_t size);

// Whether the copy may take the window's stream over for a while: never unless the caller says so.
struct KeepWindow {
    bool operator()() const { return false; }
};

// Streams a body from `parser` (reading `from`) into `serializer`'s message (writing `to`): one piece goes out
// while the next one is read, in (at most) two chunks of kBodyChunk bytes. The message's head goes out in the same
// write as the body bytes that had already arrived behind the source's head (one segment and one wake-up of
// the reader instead of two), or alone at once when none had, so it never waits for a slow body. A long body
// goes on by BulkPath where the window's stream has one and `may_take_window` says nothing else uses it.
template <class From, class Parser, class To, class Serializer, class Message, class MayTakeWindow = KeepWindow>
asio::awaitable<BodyCopy> copy_body(From& from, beast::flat_buffer& buffer, Parser& parser, To& to,
                                    Serializer& serializer, Message& message, MayTakeWindow may_take_window = {}) {
    using namespace asio::experimental::awaitable_operators;
    // A message without a body takes no chunk, and one whose body comes in a single piece takes one: the
    // second is only made once a piece must be read while another is written. Neither is zeroed: only the
    // bytes read into them are ever written out.
    std::unique_ptr<char[]> first;
    std::unique_ptr<char[]> second;
    char* reading = nullptr;
    char* sending = nullptr;
    std::size_t size = 0;
    if (!parser.is_done()) {
        first = std::make_unique_for_overwrite<char[]>(kBodyChunk);
        reading = first.get();
        auto [ec, taken] = take_buffered_body(buffer, parser, reading);
        size = taken;
        if (ec || (size == 0 && !parser.is_done())) {
            auto [write_ec, n] =
                co_await http::async_write_header(to, serializer, kTry);
            if (write_ec) co_return BodyCopy::WriteFailed;
            if (ec) co_return BodyCopy::ReadFailed;
            std::tie(ec, size) = co_await read_body_piece(from, buffer, parser, reading);
            if (ec) co_return BodyCopy::ReadFailed;
        }
    }
    std::uint64_t moved = 0;
    for (;;) {
        std::swap(reading, sending);
        if constexpr (BulkPath<To>::kExists) {
            if (moved >= BulkPath<To>::kThreshold && !parser.is_done() && may_take_window())
                if (auto writer = BulkPath<To>::writer_executor(to))
                    co_return co_await copy_bulk(std::move(*writer), from, buffer, parser, to, serializer, sending,
                                                 size);
        }
        message.body().data = size ? sending : nullptr;
        message.body().size = size;
        message.body().more = !parser.is_done();
        if (parser.is_done()) co_return co_await write_body_piece(to, serializer) ? BodyCopy::WriteFailed
                                                                                  : BodyCopy::Done;
        if (!reading) {
            second = std::make_unique_for_overwrite<char[]>(kBodyChunk);
            reading = second.get();
        }
        bool writing = false;
        auto [write_ec, read] = co_await (write_body_piece(to, serializer, &writing) &&
                                          read_body_piece(from, buffer, parser, reading, &writing));
        if (write_ec) co_return BodyCopy::WriteFailed;
        if (read.first) co_return BodyCopy::ReadFailed;
        moved += size;
        size = read.second;
    }
}

}  // namespace vyr::relay::detail
