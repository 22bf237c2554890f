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
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "body.hpp"
#include "http/date.hpp"
#include "idle.hpp"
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
// and dropped until the window closes too. The wait is bounded by time, never by amount: on loopback a window
// sends any amount in milliseconds, long before it has read a large answer. It ends once the window has sent
// nothing for kLingerIdle, and in any case after kLingerTotal.
inline constexpr std::chrono::seconds kLingerIdle{5};
inline constexpr std::chrono::seconds kLingerTotal{30};

template <class Fields>
void add_server_headers(Fields& head, bool closing) {
    if (head.find(http::field::date) == head.end()) head.insert("date", http_date());
    if (closing && head.find(http::field::connection) == head.end()) head.insert("connection", "close");
}

// Reads a request head into `head`, with the bytes already buffered first. Returns a failure of the
// connection itself; the head's own outcome is in `head`. While nothing of the head has come, `idle` (when
// given) says that the connection waits for its next request.
template <class Window>
asio::awaitable<boost::system::error_code> read_request_head(Window& window, beast::flat_buffer& buffer,
                                                            RequestHeadReader& head, IdleWindows::Mark* idle) {
    bool started = false;
    for (;;) {
        if (buffer.size() > 0) {
            started = true;
            buffer.consume(head.put({static_cast<const char*>(buffer.data().data()), buffer.size()}));
            if (head.state() != RequestHeadReader::State::Pending) co_return boost::system::error_code{};
        }
        if (buffer.size() == 0) {
            // A connection waiting for its next request holds no read buffer: a browser keeps many of them
            // open and idle. The buffer is taken again once the window's bytes are there.
            buffer.shrink_to_fit();
            if (idle) idle->idle = !started;
            const auto wait_ec = co_await StreamEnds<Window>::wait_readable(window);
            if (idle) idle->idle = false;
            if (wait_ec) co_return wait_ec;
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

template <class Window>
using TimerOf = typename StreamEnds<Window>::Timer;

// When a lingering close gives up: kLingerIdle after the window's last byte, kLingerTotal after it began.
template <class Clock>
struct LingerLimit {
    typename Clock::time_point end = Clock::now() + kLingerTotal;
    typename Clock::time_point idle_end = Clock::now() + kLingerIdle;
    typename Clock::time_point next() const { return std::min(end, idle_end); }
};

// Reads and drops the window's bytes until it closes or a read fails (the limit cancels it).
template <class Window, class Limit>
asio::awaitable<void> discard_input(Window& window, beast::flat_buffer& buffer, Limit& limit) {
    using Clock = typename TimerOf<Window>::clock_type;
    do {
        if (buffer.size() > 0) limit.idle_end = Clock::now() + kLingerIdle;
        buffer.consume(buffer.size());
    } while (!co_await read_more(window, buffer));
}

// Cancels the window's read once the limit has passed; a read since the timer was set moves it on.
template <class Window, class Limit>
asio::awaitable<void> cancel_when_expired(TimerOf<Window>& timer, const Limit& limit, Window& window) {
    using Clock = typename TimerOf<Window>::clock_type;
    for (;;) {
        timer.expires_at(limit.next());
        if (auto [ec] = co_await timer.async_wait(kTry); ec) co_return;
        if (Clock::now() >= limit.next()) break;
    }
    StreamEnds<Window>::cancel(window);
}

// The lingering close: sending ends, what the window still sends is dropped within the limits above, then the
// connection closes.
template <class Window>
asio::awaitable<void> linger_close(Window& window, beast::flat_buffer& buffer) {
    using namespace asio::experimental::awaitable_operators;
    if (!co_await StreamEnds<Window>::shutdown_send(window)) {
        LingerLimit<typename TimerOf<Window>::clock_type> limit;
        TimerOf<Window> timer(window.get_executor());
        co_await (discard_input(window, buffer, limit) || cancel_when_expired(timer, limit, window));
    }
    StreamEnds<Window>::close(window);
}

}  // namespace vyr::relay::detail
