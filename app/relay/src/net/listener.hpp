#pragma once
// The relay's listening socket on 127.0.0.1, and taking connections from it.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

namespace vyr::relay::detail {

// A non-blocking, close-on-exec socket listening on 127.0.0.1:`port` (0: a port the system picks), or the
// system's text of the failure.
std::expected<int, std::string> bind_listener(std::uint16_t port);

// One connection taken from a listener: its descriptor (close-on-exec, non-blocking), or why there is none.
struct Accepted {
    enum class Failure {
        None,
        NoneWaiting,  // no connection is waiting: wait for the listener
        LostOne,      // the connection went before it was taken: the next can be tried at once
        Lasting,      // a failure that outlasts one connection (out of descriptors, no longer listening)
    };
    int fd = -1;
    Failure failure = Failure::None;
};
Accepted accept_connection(int listener);

// Lets a thread other than the listener's owner stop it listening at once. The accept loop owns the descriptor
// and closes it only when its task ends, which the runtime schedules later; a relay started meanwhile on the same
// port (a reconnect keeps the window's origin) must find that port free. A listener that is shut down leaves the
// port to a new listener at once, and its accept loop sees a failing accept until it ends.
class ListenerGate {
public:
    explicit ListenerGate(int fd) : fd_(fd) {}
    ListenerGate(const ListenerGate&) = delete;
    ListenerGate& operator=(const ListenerGate&) = delete;

    // Stops listening: pending connections are refused and the port is free. Any thread; never waits.
    void shut();
    // Called by the owner before it closes the descriptor, so that a later shut() cannot reach a number that
    // another socket may have taken by then.
    void forget();

private:
    std::mutex mutex_;
    int fd_;
};

}  // namespace vyr::relay::detail
