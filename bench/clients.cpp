/*
 * Runs the benchmark's own client loads with Boost.Asio and Beast. `websocket_echo` drives a
 * private io_context until one coroutine ends. That coroutine is a TLS or plain connection to
 * loopback with Nagle turned off. Both kinds go through `run_echo`, which configures the stream,
 * makes the /ws handshake, times `exchange` and closes. In `exchange`, a sender and a checking
 * receiver run at once on the same stream. `IdleConnections` keeps blocking sockets on its own
 * io_context: it connects them in its constructor, `one_request_each` sends them sequential GETs,
 * and the destructor closes them with errors ignored.
 */
#include "clients.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vyr::bench {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

std::string authority(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Each message carries its number in its first eight bytes, then the same random bytes: an echo that comes
// back out of order, cut or changed is caught.
template <class Stream>
asio::awaitable<void> exchange(websocket::stream<Stream>& ws, std::size_t message, std::uint64_t count) {
    // The payload is filled once from a fixed-seed generator. Only its first eight bytes change
    // per message, so the receiver can compare the rest against this same buffer.
    std::vector<unsigned char> payload(message);
    std::mt19937_64 random(20240613);
    for (auto& byte : payload) byte = static_cast<unsigned char>(random());

    auto send = [&]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < count; ++i) {
            // The counter is stored in native byte order. The receiver reads it back in this
            // process with the same layout.
            std::memcpy(payload.data(), &i, sizeof i);
            // Each write completes before the next loop iteration overwrites the counter bytes, so
            // the single payload buffer is reused for every message.
            co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
        }
    };
    auto receive = [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (std::uint64_t i = 0; i < count; ++i) {
            co_await ws.async_read(buffer, asio::use_awaitable);
            const auto* got = static_cast<const unsigned char*>(buffer.data().data());
            std::uint64_t number = 0;
            // The counter is copied only when the size matches, so a short echo is never read past
            // its end. The size test on the next line then fails it.
            if (buffer.size() == message) std::memcpy(&number, got, sizeof number);
            if (buffer.size() != message || number != i ||
                std::memcmp(got + sizeof number, payload.data() + sizeof number, message - sizeof number) != 0)
                throw std::runtime_error("WebSocket echo " + std::to_string(i) + " differs from what was sent");
            // Empties the buffer so the next echo is read from its start.
            buffer.consume(buffer.size());
        }
    };
    // The && operator runs sender and receiver concurrently and waits for both. If either throws,
    // the other is cancelled and the exception propagates out of `exchange`.
    co_await (send() && receive());
}

template <class Stream>
asio::awaitable<EchoRun> run_echo(websocket::stream<Stream>& ws, std::uint16_t port, std::size_t message,
                                  std::uint64_t total) {
    ws.binary(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);  // the client's masking buffer; the default 4 KiB would slow the client
    // An echo longer than one message fails the read instead of growing the buffer.
    ws.read_message_max(message);
    co_await ws.async_handshake(authority(port), "/ws", asio::use_awaitable);
    // Any remainder is dropped. For example, total 1,000,000 with message 65,536 gives 15 messages
    // and reports 983,040 bytes.
    const std::uint64_t count = total / message;
    // The timed span excludes both the handshake and the close.
    const auto start = std::chrono::steady_clock::now();
    co_await exchange(ws, message, count);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return EchoRun{.bytes = count * message, .seconds = took.count()};
}

asio::awaitable<EchoRun> echo_over_tls(std::uint16_t port, std::size_t message, std::uint64_t total) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);  // our own test bastion on loopback
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(co_await asio::this_coro::executor, tls);
    co_await beast::get_lowest_layer(ws).async_connect({kLoopback, port}, asio::use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    // The TLS handshake sits between the TCP connect and the WebSocket handshake that `run_echo`
    // makes.
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return co_await run_echo(ws, port, message, total);
}

asio::awaitable<EchoRun> echo_plain(std::uint16_t port, std::size_t message, std::uint64_t total) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    co_await ws.next_layer().async_connect({kLoopback, port}, asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_return co_await run_echo(ws, port, message, total);
}

}  // namespace

EchoRun websocket_echo(std::uint16_t port, bool tls, std::size_t message, std::uint64_t total) {
    asio::io_context context;
    // Both coroutines take the same arguments; only the chosen one is spawned. With use_future, an
    // exception thrown in the coroutine is rethrown by `get`.
    auto result = asio::co_spawn(context, tls ? echo_over_tls(port, message, total) : echo_plain(port, message, total),
                                 asio::use_future);
    // Returns once the spawned coroutine has finished, since nothing else is queued on this
    // context.
    context.run();
    return result.get();
}

IdleConnections::IdleConnections(std::uint16_t port, std::size_t count) : port_(port) {
    // Reserving keeps the vector from reallocating while sockets are added. If a connect throws,
    // the vector's destructor closes the sockets already opened.
    sockets_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tcp::socket& socket = sockets_.emplace_back(context_);
        // A blocking connect that throws on failure, which ends the constructor.
        socket.connect({kLoopback, port});
    }
}

IdleConnections::~IdleConnections() {
    for (auto& socket : sockets_) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

void IdleConnections::one_request_each(const std::string& target) {
    // The Host header is the relay's own loopback authority.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority(port_) + "\r\n\r\n";
    // One connection at a time, so that what the relay holds afterwards is what idle connections keep, not
    // the high-water mark of a thousand requests at once.
    for (auto& socket : sockets_) {
        asio::write(socket, asio::buffer(request));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        // Each answer is read with a fresh buffer, one connection at a time.
        http::read(socket, buffer, response);
        if (response.result_int() != 200 || !response.keep_alive())
            throw std::runtime_error("an idle connection's request got " + std::to_string(response.result_int()));
    }
}

}  // namespace vyr::bench
