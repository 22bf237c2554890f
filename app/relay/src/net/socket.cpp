// Sockets that no child process inherits.

#include "net/socket.hpp"

#include "net/try.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vyr::relay::detail {

boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol) {
    // Asio opens sockets without SOCK_CLOEXEC and sets the flag afterwards, if at all: a child started in
    // between would inherit the descriptor. Non-blocking from the start, so that connect_socket may call
    // connect(2) before anything of Asio's has waited on it.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return {errno, boost::system::system_category()};
    const boost::system::error_code ec = assign_own_socket(socket, protocol, fd);
    if (ec) ::close(fd);
    return ec;
}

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

// connect(2), then a wait for the socket to become writable and the outcome from SO_ERROR. Asio's own
// connect polls the socket once more before it reads the outcome.
boost::asio::awaitable<boost::system::error_code> connect_socket(boost::asio::ip::tcp::socket& socket,
                                                                 const boost::asio::ip::tcp::endpoint& endpoint) {
    using boost::system::error_code;
    const int fd = socket.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return error_code{};
    if (errno != EINPROGRESS && errno != EINTR) co_return error_code{errno, boost::system::system_category()};
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write, kTry);
    if (ec) co_return ec;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    co_return error_code{error, boost::system::system_category()};
}

}  // namespace vyr::relay::detail
