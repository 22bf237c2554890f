#pragma once
// What the relay's tasks share about one window request and its bastion connection. Every coroutine that
// touches these runs on the window connection's strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "body.hpp"
#include "vyr/relay/answers.hpp"
#include "vyr/relay/connect.hpp"
#include "vyr/relay/framing.hpp"
#include "vyr/relay/relay.hpp"

namespace vyr::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The window's side of one request: its connection, what has been read from it, and the parsed head with
// the body still to come.
struct WindowRequest {
    tcp::socket& socket;
    beast::flat_buffer& buffer;
    RequestParser& parser;
};

// One forwarded request's bastion connection: written by drive_upstream, read by the request handler and
// the connection that streams the answer, and handed to the tunnel after an agreed upgrade.
struct Upstream {
    explicit Upstream(std::unique_ptr<BastionStream> stream)
        : tls(std::move(stream)), writer_finished(tls->stream().get_executor()) {
        writer_finished.expires_at(asio::steady_timer::time_point::max());
    }

    void close() {
        tls->stream().close();
    }

    std::unique_ptr<BastionStream> tls;
    beast::flat_buffer buffer{kReadBufferLimit};  // bastion bytes read and not yet used
    std::optional<ResponseParser> parser;  // the answer being read
    bool writer_done = false;              // drive_upstream has ended
    asio::steady_timer writer_finished;    // cancelled when drive_upstream ends
};

// What handle_request yields: an answer of the relay's own, or the bastion's rewritten answer head whose
// body streams from `upstream`. `upstream` is set whenever drive_upstream was started.
struct Answer {
    std::variant<LocalResponse, http::response_header<>> response;
    std::shared_ptr<Upstream> upstream;
    bool tunnel = false;
    Framing framing;  // how the bastion's answer body arrives
};

asio::awaitable<Answer> handle_request(WindowRequest request, std::shared_ptr<const RelayState> state);

// Writes the request head and streams the window's body to the bastion.
asio::awaitable<void> drive_upstream(http::request_header<> head, WindowRequest window,
                                     std::shared_ptr<Upstream> upstream);

// Copies bytes both ways between the window's connection and the bastion's until both ends are done.
asio::awaitable<void> tunnel_upgrade(tcp::socket window, beast::flat_buffer window_bytes,
                                     std::shared_ptr<Upstream> upstream);

// Serves one accepted window connection until it closes or is upgraded.
asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const RelayState> state);

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

}  // namespace vyr::relay::detail
