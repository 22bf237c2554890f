// The relay's stock of TLS configurations, each with its connection's TLS object, built ahead on a thread of
// its own, a shelf per library context of the threads that take from it.

#include <openssl/err.h>

#include <utility>

#include "tls/libraries.hpp"
#include "tls/setup.hpp"
#include "vyr/relay/tls_config.hpp"

namespace vyr::relay {

using detail::thread_library;

TlsConfigStock::TlsConfigStock(std::optional<std::string> pin, std::size_t ready)
    : pin_(std::move(pin)), size_(ready), builder_([this] { run(); }) {}

TlsConfigStock::~TlsConfigStock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    builder_.join();
}

TlsConfigStock::Shelf& TlsConfigStock::shelf_of(OSSL_LIB_CTX* library) {
    for (auto& shelf : shelves_)
        if (shelf.library == library) return shelf;
    return shelves_.emplace_back(Shelf{library, {}});
}

// The shelf with the fewest ready, if it has fewer than `below`.
TlsConfigStock::Shelf* TlsConfigStock::lowest_shelf(std::size_t below) {
    Shelf* lowest = nullptr;
    for (auto& shelf : shelves_)
        if (shelf.ready.size() < below && (!lowest || shelf.ready.size() < lowest->ready.size())) lowest = &shelf;
    return lowest;
}

TlsClientSetup TlsConfigStock::take() {
    OSSL_LIB_CTX* const library = thread_library();
    std::unique_lock lock(mutex_);
    Shelf& shelf = shelf_of(library);
    if (shelf.ready.empty()) {
        // The thread's first connection, or more connections at once than its shelf holds: this one does not
        // wait for the stock's thread.
        lock.unlock();
        wake_.notify_one();
        return new_tls_client_setup(pin_, library);
    }
    TlsClientSetup taken = std::move(shelf.ready.front());
    shelf.ready.pop_front();
    const bool refill = shelf.ready.size() <= size_ / 2;
    lock.unlock();
    if (refill) wake_.notify_one();
    return taken;
}

std::size_t TlsConfigStock::ready() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& shelf : shelves_) count += shelf.ready.size();
    return count;
}

std::size_t TlsConfigStock::finished() const {
    std::lock_guard lock(mutex_);
    return finished_.size();
}

void TlsConfigStock::dispose(SSL* ssl, TlsClientConfig config) {
    TlsClientSetup finished{std::move(config), SslHandle(ssl)};
    std::unique_lock lock(mutex_);
    if (finished_.size() >= kFinishedLimit) return;  // freed here, on the way out, once the lock is released
    finished_.push_back(std::move(finished));
    const bool wake = std::exchange(idle_, false);
    lock.unlock();
    if (wake) wake_.notify_one();
}

void TlsConfigStock::run() {
    std::vector<TlsClientSetup> freeing;
    std::unique_lock lock(mutex_);
    const auto refill_or_stop = [&] { return stopping_ || lowest_shelf(size_ / 2 + 1) != nullptr; };
    while (!stopping_) {
        // Shelves never go away while the stock lives, and stay where they are as others are added.
        if (Shelf* shelf = lowest_shelf(size_)) {
            OSSL_LIB_CTX* const library = shelf->library;
            lock.unlock();
            auto made = new_tls_client_setup(pin_, library);
            lock.lock();
            shelf->ready.push_back(std::move(made));
            continue;
        }
        if (!finished_.empty()) {
            // What was handed back since the last round: freed when a shelf is next refilled, or after
            // kFreeDelay, whichever comes first, in one batch.
            wake_.wait_for(lock, kFreeDelay, refill_or_stop);
            freeing.swap(finished_);
            lock.unlock();
            freeing.clear();
            ERR_clear_error();
            lock.lock();
            continue;
        }
        // Every shelf full (or none wanted yet), nothing to free: asleep until half a shelf is taken or a
        // finished connection is handed back.
        idle_ = true;
        wake_.wait(lock, [&] { return refill_or_stop() || !finished_.empty(); });
        idle_ = false;
    }
}

}  // namespace vyr::relay
