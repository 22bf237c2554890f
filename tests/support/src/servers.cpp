/*
 * Provides test servers on an io_context that a set of threads runs: TcpServer accepts and spawns
 * a handler coroutine per socket, and TlsServer adds a TLS handshake with a replaceable SSL
 * context, a ClientHello recorder and an optional Serve coroutine. The other fixtures cover
 * failure cases: servers that never answer or answer with plain HTTP, a port whose accept queue is
 * full, a bound port that refuses connections, a free-port probe, and an external gnutls-serv
 * process pinned to one TLS version. read_request_head and request_target help Serve coroutines
 * read a request.
 */
#include "vyr/test/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace vyr::test {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

// Reads big-endian pairs, e.g. bytes 13 01 13 02 give 0x1301 and 0x1302; an odd trailing byte is
// ignored.
std::vector<std::uint16_t> read_u16_list(const unsigned char* p, std::size_t length) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i + 1 < length; i += 2) out.push_back(static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]));
    return out;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// After a bind to port 0, this reads back the port the kernel picked.
std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// The socket is bound to a kernel-chosen loopback port but not listening, so connections to it are
// refused while it stays open.
int bound_loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    return fd;
}

}  // namespace

// Port 0 picks a free port, read back into port_; all threads run the same context, so handlers
// can run concurrently.
TcpServer::TcpServer(Handler handler, const std::string& address, int threads, std::uint16_t port)
    : acceptor_(context_, tcp::endpoint(asio::ip::make_address(address), port)), handler_(std::move(handler)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(context_, accept_loop(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

// Stopping the context makes every run() return, so the joins finish even while handlers are still
// suspended.
TcpServer::~TcpServer() {
    context_.stop();
    for (auto& t : threads_) t.join();
}

asio::awaitable<void> TcpServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTry);
        if (ec) {
            // Accept errors are skipped while the acceptor is open; once it is closed the loop
            // ends.
            if (!acceptor_.is_open()) co_return;
            continue;
        }
        // Answers go out at once, as from a server that does not wait to fill packets.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(context_, handler_(std::move(socket)), asio::detached);
    }
}

// State shared with the session coroutines through shared_ptr; the SSL context is also a
// shared_ptr, so set_certificate can replace it while running sessions keep the old one.
struct TlsServer::Shared {
    TlsServerOptions options;
    Serve serve;
    mutable std::mutex mutex;
    std::shared_ptr<asio::ssl::context> context;  // guarded by mutex
    std::optional<ClientHello> last_hello;        // guarded by mutex
    std::atomic<int> handshakes{0};

    std::shared_ptr<asio::ssl::context> make_context(const Certificate& certificate) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        ctx->use_certificate_chain(asio::buffer(certificate.cert_pem));
        ctx->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
        SSL_CTX* native = ctx->native_handle();
        // The option pins both the minimum and maximum version to TLS 1.2 and limits the ciphers
        // to the given list.
        if (options.tls12_only_ciphers) {
            SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(native, options.tls12_only_ciphers->c_str());
        }
        SSL_CTX_set_client_hello_cb(native, &Shared::on_client_hello, this);
        return ctx;
    }

    // Runs as each handshake reads a ClientHello and only records it; it always returns success,
    // so the handshake goes on unchanged.
    static int on_client_hello(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<Shared*>(arg);
        ClientHello hello;
        const unsigned char* p = nullptr;
        std::size_t length = SSL_client_hello_get0_ciphers(ssl, &p);
        hello.cipher_suites = read_u16_list(p, length);
        // These extension bodies start with a list length, two bytes for groups and signature
        // algorithms and one for versions, which is skipped before reading the entries.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &p, &length) == 1 && length >= 2)
            hello.groups = read_u16_list(p + 2, length - 2);
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &length) == 1 && length >= 2)
            hello.signature_schemes = read_u16_list(p + 2, length - 2);
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &length) == 1 && length >= 1)
            hello.versions = read_u16_list(p + 1, length - 1);
        // server_name: list length (2), type (1), name length (2), name.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &length) == 1 && length >= 5)
            hello.server_name = std::string(reinterpret_cast<const char*>(p + 5), length - 5);
        // Only the presence of ALPN and a session ticket is recorded, not their contents.
        hello.alpn = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                               &length) == 1;
        hello.session_ticket = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &p, &length) == 1;
        std::lock_guard lock(self->mutex);
        // Each handshake overwrites this, so it holds the latest ClientHello from any connection.
        self->last_hello = std::move(hello);
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    asio::awaitable<void> session(TcpSocket socket) {
        std::shared_ptr<asio::ssl::context> ctx;
        {
            std::lock_guard lock(mutex);
            ctx = context;
        }
        TlsStream stream(std::move(socket), *ctx);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTry);
        if (ec) co_return;
        // Counts only handshakes that completed.
        ++handshakes;
        if (serve) {
            co_await serve(stream);
            co_return;
        }
        // Without serve, incoming data is read and discarded until the connection fails or ends.
        char buffer[4096];
        for (;;) {
            auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTry);
            if (read_ec) co_return;
        }
    }
};

