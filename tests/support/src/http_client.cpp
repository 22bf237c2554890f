#include "vyr/test/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

namespace vyr::test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

HttpConnection::HttpConnection(std::uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void HttpConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

void HttpConnection::send_request(std::string_view method, std::string_view target, std::string_view host,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::optional<std::string_view> body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + std::string(host) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n";
    if (body) text += *body;
    send(text);
}

namespace {

using Outcome = std::pair<boost::system::error_code, std::size_t>;

// Runs one asynchronous read on the connection's own context and cancels it when `timeout` passes first.
// (A receive timeout on the socket would not do: a blocking read that times out goes back to waiting.)
template <class Start>
Outcome run_for(asio::io_context& context, tcp::socket& socket, std::chrono::milliseconds timeout, Start start) {
    std::optional<Outcome> outcome;
    start([&](boost::system::error_code ec, std::size_t n) { outcome.emplace(ec, n); });
    context.restart();
    context.run_for(timeout);
    if (!outcome) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        context.restart();
        context.run();
    }
    return *outcome;
}

}  // namespace

std::optional<Response> HttpConnection::read_response(std::chrono::milliseconds timeout, bool head_request) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    auto [ec, n] = run_for(context_, socket_, timeout,
                           [&](auto handler) { http::async_read(socket_, buffer_, parser, std::move(handler)); });
    if (ec) return std::nullopt;
    return parser.release();
}

std::optional<StreamedResponse> HttpConnection::read_response_streamed(
    const std::function<void(std::string_view)>& on_chunk, std::chrono::milliseconds timeout) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = run_for(context_, socket_, timeout,
                           [&](auto handler) { http::async_read_header(socket_, buffer_, parser, std::move(handler)); });
    if (ec) return std::nullopt;
    StreamedResponse out;
    out.head = parser.get().base();
    auto chunk = std::make_unique<char[]>(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.get();
        parser.get().body().size = 64 * 1024;
        std::tie(ec, n) = run_for(context_, socket_, timeout,
                                  [&](auto handler) { http::async_read(socket_, buffer_, parser, std::move(handler)); });
        const std::size_t got = 64 * 1024 - parser.get().body().size;
        out.body_size += got;
        if (got) on_chunk(std::string_view(chunk.get(), got));
        if (ec && ec != http::error::need_buffer) return out;
    }
    out.complete = true;
    return out;
}

std::string HttpConnection::read_exactly(std::size_t count, std::chrono::milliseconds timeout) {
    std::string out(static_cast<const char*>(buffer_.data().data()), std::min(count, buffer_.size()));
    buffer_.consume(out.size());
    char chunk[8192];
    while (out.size() < count) {
        auto [ec, n] = run_for(context_, socket_, timeout, [&](auto handler) {
            socket_.async_read_some(asio::buffer(chunk, std::min(sizeof chunk, count - out.size())), std::move(handler));
        });
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

std::string HttpConnection::read_until_close(std::chrono::milliseconds timeout) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[8192];
    for (;;) {
        auto [ec, n] = run_for(context_, socket_, timeout,
                               [&](auto handler) { socket_.async_read_some(asio::buffer(chunk), std::move(handler)); });
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    char chunk[1];
    auto [ec, n] = run_for(context_, socket_, timeout,
                           [&](auto handler) { socket_.async_read_some(asio::buffer(chunk), std::move(handler)); });
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void HttpConnection::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

std::optional<Response> http_get(std::uint16_t port, std::string_view target, std::string_view host,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpConnection connection(port);
    connection.send_request("GET", target, host, headers);
    return connection.read_response();
}

}  // namespace vyr::test
