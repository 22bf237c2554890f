// OpenSSL on the connection's own socket: a BIO of ours that sends without SIGPIPE, each call of OpenSSL
// carried as far as the socket allows, and the error mapping the relay's callers expect of a TLS stream.

#include "vyr/relay/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace vyr::relay {
namespace {

// A plain socket BIO writes with write(2), which raises SIGPIPE on a connection the peer has reset; a
// library must not end the program for that, nor change the process's signal handling.
TlsStream::Wire& wire_of(BIO* bio) { return *static_cast<TlsStream::Wire*>(BIO_get_data(bio)); }

bool must_wait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The held bytes, then `data`, in one sendmsg(2). What the socket takes of the held bytes leaves the buffer;
// the rest stays in front. Gives how many bytes of `data` went, or -1 with errno when none did: a socket
// that took only held bytes is full, so the caller waits for room as after any short write.
ssize_t send_held_then(TlsStream::Wire& wire, const char* data, std::size_t size) {
    iovec parts[2] = {{wire.held.data(), wire.held_size}, {const_cast<char*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size == 0 ? 1 : 2;
    const ssize_t n = ::sendmsg(wire.fd, &message, MSG_NOSIGNAL);
    if (n < 0) return -1;
    const auto sent = static_cast<std::size_t>(n);
    if (sent < wire.held_size) {
        std::memmove(wire.held.data(), wire.held.data() + sent, wire.held_size - sent);
        wire.held_size -= sent;
        errno = EAGAIN;
        return -1;
    }
    const std::size_t of_data = sent - wire.held_size;
    wire.held_size = 0;
    if (of_data == 0 && size != 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(of_data);
}

int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& wire = wire_of(bio);
    const auto length = static_cast<std::size_t>(size);
    if (wire.holding && length <= wire.held.size() - wire.held_size) {
        std::memcpy(wire.held.data() + wire.held_size, data, length);
        wire.held_size += length;
        return size;
    }
    const ssize_t n =
        wire.held_size != 0 ? send_held_then(wire, data, length) : ::send(wire.fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && must_wait(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// A read that the socket cannot have anything for is not asked of the kernel: it would only say so.
int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& wire = wire_of(bio);
    if (!wire.may_have_bytes) {
        BIO_set_retry_read(bio);
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = ::recv(wire.fd, data, static_cast<std::size_t>(size), 0);
    if (n < 0 && must_wait(errno)) {
        if (errno != EINTR) wire.may_have_bytes = false;
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socket_method() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vyr socket");
        if (!made || BIO_meth_set_write(made, bio_write) != 1 || BIO_meth_set_read(made, bio_read) != 1 ||
            BIO_meth_set_ctrl(made, bio_ctrl) != 1)
            throw std::bad_alloc();
        return made;  // lives as long as the process
    }();
    return method;
}

// OpenSSL keeps the reasons of a failure in a per-thread queue that must be empty before a call.
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TlsStream::TlsStream(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {
    BIO* bio = BIO_new(socket_method());
    if (!bio) throw std::bad_alloc();
    wire_.fd = socket_.native_handle();
    BIO_set_data(bio, &wire_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // A write may send fewer bytes than asked (as a socket does), and is retried from a buffer that may
    // have moved; reads take whole socket-fulls at a time.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, 4 * kRecord + 512);
    SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

SSL* TlsStream::release_ssl() { return std::exchange(ssl_, nullptr); }

bool& TlsStream::completing_at_once() {
    thread_local bool delivering = false;
    return delivering;
}

void TlsStream::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    wire_.held_size = 0;
}

bool TlsStream::bytes_waiting() {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    int queued = 0;
    return socket_.is_open() && ::ioctl(socket_.native_handle(), FIONREAD, &queued) == 0 && queued > 0;
}

std::array<char, TlsStream::kRecord>& TlsStream::gather_buffer() {
    if (!gather_) gather_ = std::make_unique_for_overwrite<std::array<char, kRecord>>();
    return *gather_;
}

// Once the socket is closed its descriptor number may already serve another connection: OpenSSL must not
// touch it again.
TlsStream::Step TlsStream::closed() { return Step{.ec = boost::asio::error::bad_descriptor}; }

TlsStream::Step TlsStream::failure(int ret) {
    const int kind = SSL_get_error(ssl_, ret);
    Step step;
    switch (kind) {
        case SSL_ERROR_WANT_READ:
            step.wait = Step::Wait::read;
            return step;
        case SSL_ERROR_WANT_WRITE:
            step.wait = Step::Wait::write;
            return step;
        case SSL_ERROR_ZERO_RETURN:
            step.ec = boost::asio::error::eof;
            return step;
        case SSL_ERROR_SYSCALL:
            step.ec = errno ? error_code(errno, boost::system::system_category())
                            : error_code(boost::asio::ssl::error::stream_truncated);
            ERR_clear_error();
            return step;
        default: {
            // The first reason queued is the one that says why (the pin check's own comes before OpenSSL's
            // generic verification failure).
            const unsigned long reason = ERR_get_error();
            ERR_clear_error();
            if (ERR_GET_LIB(reason) == ERR_LIB_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                step.ec = boost::asio::ssl::error::stream_truncated;
            else if (reason != 0)
                step.ec = error_code(static_cast<int>(reason), boost::asio::error::get_ssl_category());
            else
                step.ec = boost::asio::error::connection_aborted;
            return step;
        }
    }
}

// The held bytes alone, when nothing is to go with them: finished, or waiting for room.
TlsStream::Step TlsStream::send_held() {
    if (wire_.held_size == 0) return Step{};
    errno = 0;
    if (send_held_then(wire_, nullptr, 0) == 0) return Step{};
    if (must_wait(errno)) return Step{.wait = Step::Wait::write};
    return Step{.ec = error_code(errno, boost::system::system_category())};
}

TlsStream::Step TlsStream::read_step(void* data, std::size_t size) {
    if (!socket_.is_open()) return closed();
    if (pending_read_error_) return Step{.ec = pending_read_error_};
    // The server answers nothing before it has the client's last flight.
    if (const Step sent = send_held(); !sent.done() || sent.ec) return sent;
    auto* at = static_cast<unsigned char*>(data);
    std::size_t total = 0;
    // Record after record, as long as the socket (or OpenSSL's read-ahead) has them.
    while (total < size) {
        clear_errors();
        errno = 0;
        std::size_t n = 0;
        const int ret = SSL_read_ex(ssl_, at + total, size - total, &n);
        if (ret == 1) {
            total += n;
            // Another record is already in OpenSSL's read-ahead; otherwise the next read asks the socket.
            if (!SSL_has_pending(ssl_)) break;
            continue;
        }
        Step step = failure(ret);
        if (total == 0) return step;
        if (step.ec) pending_read_error_ = step.ec;
        break;
    }
    return Step{.n = total};
}

TlsStream::Step TlsStream::write_step(const void* data, std::size_t size) {
    if (!socket_.is_open()) return closed();
    const auto* at = static_cast<const unsigned char*>(data);
    std::size_t total = 0;
    while (total < size) {
        clear_errors();
        errno = 0;
        std::size_t n = 0;
        const int ret = SSL_write_ex(ssl_, at + total, size - total, &n);
        if (ret == 1) {
            total += n;
            continue;
        }
        Step step = failure(ret);
        if (total == 0 || step.ec) return total == 0 ? step : Step{.n = total};
        break;
    }
    return Step{.n = total};
}

TlsStream::Step TlsStream::handshake_step() {
    if (!socket_.is_open()) return closed();
    clear_errors();
    errno = 0;
    wire_.holding = true;
    const int ret = SSL_do_handshake(ssl_);
    wire_.holding = false;
    if (ret == 1) return Step{};  // the last flight waits for the first write
    const Step step = failure(ret);
    const Step sent = send_held();  // what the server must answer, or the alert that says why not
    if (step.ec) {
        wire_.held_size = 0;
        return step;
    }
    return !sent.done() || sent.ec ? sent : step;
}

TlsStream::Step TlsStream::shutdown_step() {
    if (!socket_.is_open()) return closed();
    clear_errors();
    errno = 0;
    Step step;
    if (const int ret = SSL_shutdown(ssl_); ret < 0) {
        step = failure(ret);
        if (!step.done()) return step;
    }
    // The TLS close took held bytes along; when it wrote nothing they still go before the TCP end.
    if (const Step sent = send_held(); !sent.done())
        return sent;
    else if (!step.ec)
        step.ec = sent.ec;
    // The TCP end follows the TLS close, or stands for it when TLS can no longer say anything.
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (!step.ec) step.ec = ec;
    return step;
}

}  // namespace vyr::relay
