// The relay's listening socket on 127.0.0.1.

#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vyr/runtime/os_error.hpp"

namespace vyr::relay::detail {
namespace {

constexpr int kBacklog = 128;

// Failures that concern the one connection accept4 would have returned: gone before it was taken, refused by a
// firewall rule, or carrying a network error that Linux reports in its place. The next one can be tried at once;
// each of these used up its connection, so they cannot repeat without new connections arriving.
bool lost_one_connection(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A loopback listener made by hand: close-on-exec and non-blocking. A port where another socket listens must
// not be taken. On Linux that holds with SO_REUSEADDR too, which only lets the bind pass over connections of
// an earlier relay still in TIME_WAIT: without it, a restarted Vyr could not get its saved port back for a
// minute after closing.
std::expected<int, std::string> bind_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(runtime::os_error_text(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(runtime::os_error_text(error));
    }
    return fd;
}

// accept4 makes the socket close-on-exec as it is created; Asio's accept would set the flag only afterwards,
// leaving a moment in which a child started elsewhere inherits it. Non-blocking from the start, as Asio would
// make it before its first wait.
Accepted accept_connection(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Accepted{.fd = fd};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return Accepted{.failure = Accepted::Failure::NoneWaiting};
    return Accepted{.failure = lost_one_connection(error) ? Accepted::Failure::LostOne : Accepted::Failure::Lasting};
}

void ListenerGate::shut() {
    std::lock_guard lock(mutex_);
    // Linux lets a new listener with SO_REUSEADDR bind the port of one that no longer listens, even while its
    // descriptor stays open.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ListenerGate::forget() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
}

}  // namespace vyr::relay::detail
