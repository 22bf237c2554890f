// The client's TLS stream against an OpenSSL server driven by the test, one step at a time: when the client's
// handshake bytes leave, and with what.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyr/relay/tls_config.hpp"
#include "vyr/relay/tls_stream.hpp"
#include "vyr/test/certificates.hpp"

namespace vyr::relay {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What an operation of the client's stream ended with, once it has.
struct Outcome {
    std::optional<error_code> ec;
    std::size_t n = 0;
    bool done() const { return ec.has_value(); }
    auto handler() {
        return [this](error_code e, std::size_t count) {
            ec = e;
            n = count;
        };
    }
};

// The relay's client stream on one end of a socket pair, with the relay's own TLS configuration, and a TLS
// server on memory BIOs at the other end, driven from the test's thread. The pair is SOCK_SEQPACKET: each
// send(2) or sendmsg(2) of the client arrives as one message, so the server side sees how the client's bytes
// were grouped into system calls.
class Pair {
public:
    explicit Pair(int server_max_version) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0)
            throw std::runtime_error("socketpair");
        const auto cert = test::Certificate::generate();
        config_ = tls_client_config(cert.fingerprint);
        TlsStream::Socket socket(io_);
        socket.assign(asio::ip::tcp::v4(), fds_[0]);
        client_ = std::make_unique<TlsStream>(std::move(socket), new_ssl(config_).release());

