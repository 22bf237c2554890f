// Sockets that no child process inherits.

#include "net/socket.hpp"

#include "net/try.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vyr::relay::detail {

namespace {

// Asio's view of a socket's descriptor, which its public interface does not reach.
struct SocketState : boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor> {
    static boost::asio::detail::socket_ops::state_type& of(boost::asio::ip::tcp::socket& socket) {
        return (socket.*&SocketState::impl_).get_implementation().state_;
    }
};

}  // namespace

boost::system::error_code assign_own_socket(boost::asio::ip::tcp::socket& socket,
                                            const boost::asio::ip::tcp& protocol, int fd) {
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) return ec;
    // Of a descriptor it is handed, Asio must assume that it may be a duplicate, whose epoll registration
    // outlives its close (so it removes the registration itself before closing), and that it blocks (so it
    // sets O_NONBLOCK again before its first wait). Neither holds for a socket the relay made itself: two
    // system calls per bastion connection that are not needed.
    namespace ops = boost::asio::detail::socket_ops;
    auto& state = SocketState::of(socket);
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
    return ec;
}

// Asio opens sockets without SOCK_CLOEXEC and sets the flag afterwards, if at all: a child started in between
// would inherit the descriptor. Non-blocking from the start, so that connect(2) never waits.
//
// connect(2) goes before the descriptor is handed to Asio: until its connect starts, a new socket polls as hung
// up and writable, and registered with the reactor then, a wait on another thread could pick that up and end
// the connect's wait while the connect is still under way. Once connect(2) has started, the socket is only
// ready when the connect has ended, and SO_ERROR says how. (Asio's own connect instead polls the socket once
// more before it reads the outcome.)
boost::asio::awaitable<boost::system::error_code> connect_socket(boost::asio::ip::tcp::socket& socket,
                                                                 const boost::asio::ip::tcp::endpoint& endpoint) {
    using boost::system::error_code;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) co_return error_code{errno, boost::system::system_category()};
    const bool at_once = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
    if (!at_once && errno != EINPROGRESS && errno != EINTR) {
        const error_code refused{errno, boost::system::system_category()};
        ::close(fd);
        co_return refused;
    }
    if (const error_code ec = assign_own_socket(socket, endpoint.protocol(), fd)) {
        ::close(fd);
        co_return ec;
    }
    if (at_once) co_return error_code{};
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write, kTry);
    if (ec) co_return ec;
    // A time limit that went off while the wait's completion was queued has closed the socket: its descriptor
    // number may already be another socket's.
    if (!socket.is_open()) co_return boost::asio::error::operation_aborted;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    co_return error_code{error, boost::system::system_category()};
}

std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> move_socket(
    boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& executor) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    const tcp protocol = socket.local_endpoint(ec).protocol();
    if (ec) return std::unexpected(ec);
    const int fd = socket.release(ec);
    if (ec) return std::unexpected(ec);
    // Registered with the other worker's reactor from here, which is safe from any thread. Asio is told nothing
    // of the descriptor's past, so it takes it as it would any descriptor it is handed.
    tcp::socket moved(executor);
    moved.assign(protocol, fd, ec);
    if (ec) {
        const ::linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        return std::unexpected(ec);
    }
    return moved;
}

Unread peek_unread(boost::asio::ip::tcp::socket& socket) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Unread::Bytes;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Unread::Nothing;
    return Unread::End;
}

}  // namespace vyr::relay::detail
