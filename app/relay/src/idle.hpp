#pragma once
// The window connections of one relay that wait for their next request. A stopped relay closes them at once,
// as a server does on a graceful stop: the relay that replaces it may listen on the same port, and a request
// that the window sent over a connection of the old one would reach the old bastion, or nothing. Closed before
// anything is sent on them, they are never chosen for the next request.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vyr::relay::detail {

class IdleWindows {
public:
    // One connection. Its fields belong to the connection's executor: only touched there.
    struct Mark {
        boost::asio::any_io_executor executor;
        std::function<void()> wake;  // ends the wait for the next request
        bool idle = false;           // waits for the next request, with nothing of it read
        bool gone = false;           // the connection has ended: `wake` must not be called
    };

    // Keeps `mark` until the returned registration ends.
    class Registration {
    public:
        Registration(IdleWindows* windows, std::shared_ptr<Mark> mark);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        Mark* mark() const { return mark_.get(); }

    private:
        IdleWindows* windows_;
        std::shared_ptr<Mark> mark_;
        std::list<std::shared_ptr<Mark>>::iterator at_;
    };

    // Wakes every connection that is idle by the time its executor runs the wake-up; any thread, never waits.
    void wake_idle();

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<Mark>> marks_;
};

}  // namespace vyr::relay::detail
