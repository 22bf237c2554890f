#pragma once
// Memory the relay gives back once it is quiet. The C library's allocator keeps what a burst of
// connections freed for its own later use; a relay that served thousands of connections and then sits
// idle behind one window would keep hundreds of MiB it no longer needs.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace vyr::relay::detail {

// How long the relay must have had no connection before its free memory goes back to the system.
inline constexpr std::chrono::seconds kQuietBeforeTrim{1};

// Held by each window connection and each tunnel while it lives. When the last one ends and none starts for
// kQuietBeforeTrim, the allocator's free memory is returned to the system.
class LiveConnection {
public:
    explicit LiveConnection(boost::asio::any_io_executor executor);
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

private:
    boost::asio::any_io_executor executor_;
};

}  // namespace vyr::relay::detail