TlsServer::TlsServer(TlsServerOptions options, Serve serve) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
    shared_->serve = std::move(serve);
    // The context exists before tcp_ starts accepting, so the first connection already has one.
    shared_->context = shared_->make_context(shared_->options.certificate);
    tcp_ = std::make_unique<TcpServer>(
        [shared = shared_](TcpSocket socket) { return shared->session(std::move(socket)); },
        shared_->options.address, shared_->options.threads, shared_->options.port);
}

// Stops and joins the server threads first, so no session runs while the rest is destroyed.
TlsServer::~TlsServer() { tcp_.reset(); }

void TlsServer::set_certificate(const Certificate& certificate) {
    auto ctx = shared_->make_context(certificate);
    std::lock_guard lock(shared_->mutex);
    shared_->context = std::move(ctx);
}

int TlsServer::handshakes() const { return shared_->handshakes.load(); }

std::optional<ClientHello> TlsServer::last_client_hello() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->last_hello;
}

// Reads and discards everything without ever writing, so a peer waiting for an answer waits until
// its own timeout.
std::unique_ptr<TcpServer> silent_server() {
    return std::make_unique<TcpServer>([](TcpSocket socket) -> asio::awaitable<void> {
        char buffer[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTry);
            if (ec) co_return;
        }
    });
}

// Answers the first bytes it receives, whatever they are, with a 400 and then half-closes.
std::unique_ptr<TcpServer> plain_text_server() {
    return std::make_unique<TcpServer>([](TcpSocket socket) -> asio::awaitable<void> {
        char buffer[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTry);
        if (ec) co_return;
        static constexpr std::string_view kReply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kReply), kTry);
        socket.shutdown(tcp::socket::shutdown_send, ec);
    });
}

// The listener never accepts, so the filler connections stay in its queue.
StalledPort::StalledPort() {
    listener_ = bound_loopback_socket();
    // A backlog of 0 leaves room for one pending connection; once it is taken, the kernel drops further
    // SYNs and the connecting side keeps retrying.
    ::listen(listener_, 0);
    port_ = bound_port(listener_);
    auto addr = loopback(port_);
    // Non-blocking connects return at once while their handshakes complete in the background.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    // The queue is full once a connection waits in it (a listener's TCP_INFO counts them in tcpi_unacked); on a
    // busy machine the loopback handshakes may take a while, and until then an attempt would connect. Without
    // SYN cookies no handshake completes at all and every attempt already hangs.
    for (int waited = 0; waited < 3'000; waited += 10) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The fillers are closed before the listener.
StalledPort::~StalledPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
}

RefusedPort::RefusedPort() : fd_(bound_loopback_socket()), port_(bound_port(fd_)) {}
RefusedPort::~RefusedPort() { ::close(fd_); }

// Returns a port that was free when probed; the probe socket is closed before returning.
std::uint16_t free_loopback_port() {
    const int fd = bound_loopback_socket();
    const std::uint16_t port = bound_port(fd);
    ::close(fd);
    return port;
}

GnutlsServer::GnutlsServer(const Certificate& certificate, Version version, const std::filesystem::path& workdir) {
    auto [cert_path, key_path] = certificate.write_files(workdir);
    port_ = free_loopback_port();
    // The priority string disables every version and enables only TLS 1.2 or only TLS 1.3.
    const std::string priority =
        version == Version::Tls12 ? "NORMAL:-VERS-ALL:+VERS-TLS1.2" : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    std::vector<std::string> args = {"gnutls-serv", "--quiet", "--port", std::to_string(port_), "--x509certfile",
                                     cert_path.string(), "--x509keyfile", key_path.string(), "--priority", priority};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH for gnutls-serv, and its output goes to /dev/null.
    const int rc = posix_spawnp(&pid_, "gnutls-serv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start gnutls-serv");

    // Ready once it accepts a connection.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(port_);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("gnutls-serv did not start listening");
}

GnutlsServer::~GnutlsServer() {
    // Sends SIGTERM and waits for the process, so it is reaped before the destructor returns.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Reads until a blank line ends the head; the result can include bytes that follow it, and an
// error before then gives nullopt.
asio::awaitable<std::optional<std::string>> read_request_head(TlsStream& stream) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTry);
        if (ec) co_return std::nullopt;
        head.append(buffer, n);
    }
    co_return head;
}

// Returns the text between the first and second spaces, e.g. "/a?b" from "GET /a?b HTTP/1.1".
std::string request_target(std::string_view head) {
    const auto start = head.find(' ') + 1;
    return std::string(head.substr(start, head.find(' ', start) - start));
}

}  // namespace vyr::test
