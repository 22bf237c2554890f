#include "vyr/test/http_client.hpp"

#include <poll.h>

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

// Unlike send, a write error such as a closed peer is returned as false instead of thrown.
bool HttpConnection::try_send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
}

// Host is left out when empty, Content-Length is added only when a body is given (an empty one
// gives "Content-Length: 0"), and the caller's headers are sent as they are.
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

// Answer heads as large as a peer may send: the relay passes on heads up to its own limit of 417,792 bytes,
// with a few fields of its own added.
constexpr std::uint32_t kHeadLimit = 1 << 20;

// The connection's socket as a blocking read stream whose reads give up with `timed_out` once `deadline`
// has passed. (A receive timeout on the socket would not do: a blocking read that times out goes back to
// waiting.)
class TimedReader {
public:
    // The deadline is fixed at construction and shared by every read_some on this reader, e.g.
    // with a 1000 ms timeout, a first read finishing after 700 ms leaves 300 ms for the rest.
    TimedReader(tcp::socket& socket, std::chrono::milliseconds timeout)
        : socket_(socket), deadline_(std::chrono::steady_clock::now() + timeout) {}

    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return socket_.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        pollfd ready{socket_.native_handle(), POLLIN, 0};
        // The wait is the time left, clamped at zero once the deadline has passed; a poll timeout
        // or error reports timed_out, while a closed peer still shows as readable so read_some
        // reports eof.
        if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
            ec = asio::error::timed_out;
            return 0;
        }
        return socket_.read_some(buffers, ec);
    }

    // A throwing variant for callers without an error_code.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    tcp::socket& socket_;
    std::chrono::steady_clock::time_point deadline_;
};

// Takes up to `count` bytes already buffered behind a response head.
std::string take_buffered(boost::beast::flat_buffer& buffer, std::size_t count) {
    // Copies at most count bytes from the front of buffer and removes them from it.
    std::string out(static_cast<const char*>(buffer.data().data()), std::min(count, buffer.size()));
    buffer.consume(out.size());
    return out;
}

}  // namespace

std::optional<Response> HttpConnection::read_response(std::chrono::milliseconds timeout, bool head_request) {
    TimedReader reader(socket_, timeout);
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    // For a HEAD request the parser skips the body that Content-Length would otherwise announce.
    parser.skip(head_request);
    boost::system::error_code ec;
    http::read(reader, buffer_, parser, ec);
    // Any failure, a timeout included, gives nullopt.
    if (ec) return std::nullopt;
    return parser.release();
}

// The head gets its own deadline, and each body read then gets a fresh one, so timeout bounds each
// wait and not the whole response.
std::optional<StreamedResponse> HttpConnection::read_response_streamed(
    const std::function<void(std::string_view)>& on_chunk, std::chrono::milliseconds timeout) {
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    TimedReader head_reader(socket_, timeout);
    http::read_header(head_reader, buffer_, parser, ec);
    if (ec) return std::nullopt;
    StreamedResponse out;
    out.head = parser.get().base();
    auto chunk = std::make_unique<char[]>(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.get();
        parser.get().body().size = 64 * 1024;
        TimedReader reader(socket_, timeout);
        http::read(reader, buffer_, parser, ec);
        // Bytes are counted and handed to on_chunk before the error is checked, so data that
        // arrived with a failing read still reaches the caller.
        const std::size_t got = 64 * 1024 - parser.get().body().size;
        out.body_size += got;
        if (got) on_chunk(std::string_view(chunk.get(), got));
        // need_buffer only means the 64 KiB chunk is full; any other error returns the response
        // with complete still false.
        if (ec && ec != http::error::need_buffer) return out;
    }
    out.complete = true;
    return out;
}

// Already buffered bytes are taken first; a timeout or end of stream returns fewer than count
// bytes.
std::string HttpConnection::read_exactly(std::size_t count, std::chrono::milliseconds timeout) {
    TimedReader reader(socket_, timeout);
    std::string out = take_buffered(buffer_, count);
    char chunk[8192];
    while (out.size() < count) {
        boost::system::error_code ec;
        const std::size_t n = reader.read_some(asio::buffer(chunk, std::min(sizeof chunk, count - out.size())), ec);
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

// Reads until any error, so end of stream, reset and timeout all end it, and a timeout returns
// what arrived so far.
std::string HttpConnection::read_until_close(std::chrono::milliseconds timeout) {
    TimedReader reader(socket_, timeout);
    std::string out = take_buffered(buffer_, buffer_.size());
    char chunk[8192];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = reader.read_some(asio::buffer(chunk), ec);
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

// True only for end of stream or a reset within timeout; if data arrives instead, one byte of it
// is consumed and the result is false.
bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    TimedReader reader(socket_, timeout);
    char chunk[1];
    boost::system::error_code ec;
    reader.read_some(asio::buffer(chunk), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Half-closes: the peer sees end of stream while this side can still read.
void HttpConnection::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

// The connection closes when the function returns.
std::optional<Response> http_get(std::uint16_t port, std::string_view target, std::string_view host,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpConnection connection(port);
    connection.send_request("GET", target, host, headers);
    return connection.read_response();
}

}  // namespace vyr::test