        server_config_.use_certificate_chain(asio::buffer(cert.cert_pem));
        server_config_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
        SSL_CTX_set_max_proto_version(server_config_.native_handle(), server_max_version);
        server_ = SSL_new(server_config_.native_handle());
        from_client_ = BIO_new(BIO_s_mem());
        to_client_ = BIO_new(BIO_s_mem());
        SSL_set_bio(server_, from_client_, to_client_);
        SSL_set_accept_state(server_);
    }
    ~Pair() {
        client_.reset();
        SSL_free(server_);
        ::close(fds_[1]);
    }

    TlsStream& client() { return *client_; }

    // Runs what is ready on the client's side, without the server answering.
    std::size_t poll_client() {
        io_.restart();
        return io_.poll();
    }

    // Every message the client sent since the last call, in order; `eof` is set once it ended its sending side.
    std::vector<std::string> take_sent() {
        std::vector<std::string> messages;
        for (;;) {
            std::string message(64 * 1024, '\0');
            const ssize_t n = ::recv(fds_[1], message.data(), message.size(), 0);
            if (n < 0) break;
            if (n == 0) {
                eof = true;
                break;
            }
            message.resize(static_cast<std::size_t>(n));
            messages.push_back(std::move(message));
        }
        return messages;
    }

    // Hands one message of the client's to the server, which carries its handshake on, reads what it can, and
    // sends back whatever it has to say.
    void serve(const std::string& message) {
        BIO_write(from_client_, message.data(), static_cast<int>(message.size()));
        if (!SSL_is_init_finished(server_)) {
            if (SSL_do_handshake(server_) == 1 && greeting) SSL_write(server_, greeting->data(), greeting->size());
        }
        if (SSL_is_init_finished(server_)) {
            char buffer[4096];
            std::size_t n = 0;
            while (SSL_read_ex(server_, buffer, sizeof buffer, &n) == 1) received.append(buffer, n);
            if (SSL_get_error(server_, 0) == SSL_ERROR_ZERO_RETURN) close_notify = true;
        }
        std::string out(BIO_ctrl_pending(to_client_), '\0');
        if (out.empty()) return;
        BIO_read(to_client_, out.data(), static_cast<int>(out.size()));
        ASSERT_EQ(::send(fds_[1], out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    }

    // Runs both sides until `done` holds, or until neither moves: a client waiting for bytes that the server
    // waits for too stops this at once, where a real connection would hang until its time limit.
    bool run_until(const std::function<bool()>& done) {
        for (;;) {
            const std::size_t handlers = poll_client();
            const auto messages = take_sent();
            for (const auto& m : messages) serve(m);
            if (done()) return true;
            if (handlers == 0 && messages.empty()) return false;
        }
    }

    // Completes the client's handshake with the server answering.
    bool handshake() {
        Outcome shook;
        client_->async_handshake(shook.handler());
        return run_until([&] { return shook.done(); }) && !*shook.ec;
    }

    bool server_finished() const { return SSL_is_init_finished(server_); }

    // Fills the client's socket with messages the server never reads, until a send would wait; gives their count.
    int fill_client_socket() {
        const std::string junk(4096, 'x');
        int count = 0;
        while (::send(fds_[0], junk.data(), junk.size(), MSG_NOSIGNAL) > 0) ++count;
        return count;
    }
    void drop_messages(int count) {
        char buffer[4096];
        for (int i = 0; i < count; ++i) ASSERT_EQ(::recv(fds_[1], buffer, sizeof buffer, 0), 4096);
    }

    std::optional<std::string> greeting;  // what the server says first once its handshake is through
    std::string received;                 // the application data the server has read
    bool close_notify = false;
    bool eof = false;

private:
    asio::io_context io_;
    int fds_[2] = {-1, -1};
    TlsClientConfig config_;
    std::unique_ptr<TlsStream> client_;
    asio::ssl::context server_config_{asio::ssl::context::tls_server};
    SSL* server_ = nullptr;
    BIO* from_client_ = nullptr;
    BIO* to_client_ = nullptr;
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: bastion\r\n\r\n";

// With TLS 1.3 nothing answers the client's Finished: it waits for the request and leaves in the same send.
// With TLS 1.2 (a full handshake) the server answers the client's Finished with its own, so it must leave
// before the client waits: held back, both sides would wait for each other.
TEST(LastFlight, TravelsWithTheFirstRequestWhenNothingAnswersIt) {
    const struct {
        const char* what;
        int version;
        bool held;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, true},
        {"TLS 1.2", TLS1_2_VERSION, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair(c.version);
        ASSERT_TRUE(pair.handshake()) << "the handshake stalled";
        EXPECT_EQ(SSL_version(pair.client().native_handle()), c.version);
        EXPECT_EQ(pair.server_finished(), !c.held);

        Outcome wrote;
        pair.client().async_write_some(asio::buffer(kRequest), wrote.handler());
        while (!wrote.done() && pair.poll_client() > 0) {
        }
        ASSERT_TRUE(wrote.done());
        EXPECT_FALSE(*wrote.ec);
        EXPECT_EQ(wrote.n, kRequest.size());
        const auto sent = pair.take_sent();
        ASSERT_EQ(sent.size(), 1u) << "the handshake's end and the request in one send";
        pair.serve(sent[0]);
        EXPECT_TRUE(pair.server_finished());
        EXPECT_EQ(pair.received, kRequest);
    }
}

// A server that speaks first once its handshake is through: the client's read must send the held flight
// before it waits, or both sides wait for each other.
TEST(LastFlight, LeavesBeforeTheClientWaitsToRead) {
    Pair pair(TLS1_3_VERSION);
    pair.greeting = "220 prêt\r\n";
    ASSERT_TRUE(pair.handshake());
    char buffer[64];
    Outcome read;
    pair.client().async_read_some(asio::buffer(buffer), read.handler());
    ASSERT_TRUE(pair.run_until([&] { return read.done(); })) << "the client waits for an answer to bytes it holds";
    EXPECT_FALSE(*read.ec);
    EXPECT_EQ(std::string(buffer, read.n), *pair.greeting);
}

// A connection closed right after its handshake: the held flight, then the TLS close, then the TCP end.
TEST(LastFlight, LeavesWithTheCloseOfAConnectionThatSentNothing) {
    Pair pair(TLS1_3_VERSION);
    ASSERT_TRUE(pair.handshake());
    Outcome closed;
    pair.client().async_shutdown_send(closed.handler());
    ASSERT_TRUE(pair.run_until([&] { return closed.done() && pair.eof; }));
    EXPECT_FALSE(*closed.ec);
    EXPECT_TRUE(pair.server_finished());
    EXPECT_TRUE(pair.close_notify);
}

// A socket without room when the request comes: the write waits like any other, then the held flight and the
// request leave whole and in order.
TEST(LastFlight, WaitsForRoomAndLosesNothing) {
    Pair pair(TLS1_3_VERSION);
    ASSERT_TRUE(pair.handshake());
    const int junk = pair.fill_client_socket();
    ASSERT_GT(junk, 0);

    Outcome wrote;
    pair.client().async_write_some(asio::buffer(kRequest), wrote.handler());
    pair.poll_client();
    EXPECT_FALSE(wrote.done()) << "no room: the write waits";

    pair.drop_messages(junk);
    ASSERT_TRUE(pair.run_until([&] { return wrote.done() && !pair.received.empty(); }));
    EXPECT_FALSE(*wrote.ec);
    EXPECT_TRUE(pair.server_finished());
    EXPECT_EQ(pair.received, kRequest);
}

}  // namespace
}  // namespace vyr::relay
