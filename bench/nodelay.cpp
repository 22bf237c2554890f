// Loaded first into the benchmark's TLS 1.3 nginx (LD_PRELOAD): sets TCP_NODELAY on every TCP socket the
// process connects. nginx sets it on none of its connections to the upstream; over TLS 1.3 its request then
// follows the handshake's last message while that message is still unacknowledged, so Nagle's algorithm
// holds it until the bastion's delayed ACK, some 40 ms per request. That stall would hide the very cost the
// comparison is about, the TLS 1.3 handshake; the relay sets TCP_NODELAY on its own bastion connections.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using Connect = int (*)(int, const sockaddr*, socklen_t);

Connect next_connect() {
    static const auto next = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    return next;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    int type = 0;
    socklen_t size = sizeof type;
    if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a failure only leaves Nagle on
    }
    return next_connect()(fd, address, length);
}
