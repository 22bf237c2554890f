#pragma once
// The window's side of a connection: request heads as they arrive, the answers the relay gives itself, and how
// a connection ends when the window may still be sending. Written over any stream that StreamEnds knows.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "body.hpp"
#include "net/try.hpp"
#include "stream_ends.hpp"
#include "vyr/relay/answers.hpp"
#include "vyr/relay/framing.hpp"

namespace vyr::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection the relay ends while the window may still be sending (a refusal, an answer given before the
// request's body was read) is not closed at once: a close with unread bytes sends a reset, and the reset
// destroys whatever of the answer the window has not read yet. Sending ends first; what still comes is read
// and dropped until the window closes too, for at most this long and this much.
inline constexpr std::chrono::seconds kLingerTime{5};
inline constexpr std::uint64_t kLingerBytes = 16 * 1024 * 1024;

// IMF-fixdate of now.
std::string http_date();

template <class Fields>
void add_server_headers(Fields& head, bool closing) {
    if (head.find(http::field::date) == head.end()) head.insert("date", http_date());
    if (closing && head.find(http::field::connection) == head.end()) head.insert("connection", "close");
}

// Reads a request head into `head`, with the bytes already buffered first. Returns a failure of the
// connection itself; the head's own outcome is in `head`.
template <class Window>
asio::awaitable<boost::system::error_code> read_request_head(Window& window, beast::flat_buffer& buffer,
                                                            RequestHeadReader& head) {
    for (;;) {
        if (buffer.size() > 0) {
            buffer.consume(head.put({static_cast<const char*>(buffer.data().data()), buffer.size()}));
            if (head.state() != RequestHeadReader::State::Pending) co_return boost::system::error_code{};
        }
        if (buffer.size() == 0) {
            // A connection waiting for its next request holds no read buffer: a browser keeps many of them
            // open and idle. The buffer is taken again once the window's bytes are there.
            buffer.shrink_to_fit();
            if (auto wait_ec = co_await StreamEnds<Window>::wait_readable(window)) co_return wait_ec;
        }
        // A head held to kHeadLimit always leaves room in a buffer of kReadBufferLimit.
        auto ec = co_await read_more(window, buffer);
        if (ec == asio::error::eof) {
            head.put_eof();
            co_return boost::system::error_code{};
        }
        if (ec) co_return ec;
    }
}

// A head the relay does not serve: its status, an empty body, and the end of the connection.
template <class Window>
asio::awaitable<bool> refuse(Window& window, unsigned status) {
    http::response<http::empty_body> res(static_cast<http::status>(status), 11);
    add_server_headers(res, true);
    res.insert("content-length", "0");
    auto [ec, n] = co_await http::async_write(window, res, kTry);
    co_return !ec;
}

// Writes an answer of the relay's own. Returns whether it went out whole.
template <class Window>
asio::awaitable<bool> write_local(Window& window, LocalResponse res, bool reusable, bool head_request) {
    res.version(11);
    res.prepare_payload();
    add_server_headers(res, !reusable);
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = head_request ? co_await http::async_write_header(window, serializer, kTry)
                                : co_await http::async_write(window, serializer, kTry);
    co_return !ec;
}

// Reads and drops the window's bytes until it closes, a read fails, or kLingerBytes have come.
template <class Window>
asio::awaitable<void> discard_input(Window& window, beast::flat_buffer& buffer) {
    std::uint64_t dropped = 0;
    do {
        dropped += buffer.size();
        buffer.consume(buffer.size());
        if (co_await read_more(window, buffer)) co_return;
    } while (dropped < kLingerBytes);
}

template <class Window>
asio::awaitable<void> cancel_when_expired(asio::steady_timer& limit, Window& window) {
    if (auto [ec] = co_await limit.async_wait(kTry); !ec) StreamEnds<Window>::cancel(window);
}

// The lingering close: sending ends, what the window still sends is dropped for a bounded time and amount,
// then the connection closes.
template <class Window>
asio::awaitable<void> linger_close(Window& window, beast::flat_buffer& buffer) {
    using namespace asio::experimental::awaitable_operators;
    if (!co_await StreamEnds<Window>::shutdown_send(window)) {
        asio::steady_timer limit(window.get_executor(), kLingerTime);
        co_await (discard_input(window, buffer) || cancel_when_expired(limit, window));
    }
    StreamEnds<Window>::close(window);
}

}  // namespace vyr::relay::detail
