#pragma once
// The benchmark's own clients: a WebSocket echo load, and many idle connections to the relay.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr::bench {

struct EchoRun {
    std::uint64_t bytes = 0;  // sent, and received back
    double seconds = 0;       // from the first message sent to the last echo read
};

// Opens a WebSocket to 127.0.0.1:`port` at /ws (over TLS when `tls`, certificate not checked), sends `total`
// bytes in binary messages of `message` bytes while it reads the echoes, and checks every echo. Throws on
// any failure or wrong echo.
EchoRun websocket_echo(std::uint16_t port, bool tls, std::size_t message, std::uint64_t total);

// Plain TCP connections to a relay, opened one after the other and held open until destroyed.
class IdleConnections {
public:
    IdleConnections(std::uint16_t port, std::size_t count);
    ~IdleConnections();

    // Sends one GET `target` on each connection in turn and reads its answer (which must be 200 and keep the
    // connection open); the connections then sit idle between requests, as a browser's do.
    void one_request_each(const std::string& target);

private:
    boost::asio::io_context context_;
    std::uint16_t port_;
    std::vector<boost::asio::ip::tcp::socket> sockets_;
};

}  // namespace vyr::bench
