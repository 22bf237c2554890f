#include "memory.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

namespace vyr::relay::detail {
namespace {

std::atomic<std::size_t> live_connections{0};
// Counts the moments the relay became quiet: a trim goes ahead only if no other came since it was planned,
// so a relay that goes quiet many times a second trims once, a second after the last.
std::atomic<std::uint64_t> quiet_moments{0};

void trim_when_still_quiet(const boost::asio::any_io_executor& executor) {
    const std::uint64_t moment = quiet_moments.fetch_add(1) + 1;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, kQuietBeforeTrim);
    timer->async_wait([timer, moment](const boost::system::error_code& ec) {
        if (ec || live_connections.load() != 0 || quiet_moments.load() != moment) return;
        malloc_trim(0);
    });
}

}  // namespace

LiveConnection::LiveConnection(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
    live_connections.fetch_add(1);
}

LiveConnection::~LiveConnection() {
    if (live_connections.fetch_sub(1) == 1) trim_when_still_quiet(executor_);
}

}  // namespace vyr::relay::detail
