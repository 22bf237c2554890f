// One window connection: HTTP/1.1 with keep-alive, one request at a time, answers in order, and the
// automatic refusals for heads that cannot be accepted.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>

#include "exchange.hpp"
#include "memory.hpp"

namespace vyr::relay::detail {
namespace {

// IMF-fixdate, spelled out by hand: the program's locale must not translate day and month names.
std::string http_date() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

template <class Fields>
void add_server_headers(Fields& head, bool closing) {
    if (head.find(http::field::date) == head.end()) head.insert("date", http_date());
    if (closing && head.find(http::field::connection) == head.end()) head.insert("connection", "close");
}

// Reads a request head into `head`, with the bytes already buffered first. Returns a failure of the
// connection itself; the head's own outcome is in `head`.
asio::awaitable<boost::system::error_code> read_request_head(tcp::socket& socket, beast::flat_buffer& buffer,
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
            if (auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kTry); wait_ec) co_return wait_ec;
        }
        // A head held to kHeadLimit always leaves room in a buffer of kReadBufferLimit.
        auto ec = co_await read_more(socket, buffer);
        if (ec == asio::error::eof) {
            head.put_eof();
            co_return boost::system::error_code{};
        }
        if (ec) co_return ec;
    }
}

asio::awaitable<void> refuse(tcp::socket& socket, unsigned status) {
    http::response<http::empty_body> res(static_cast<http::status>(status), 11);
    add_server_headers(res, true);
    res.insert("content-length", "0");
    co_await http::async_write(socket, res, kTry);
}

// Writes an answer of the relay's own. Returns whether the connection can carry another request.
asio::awaitable<bool> write_local(tcp::socket& socket, LocalResponse res, bool reusable, bool head_request) {
    res.version(11);
    res.prepare_payload();
    add_server_headers(res, !reusable);
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = head_request ? co_await http::async_write_header(socket, serializer, kTry)
                                : co_await http::async_write(socket, serializer, kTry);
    co_return !ec && reusable;
}

// Streams the bastion's answer to the window, chunk by chunk, framed for the window's version. Returns
// whether it arrived whole.
asio::awaitable<bool> write_forwarded(WindowRequest window, http::response_header<> head, const Framing& read,
                                      Upstream& upstream, bool& reusable) {
    const unsigned window_minor = window.parser.get().version() % 10;  // 1.0 or 1.1, the server refuses others
    http::response<http::buffer_body> res(std::move(head));
    const bool bodiless = read.length == BodyLength::None;
    const SentFraming sent = framing_to_send(read, window_minor);
    put_framing(res, sent.framing, window_minor);
    reusable = reusable && !sent.closes && res.keep_alive();
    add_server_headers(res, !reusable);
    res.body().data = nullptr;
    res.body().more = !bodiless;
    http::response_serializer<http::buffer_body> serializer(res);
    if (bodiless) {
        auto [ec, n] = co_await http::async_write_header(window.socket, serializer, kTry);
        co_return !ec;
    }

    co_return co_await copy_body(upstream.tls->stream(), upstream.buffer, *upstream.parser, window.socket, serializer,
                                 res) == BodyCopy::Done;
}

// One request, from the parsed head to the end of its answer. Returns whether to read another request.
asio::awaitable<bool> request_service(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                      const std::shared_ptr<const RelayState>& state) {
    WindowRequest window{socket, buffer, parser};
    const bool head_request = parser.get().method() == http::verb::head;
    bool reusable = parser.get().keep_alive() && parser.get().version() == 11;

    Answer answer = co_await handle_request(window, state);
    bool whole = true;
    if (auto* local = std::get_if<LocalResponse>(&answer.response)) {
        // A body the relay did not forward stays unread, so the connection cannot carry another request.
        whole = co_await write_local(socket, std::move(*local), reusable && parser.is_done(), head_request);
    } else {
        whole = co_await write_forwarded(window, std::move(std::get<http::response_header<>>(answer.response)),
                                         answer.framing, *answer.upstream, reusable);
    }

    if (auto& upstream = answer.upstream) {
        if (answer.tunnel && whole) {
            if (!upstream->writer_done) co_await upstream->writer_finished.async_wait(kTry);
            // The window's connection now belongs to the tunnel, with whatever it sent behind its head.
            asio::co_spawn(socket.get_executor(),
                           tunnel_upgrade(std::move(socket), std::move(buffer), std::move(upstream)),
                           asio::detached);
            co_return false;
        }
        // One exchange per bastion connection. Closing it also ends a request body still being sent;
        // a window body still arriving ends with the window's connection.
        upstream->close();
        if (!upstream->writer_done) {
            if (!parser.is_done()) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_receive, ignored);
                socket.close(ignored);
            }
            co_await upstream->writer_finished.async_wait(kTry);
        }
    }
    co_return whole && reusable && parser.is_done() && socket.is_open();
}

}  // namespace

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const RelayState> state) {
    const LiveConnection live(socket.get_executor());
    beast::flat_buffer buffer(kReadBufferLimit);
    for (;;) {
        RequestHeadReader head;
        if (auto ec = co_await read_request_head(socket, buffer, head)) co_return;
        switch (head.state()) {
            case RequestHeadReader::State::Serve:
                if (state->stopped->load()) co_return;  // unanswered: the window retries on a new connection
                break;
            case RequestHeadReader::State::Refuse:
                co_await refuse(socket, head.refusal());
                co_return;
            case RequestHeadReader::State::Pending:
            case RequestHeadReader::State::Close:
                co_return;
        }
        if (!co_await request_service(socket, buffer, head.parser(), state)) co_return;
    }
}

}  // namespace vyr::relay::detail
