#pragma once
// A TLS client stream that drives OpenSSL directly on a non-blocking TCP socket, waiting on the socket's
// readiness through Asio. OpenSSL reads from and writes to the kernel itself, so no byte is copied through
// an intermediate buffer pair, a read takes as much as the socket holds, and one direction can send its TLS
// close while the other goes on reading. It has the async_read_some/async_write_some face that Beast and the
// tunnel expect of a stream.
//
// One connection's operations run on one thread at a time (its executor): at most one read and one write
// may be pending at once, as on any Asio stream.

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>

namespace vyr::relay {

class TlsStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using error_code = boost::system::error_code;

    // Takes the connected socket, already non-blocking, and a new SSL object made from the connection's own
    // configuration.
    TlsStream(Socket socket, SSL* ssl);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

    // Closes the socket: pending operations end with operation_aborted.
    void close();

    // Whether a read would find bytes at once: OpenSSL holds decrypted bytes, or the socket has some queued.
    bool bytes_waiting();

    // Gives up the SSL object, to be freed by the caller; the stream must see no further operation.
    SSL* release_ssl();

    // What the stream's BIO knows of the socket: its descriptor, and whether bytes may have come since a
    // read last found none. A server sends nothing before the client hello, so the first read after it
    // waits for the socket without asking it first.
    //
    // During a handshake step the BIO keeps what OpenSSL writes in `held` instead of sending it. A flight
    // that waits for the server's answer leaves at the end of the step; the client's last flight, which
    // nothing answers, stays and goes out in one sendmsg(2) with the next bytes written (the request's first
    // record): one system call and one segment less per connection. Held bytes always leave before any
    // other, and before the stream waits to read.
    struct Wire {
        int fd = -1;
        bool may_have_bytes = false;
        bool holding = false;
        std::size_t held_size = 0;
        std::array<char, 512> held;  // a last flight is far smaller; what does not fit goes at once
    };

    template <class Token>
    auto async_handshake(Token&& token) {
        return start(token, [this] { return handshake_step(); });
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start(token, [this, buffers] {
            Step total{};
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::mutable_buffer b = *it;
                if (b.size() == 0) continue;
                const Step step = read_step(b.data(), b.size());
                if (!step.done()) return total.n ? total : step;
                total.n += step.n;
                if (step.ec) {
                    if (total.n == step.n && step.n == 0) return step;
                    pending_read_error_ = step.ec;  // given with the next read: these bytes come first
                    return total;
                }
                if (step.n < b.size()) break;
            }
            return total;
        });
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start(token, [this, buffers] {
            // Small pieces (a chunk's size line, a head) go out in one TLS record with what follows them.
            const auto begin = boost::asio::buffer_sequence_begin(buffers);
            const auto end = boost::asio::buffer_sequence_end(buffers);
            auto it = begin;
            while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
            if (it == end) return Step{};
            const boost::asio::const_buffer first = *it;
            if (first.size() >= kRecord || std::next(it) == end) return write_step(first.data(), first.size());
            std::size_t gathered = 0;
            auto& scratch = gather_buffer();
            for (; it != end && gathered < kRecord; ++it)
                gathered += boost::asio::buffer_copy(boost::asio::buffer(scratch.data() + gathered, kRecord - gathered),
                                                     boost::asio::const_buffer(*it));
            return write_step(scratch.data(), gathered);
        });
    }

    // Sends the TLS close, then ends the TCP sending side. Reading goes on until the peer closes.
    template <class Token>
    auto async_shutdown_send(Token&& token) {
        return start(token, [this] { return shutdown_step(); });
    }

    // The same at once, when the socket has room for it: the outcome, or nothing when it must wait for the
    // socket (async_shutdown_send then carries it on).
    std::optional<error_code> try_shutdown_send() {
        const Step step = shutdown_step();
        if (!step.done()) return std::nullopt;
        return step.ec;
    }

private:
    static constexpr std::size_t kRecord = 16 * 1024;

    // One attempt at an operation: finished (with its error and bytes), or waiting for the socket.
    struct Step {
        enum class Wait { none, read, write } wait = Wait::none;
        error_code ec;
        std::size_t n = 0;
        bool done() const { return wait == Wait::none; }
    };

    Step read_step(void* data, std::size_t size);
    Step write_step(const void* data, std::size_t size);
    Step handshake_step();
    Step shutdown_step();
    Step send_held();
    Step failure(int ret);
    static Step closed();
    std::array<char, kRecord>& gather_buffer();

    // Set on a thread while it delivers a result from inside the call that asked for it.
    static bool& completing_at_once();

    // Runs `attempt` now and after each readiness wait it asks for. A result ready at once (a write the
    // socket has room for, a read that OpenSSL had buffered) is delivered from inside the initiating call,
    // without a trip through the executor's queue: the stream's callers are coroutines, which resume in
    // place, and composed operations over them. Only one such delivery is under way on a thread at a time: a
    // result ready at once during another goes through the executor, so a run of them cannot deepen the
    // stack without bound.
    template <class Attempt>
    struct Operation {
        TlsStream& stream;
        Attempt attempt;
        bool waited = false;
        Step::Wait waited_for = Step::Wait::none;
        std::optional<Step> result;

        template <class Self>
        void operator()(Self& self, error_code wait_ec = {}) {
            if (result) return self.complete(result->ec, result->n);
            if (wait_ec) return self.complete(wait_ec, std::size_t{0});
            if (waited_for == Step::Wait::read) stream.wire_.may_have_bytes = true;
            Step step = attempt();
            if (step.wait != Step::Wait::none) {
                waited = true;
                waited_for = step.wait;
                return stream.socket_.async_wait(
                    step.wait == Step::Wait::read ? Socket::wait_read : Socket::wait_write, std::move(self));
            }
            if (waited) return self.complete(step.ec, step.n);
            if (bool& delivering = completing_at_once(); !delivering) {
                struct Delivery {
                    bool& flag;
                    explicit Delivery(bool& f) : flag(f) { flag = true; }
                    ~Delivery() { flag = false; }
                } delivery(delivering);
                return self.complete(step.ec, step.n);
            }
            result = step;
            boost::asio::post(stream.socket_.get_executor(), std::move(self));
        }
    };

    template <class Token, class Attempt>
    auto start(Token& token, Attempt attempt) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            Operation<Attempt>{*this, std::move(attempt)}, token, socket_);
    }

    Socket socket_;
    SSL* ssl_;
    Wire wire_;
    error_code pending_read_error_;
    std::unique_ptr<std::array<char, kRecord>> gather_;
};

}  // namespace vyr::relay
