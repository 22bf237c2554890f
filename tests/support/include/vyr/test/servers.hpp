#pragma once
// Servers that tests start on loopback with a port of 0: a TLS server with swappable certificates and a few
// misbehaving peers. Each runs its own event loop on its own threads and stops when destroyed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyr/test/certificates.hpp"

namespace vyr::test {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// Accepts TCP connections and runs `handler` on each, one coroutine per connection.
class TcpServer {
public:
    using Handler = std::function<boost::asio::awaitable<void>(TcpSocket)>;

    // Listens on `address` at `port` (0: a port the system picks); throws when it cannot bind.
    explicit TcpServer(Handler handler, const std::string& address = "127.0.0.1", int threads = 1,
                       std::uint16_t port = 0);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::awaitable<void> accept_loop();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// What the last client hello offered, in its order.
struct ClientHello {
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> signature_schemes;
    std::vector<std::uint16_t> versions;
    std::optional<std::string> server_name;
    bool alpn = false;
    bool session_ticket = false;
};

struct TlsServerOptions {
    Certificate certificate;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a port the system picks
    // When set, the server speaks only TLS 1.2 with these OpenSSL cipher names.
    std::optional<std::string> tls12_only_ciphers;
    int threads = 1;
};

// A TLS server; after each handshake `serve` runs on the stream (the default reads until the peer closes).
class TlsServer {
public:
    using Serve = std::function<boost::asio::awaitable<void>(TlsStream&)>;

    explicit TlsServer(TlsServerOptions options, Serve serve = {});
    ~TlsServer();

    std::uint16_t port() const { return tcp_->port(); }
    // Later handshakes present `certificate`; connections already made keep theirs.
    void set_certificate(const Certificate& certificate);
    std::optional<ClientHello> last_client_hello() const;
    int handshakes() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<TcpServer> tcp_;
};

// Reads a request's head, through its blank line, for servers that answer by target; none when the connection
// ends first. Bytes read behind the head are dropped.
boost::asio::awaitable<std::optional<std::string>> read_request_head(TlsStream& stream);
// The target in a request head's first line.
std::string request_target(std::string_view head);

// Accepts TCP and never sends a byte.
std::unique_ptr<TcpServer> silent_server();
// Answers whatever arrives first (a client hello) with a line of plain text, then closes.
std::unique_ptr<TcpServer> plain_text_server();

// A loopback listener whose accept queue is full: new connection attempts hang.
class StalledPort {
public:
    StalledPort();
    ~StalledPort();
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// A loopback port that is bound and not listening: connection attempts are refused.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TLS server from another implementation (gnutls-serv) on loopback, for one protocol version.
class GnutlsServer {
public:
    enum class Version { Tls12, Tls13 };
    GnutlsServer(const Certificate& certificate, Version version, const std::filesystem::path& workdir);
    ~GnutlsServer();
    std::uint16_t port() const { return port_; }

private:
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// A free loopback port at the time of the call.
std::uint16_t free_loopback_port();

}  // namespace vyr::test
