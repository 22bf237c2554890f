#include "vyr/test/http_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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

void HttpConnection::set_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<Response> HttpConnection::read_response(std::chrono::milliseconds timeout, bool head_request) {
    set_timeout(timeout);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
}

std::string HttpConnection::read_until_close(std::chrono::milliseconds timeout) {
    set_timeout(timeout);
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[8192];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    set_timeout(timeout);
    char chunk[1];
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(chunk), ec);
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
