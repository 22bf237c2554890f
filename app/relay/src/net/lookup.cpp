// Name lookups on threads of their own, which a time limit can walk away from.

#include "net/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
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

// What the lookup thread and the waiting coroutine share. `wait` points into the coroutine's frame and is
// valid while `abandoned` is false; both are read and written under `mutex`.
struct Lookup {
    std::mutex mutex;
    bool abandoned = false;
    asio::steady_timer* wait = nullptr;
    std::optional<LookupAnswer> answer;
    asio::any_io_executor executor;
};

// Marks the lookup abandoned however the waiting frame ends: answered, timed out, cancelled or destroyed
// with its runtime. After that the thread touches nothing but the shared record.
class Abandon {
public:
    explicit Abandon(std::shared_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}
    ~Abandon() {
        std::lock_guard lock(lookup_->mutex);
        lookup_->abandoned = true;
        lookup_->wait = nullptr;
    }
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;

private:
    std::shared_ptr<Lookup> lookup_;
};

}  // namespace

asio::awaitable<std::optional<LookupAnswer>> lookup_host(std::string host, std::uint16_t port,
                                                         std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    lookup->executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(lookup->executor, deadline);
    lookup->wait = &wait;
    const Abandon abandon(lookup);

    try {
        // A thread per lookup: the resolver blocks, and a lookup stuck in it must hold up no other.
        std::thread([lookup, host = std::move(host), port] {
            LookupAnswer answer = resolve_now(host, port);
            std::lock_guard lock(lookup->mutex);
            if (lookup->abandoned) return;
            lookup->answer = std::move(answer);
            // The waiting frame is alive until it marks the lookup abandoned, which it cannot do while this
            // lock is held: its runtime still takes the post.
            asio::post(lookup->executor, [lookup] {
                std::lock_guard wake_lock(lookup->mutex);
                if (!lookup->abandoned) lookup->wait->cancel();
            });
        }).detach();
    } catch (const std::system_error& error) {
        co_return std::unexpected(io_error_text(error.code()));
    }

    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(lookup->mutex);
    lookup->abandoned = true;
    lookup->wait = nullptr;
    co_return std::move(lookup->answer);
}

}  // namespace vyr::relay::detail
