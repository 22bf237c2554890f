/*
 * A registration adds its connection's mark to the shared list under the mutex and erases it when
 * destroyed; wake_idle posts a check for each listed mark to that mark's executor.
 */
#include "idle.hpp"

#include <boost/asio/post.hpp>

namespace vyr::relay::detail {

IdleWindows::Registration::Registration(IdleWindows* windows, std::shared_ptr<Mark> mark)
    : windows_(windows), mark_(std::move(mark)) {
    if (!windows_) return;
    std::lock_guard lock(windows_->mutex_);
    at_ = windows_->marks_.insert(windows_->marks_.end(), mark_);
}

IdleWindows::Registration::~Registration() {
    // The mark is marked gone before it leaves the list, so a wake-up already posted, which holds
    // its own reference, skips this connection.
    mark_->gone = true;
    if (!windows_) return;
    std::lock_guard lock(windows_->mutex_);
    windows_->marks_.erase(at_);
}

void IdleWindows::wake_idle() {
    std::lock_guard lock(mutex_);
    for (const auto& mark : marks_)
        boost::asio::post(mark->executor, [mark] {
            if (mark->idle && !mark->gone) mark->wake();
        });
}

}  // namespace vyr::relay::detail
