#pragma once
// A plain blocking HTTP/1.1 client for tests: what a window sends to the relay, byte for byte if need be.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vyr::test {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A response whose body was handed on chunk by chunk instead of being kept.
struct StreamedResponse {
    boost::beast::http::response_header<> head;
    std::uint64_t body_size = 0;
    bool complete = false;  // the body ended as its framing says
};

class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);

    // Sends raw bytes as they are.
    void send(std::string_view bytes);
    // The same, for a peer that may cut the connection off: false when it did.
    bool try_send(std::string_view bytes);
    // Sends a request head (method, target, headers) with an optional body and Content-Length.
    void send_request(std::string_view method, std::string_view target, std::string_view host,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::optional<std::string_view> body = std::nullopt);
    // Reads one whole response; none when the connection ends or `timeout` passes first.
    std::optional<Response> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          bool head_request = false);
    // Reads a response head, then passes each piece of the body to `on_chunk` as it arrives; none when the
    // head does not arrive. `timeout` applies to each read.
    std::optional<StreamedResponse> read_response_streamed(const std::function<void(std::string_view)>& on_chunk,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads `count` bytes (fewer when the peer closes or `timeout` passes), starting with those already
    // buffered behind a response head.
    std::string read_exactly(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads whatever arrives until the peer closes or `timeout` passes.
    std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer has closed (reads end of stream within `timeout`).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void shutdown_send();

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a new connection, for the common case.
std::optional<Response> http_get(std::uint16_t port, std::string_view target, std::string_view host,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace vyr::test
