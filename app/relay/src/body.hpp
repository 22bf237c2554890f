#pragma once
// Body bytes between two connections: read in pieces of a bounded size, each piece written while the next
// is read, nothing collected whole.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
#include "stream_ends.hpp"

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

// A piece being written while the next is read. Once the next piece is full and the write still waits (a peer
// that does not read), the reading side watches its source for a failure (a reset) until the write ends, where
// its stream can tell one without reading.
struct PieceWrite {
    bool writing = false;
    bool watching = false;
    asio::cancellation_signal written;  // ends the watch
};

// Reads body bytes into `chunk` (kBodyChunk bytes) until some have come and the piece `write` (when given) is
// no longer being written, or the chunk is full, or the body has ended: while the other side is still busy
// with the previous piece, whatever arrives joins this one, and once it is free a piece goes as soon as it has
// a byte. Gives how many bytes came.
template <class Stream, class Parser>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_body_piece(Stream& from,
                                                                                    beast::flat_buffer& buffer,
                                                                                    Parser& parser, char* chunk,
                                                                                    PieceWrite* write = nullptr) {
    auto& body = parser.get().body();
    body.data = chunk;
    body.size = kBodyChunk;
    while (body.size > 0 && !parser.is_done() && (body.size == kBodyChunk || (write && write->writing))) {
        auto [ec, n] = co_await http::async_read_some(from, buffer, parser, kTry);
        if (ec == http::error::need_buffer) break;
        if (ec) co_return std::pair{ec, std::size_t{0}};
    }
    if constexpr (requires(asio::cancellation_slot slot) { StreamEnds<Stream>::wait_failure(from, slot); }) {
        if (write && write->writing && body.size == 0) {
            write->watching = true;
            const auto ec = co_await StreamEnds<Stream>::wait_failure(from, write->written.slot());
            write->watching = false;
            if (ec != asio::error::operation_aborted) co_return std::pair{ec, std::size_t{0}};
        }
    }
    co_return std::pair{boost::system::error_code{}, kBodyChunk - body.size};
}

// Writes the message's current piece, noting in `write` (when given) while it is under way.
template <class Stream, class Serializer>
asio::awaitable<boost::system::error_code> write_body_piece(Stream& to, Serializer& serializer,
                                                            PieceWrite* write = nullptr) {
    if (write) write->writing = true;
    auto [ec, n] = co_await http::async_write(to, serializer, kTry);
    if (write) {
        write->writing = false;
        if (write->watching) write->written.emit(asio::cancellation_type::terminal);
    }
    co_return ec == http::error::need_buffer ? boost::system::error_code{} : ec;
}

struct NoAction {
    void operator()() const {}
};

// What a copy does the moment one side fails, while the other may still wait on its peer: a window that left
// must not leave the bastion waiting, nor the other way round.
template <class ReadFailed = NoAction, class WriteFailed = NoAction>
struct CopyEnds {
    ReadFailed read_failed{};
    WriteFailed write_failed{};
};

// One piece written while the next is read, each side's failure acted on as it happens.
template <class To, class Serializer, class Ends>
asio::awaitable<boost::system::error_code> write_piece_or_end(To& to, Serializer& serializer, PieceWrite& write,
                                                              Ends& ends) {
    const auto ec = co_await write_body_piece(to, serializer, &write);
    if (ec) ends.write_failed();
    co_return ec;
}

template <class From, class Parser, class Ends>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_piece_or_end(From& from,
                                                                                      beast::flat_buffer& buffer,
                                                                                      Parser& parser, char* chunk,
                                                                                      PieceWrite& write, Ends& ends) {
    auto read = co_await read_body_piece(from, buffer, parser, chunk, &write);
    if (read.first) ends.read_failed();
    co_return read;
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

template <class From, class Parser, class To, class Serializer, class Message, class MayTakeWindow, class Ends>
asio::awaitable<BodyCopy> copy_body_pieces(From& from, beast::flat_buffer& buffer, Parser& parser, To& to,
                                           Serializer& serializer, Message& message, MayTakeWindow& may_take_window,
                                           Ends& ends) {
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
            // The window's stream is asked for last: taking it ends what else used it.
            if (moved >= BulkPath<To>::kThreshold && !parser.is_done())
                if (auto writer = BulkPath<To>::writer_executor(to); writer && may_take_window())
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
        PieceWrite write;
        auto [write_ec, read] =
            co_await (write_piece_or_end(to, serializer, write, ends) &&
                      read_piece_or_end(from, buffer, parser, reading, write, ends));
        if (write_ec) co_return BodyCopy::WriteFailed;
        if (read.first) co_return BodyCopy::ReadFailed;
        moved += size;
        size = read.second;
    }
}

// Streams a body from `parser` (reading `from`) into `serializer`'s message (writing `to`): one piece goes out
// while the next one is read, in (at most) two chunks of kBodyChunk bytes. The message's head goes out in the same
// write as the body bytes that had already arrived behind the source's head (one segment and one wake-up of
// the reader instead of two), or alone at once when none had, so it never waits for a slow body. A long body
// goes on by BulkPath where the window's stream has one and `may_take_window` lets it have the window's stream.
// `ends` acts on either side's failure (see CopyEnds).
template <class From, class Parser, class To, class Serializer, class Message, class MayTakeWindow = KeepWindow,
          class Ends = CopyEnds<>>
asio::awaitable<BodyCopy> copy_body(From& from, beast::flat_buffer& buffer, Parser& parser, To& to,
                                    Serializer& serializer, Message& message, MayTakeWindow may_take_window = {},
                                    Ends ends = {}) {
    const BodyCopy copied = co_await copy_body_pieces(from, buffer, parser, to, serializer, message,
                                                      may_take_window, ends);
    if (copied == BodyCopy::ReadFailed) ends.read_failed();
    if (copied == BodyCopy::WriteFailed) ends.write_failed();
    co_return copied;
}

}  // namespace vyr::relay::detail
