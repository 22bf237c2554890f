#pragma once
// The kernel's view of the sockets in this process, where the relay, its bastion and the windows all run: which
// descriptors the relay still holds, what each connection's queues hold, and how a window's connection ended.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vyr/test/http_client.hpp"

namespace vyr::relay::testing {

// The local port of a socket descriptor, or its peer's; none for a descriptor of another kind.
inline std::optional<std::uint16_t> socket_port(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int status = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (status != 0) return std::nullopt;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return std::nullopt;
}

// The descriptors open in this process, by number.
inline std::vector<int> descriptor_numbers() {
    std::vector<int> out;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own) out.push_back(fd);
        }
        ::closedir(dir);
    }
    return out;
}

// The relay's own sockets, told apart from the tests' by their ports: its listener and what it accepted are
// on the relay's port, and its connections lead to the bastion's.
struct RelaySockets {
    int listeners = 0;
    int windows = 0;   // accepted window connections, whatever their state (a window gone leaves CLOSE-WAIT)
    int bastions = 0;  // connections to the bastion

    int total() const { return listeners + windows + bastions; }
    friend std::ostream& operator<<(std::ostream& out, const RelaySockets& s) {
        return out << s.listeners << " listener(s), " << s.windows << " window connection(s), " << s.bastions
                   << " bastion connection(s)";
    }
};

// A connection that has ended (a reset) no longer has a peer: a window connection still counts by its own port,
// a bastion connection no longer does.
inline RelaySockets relay_sockets(std::uint16_t relay_port, std::uint16_t bastion_port) {
    RelaySockets out;
    for (const int fd : descriptor_numbers()) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) continue;  // not a socket
        if (socket_port(fd, false) == relay_port)
            ++(listening ? out.listeners : out.windows);
        else if (socket_port(fd, true) == bastion_port)
            ++out.bastions;
    }
    return out;
}

// The descriptor in this process of the connection from `local_port` to `remote_port`, if there is one.
inline std::optional<int> connection_descriptor(std::uint16_t local_port, std::uint16_t remote_port) {
    for (const int fd : descriptor_numbers())
        if (socket_port(fd, false) == local_port && socket_port(fd, true) == remote_port) return fd;
    return std::nullopt;
}

// What the kernel holds of a connection's bytes, by its descriptor.
struct TcpQueues {
    int unacked = 0;  // written by the application, not yet acknowledged by the peer (sent or not)
    int unread = 0;   // received, not yet read by the application
};

inline std::optional<TcpQueues> tcp_queues(int fd) {
    TcpQueues out;
    if (::ioctl(fd, SIOCOUTQ, &out.unacked) != 0 || ::ioctl(fd, SIOCINQ, &out.unread) != 0) return std::nullopt;
    return out;
}

inline std::optional<TcpQueues> tcp_queues(std::uint16_t local_port, std::uint16_t remote_port) {
    const auto fd = connection_descriptor(local_port, remote_port);
    return fd ? tcp_queues(*fd) : std::nullopt;
}

// Bytes that the relay's end of `connection` has received and not read yet.
inline std::optional<int> unread_by_relay(test::HttpConnection& connection) {
    const auto queues = tcp_queues(connection.socket().remote_endpoint().port(),
                                   connection.socket().local_endpoint().port());
    if (!queues) return std::nullopt;
    return queues->unread;
}

// Reads whatever comes until the connection ends; gives how it ended (eof for an ordinary close, timed_out
// when it had not within `limit`).
inline boost::system::error_code read_to_the_end(test::HttpConnection& connection, std::string& out,
                                                 int limit_ms = 10'000) {
    out.assign(static_cast<const char*>(connection.buffer().data().data()), connection.buffer().size());
    connection.buffer().consume(connection.buffer().size());
    char chunk[16 * 1024];
    for (;;) {
        pollfd ready{connection.socket().native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, limit_ms) <= 0) return boost::asio::error::timed_out;
        boost::system::error_code ec;
        const std::size_t n = connection.socket().read_some(boost::asio::buffer(chunk), ec);
        out.append(chunk, n);
        if (ec) return ec;
    }
}

}  // namespace vyr::relay::testing
