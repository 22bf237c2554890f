// Sockets that no child process inherits.

#include "net/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vyr::relay::detail {

boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol) {
    // Asio opens sockets without SOCK_CLOEXEC and sets the flag afterwards, if at all: a child started in
    // between would inherit the descriptor.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return {errno, boost::system::system_category()};
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace vyr::relay::detail
