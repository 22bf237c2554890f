#include "bulk.hpp"

#include <boost/asio/io_context.hpp>
#include <atomic>

#include "vyr/runtime/pool.hpp"

namespace vyr::relay::detail {
namespace {

std::atomic<std::uint64_t> bulk_copies_started{0};
std::atomic<std::uint64_t> bulk_rings_held{0};

}  // namespace

std::uint64_t bulk_copies() { return bulk_copies_started.load(std::memory_order_relaxed); }
void count_bulk_copy() { bulk_copies_started.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t bulk_rings() { return bulk_rings_held.load(std::memory_order_relaxed); }
void count_bulk_ring(bool made) {
    if (made)
        bulk_rings_held.fetch_add(1, std::memory_order_relaxed);
    else
        bulk_rings_held.fetch_sub(1, std::memory_order_relaxed);
}

asio::io_context* bulk_writer_context(tcp::socket& window) {
    asio::io_context* own = nullptr;
    runtime::Pool* pool = runtime::Pool::of(window.get_executor(), &own);
    if (!pool || pool->size() < kBulkMinWorkers) return nullptr;
    // The next worker in turn, passing over this one (with two workers or more, another comes within two turns
    // unless other connections take them meanwhile).
    asio::io_context* other = &pool->next();
    while (other == own) other = &pool->next();
    return other;
}

std::optional<asio::any_io_executor> BulkPath<tcp::socket>::writer_executor(tcp::socket& window) {
    if (auto* context = bulk_writer_context(window)) return asio::any_io_executor(context->get_executor());
    return std::nullopt;
}

}  // namespace vyr::relay::detail
