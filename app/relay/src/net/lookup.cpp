// Name lookups on a few threads of their own, which a time limit can walk away from.

#include "net/lookup.hpp"

#include "net/try.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "vyr/relay/io_error.hpp"

namespace vyr::relay::detail {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

LookupAnswer resolve_now(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (status == EAI_SYSTEM) return std::unexpected(io_error_text(error_code(errno, boost::system::system_category())));
    if (status != 0) return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(status));
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        endpoint.resize(entry->ai_addrlen);
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    return endpoints;
}

// One caller waiting for a lookup. `wait` points into the caller's frame; it and `executor` are set while the
// caller waits and cleared when it stops waiting, however its frame ends, so that nothing of the caller's runtime
// stays with the lookup. Read and written under the table's mutex.
struct Waiter {
    asio::steady_timer* wait = nullptr;
    asio::any_io_executor executor;
    std::optional<LookupAnswer> answer;
};

// One lookup, waiting for a thread or running, and the callers still waiting for its answer.
struct Pending {
    std::string host;
    std::uint16_t port;
    std::vector<std::shared_ptr<Waiter>> waiters;
};

using Key = std::pair<std::string, std::uint16_t>;

// The process's lookups. Lookup threads are detached (a resolver that hangs cannot be joined) and may still run
// while the program ends, so the table is never destroyed.
struct Table {
    std::mutex mutex;
    std::map<Key, std::shared_ptr<Pending>> pending;  // waiting for a thread or running
    std::deque<std::shared_ptr<Pending>> queue;       // waiting for a thread
    std::size_t threads = 0;                          // lookup threads alive
};

Table& table() {
    static Table* const shared = new Table;
    return *shared;
}

// Hands `answer` to every caller still waiting for `lookup` and forgets the lookup. The mutex is held.
void deliver(Table& t, Pending& lookup, const LookupAnswer& answer) {
    t.pending.erase(Key{lookup.host, lookup.port});
    for (const auto& waiter : lookup.waiters) {
        waiter->answer = answer;
        // The waiting frame is alive until it stops waiting, which it cannot do while the mutex is held: its
        // runtime still takes the post.
        asio::post(waiter->executor, [waiter] {
            std::lock_guard lock(table().mutex);
            if (waiter->wait) waiter->wait->cancel();
        });
        waiter->executor = {};
    }
    lookup.waiters.clear();
}

// A lookup thread: runs the queued lookups one after the other, and ends when none is left.
void run_lookups() {
    Table& t = table();
    std::unique_lock lock(t.mutex);
    while (!t.queue.empty()) {
        const auto lookup = std::move(t.queue.front());
        t.queue.pop_front();
        if (lookup->waiters.empty()) {
            t.pending.erase(Key{lookup->host, lookup->port});  // every caller gave up before it started
            continue;
        }
        lock.unlock();
        const LookupAnswer answer = resolve_now(lookup->host, lookup->port);
        lock.lock();
        deliver(t, *lookup, answer);
    }
    --t.threads;
}

// Takes the caller off its lookup however its frame ends: answered, timed out, cancelled or destroyed with its
// runtime.
class StopWaiting {
public:
    StopWaiting(std::shared_ptr<Pending> lookup, std::shared_ptr<Waiter> waiter)
        : lookup_(std::move(lookup)), waiter_(std::move(waiter)) {}
    ~StopWaiting() {
        std::lock_guard lock(table().mutex);
        waiter_->wait = nullptr;
        waiter_->executor = {};
        std::erase(lookup_->waiters, waiter_);
    }
    StopWaiting(const StopWaiting&) = delete;
    StopWaiting& operator=(const StopWaiting&) = delete;

private:
    std::shared_ptr<Pending> lookup_;
    std::shared_ptr<Waiter> waiter_;
};

// The lookup of `key`, joined or newly queued, with `waiter` among its callers; or the text of a failure to start
// the first lookup thread.
std::expected<std::shared_ptr<Pending>, std::string> join_lookup(const Key& key, std::shared_ptr<Waiter> waiter) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto found = t.pending.find(key);
    if (found == t.pending.end()) {
        auto lookup = std::make_shared<Pending>(Pending{key.first, key.second, {}});
        t.queue.push_back(lookup);
        if (t.threads < kMaxLookupThreads) {
            try {
                std::thread(run_lookups).detach();
                ++t.threads;
            } catch (const std::system_error& error) {
                // With another thread alive the lookup waits for it; with none, nothing would ever run it.
                if (t.threads == 0) {
                    t.queue.pop_back();
                    return std::unexpected(io_error_text(error.code()));
                }
            }
        }
        found = t.pending.emplace(key, std::move(lookup)).first;
    }
    found->second->waiters.push_back(std::move(waiter));
    return found->second;
}

}  // namespace

asio::awaitable<std::optional<LookupAnswer>> lookup_host(std::string host, std::uint16_t port,
                                                         std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor, deadline);
    auto waiter = std::make_shared<Waiter>(Waiter{&wait, executor, std::nullopt});
    auto lookup = join_lookup(Key{std::move(host), port}, waiter);
    if (!lookup) co_return std::unexpected(std::move(lookup.error()));
    const StopWaiting stop_waiting(std::move(*lookup), waiter);

    co_await wait.async_wait(kTry);
    std::lock_guard lock(table().mutex);
    co_return std::move(waiter->answer);
}

}  // namespace vyr::relay::detail
