#pragma once
// A bastion whose answers are raw bytes scripted by target, written as soon as a request head is in, and which
// notes how the relay ended each connection: for tests of what the relay does when either side stops short.

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vyr/test/servers.hpp"

namespace vyr::relay::testing {

// What a scripted bastion does with a request, by its target.
struct Act {
    std::string answer;  // written as soon as the request head is in, whatever the body does
    enum class Then {
        Drain,  // reads until the relay ends the connection, noting how it did, then closes
        Cut,    // closes TCP at once, without a TLS close: the answer is cut short
        Feed,   // as Drain, and meanwhile writes whatever the test feeds the connection, as it comes
    } then = Then::Drain;
    bool held = false;  // the answer waits, and nothing at all is read, until the test releases it
};

class ScriptedBastion {
public:
    using Script = std::function<Act(std::string_view target)>;
    using error_code = boost::system::error_code;

    ScriptedBastion(const test::Certificate& certificate, Script script)
        : shared_(std::make_shared<Shared>(std::move(script))),
          server_({.certificate = certificate, .threads = 2},
                  [shared = shared_](test::TlsStream& stream) { return serve(shared, stream); }) {}

    std::uint16_t port() const { return server_.port(); }

    // How the relay ended the connection that carried `target`, once it has.
    std::optional<error_code> ending_of(std::string_view target) const {
        std::lock_guard lock(shared_->mutex);
        const auto at = shared_->endings.find(std::string(target));
        if (at == shared_->endings.end()) return std::nullopt;
        return at->second;
    }
    // Lets held answers go.
    void release() { shared_->released = true; }
    bool has_request(std::string_view target) const {
        std::lock_guard lock(shared_->mutex);
        return shared_->targets.contains(std::string(target));
    }
    // Bytes for the connection that carries `target` to write, once its act is to feed them.
    void feed(std::string_view target, std::string_view bytes) {
        std::lock_guard lock(shared_->mutex);
        shared_->fed[std::string(target)] += bytes;
    }
    // How many fed bytes the connection that carries `target` has handed to its socket.
    std::uint64_t written_of(std::string_view target) const {
        std::lock_guard lock(shared_->mutex);
        const auto at = shared_->written.find(std::string(target));
        return at == shared_->written.end() ? 0 : at->second;
    }

private:
    static constexpr auto kTry = boost::asio::as_tuple(boost::asio::use_awaitable);

    struct Shared {
        explicit Shared(Script s) : script(std::move(s)) {}
        Script script;
        mutable std::mutex mutex;
        std::set<std::string> targets;
        std::map<std::string, error_code> endings;
        std::map<std::string, std::string> fed;
        std::map<std::string, std::uint64_t> written;
        std::atomic<bool> released{false};

        std::string take_fed(const std::string& target) {
            std::lock_guard lock(mutex);
            return std::exchange(fed[target], {});
        }
    };

    static boost::asio::awaitable<error_code> drain(test::TlsStream& stream) {
        char buffer[16 * 1024];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), kTry);
            if (ec) co_return ec;
        }
    }

    // Writes what the test feeds and reads what comes, one at a time on this one coroutine (the stream is not
    // shared between threads), until the relay ends the connection.
    static boost::asio::awaitable<error_code> feed_and_drain(Shared& shared, const std::string& target,
                                                            test::TlsStream& stream) {
        boost::asio::steady_timer pause(stream.get_executor());
        char buffer[16 * 1024];
        for (;;) {
            if (const std::string bytes = shared.take_fed(target); !bytes.empty()) {
                auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes), kTry);
                if (ec) co_return ec;
                std::lock_guard lock(shared.mutex);
                shared.written[target] += n;
                continue;
            }
            pollfd ready{stream.next_layer().native_handle(), POLLIN, 0};
            if (SSL_pending(stream.native_handle()) > 0 || ::poll(&ready, 1, 0) > 0) {
                auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), kTry);
                if (ec) co_return ec;
                continue;
            }
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(kTry);
        }
    }

    static boost::asio::awaitable<void> serve(std::shared_ptr<Shared> shared, test::TlsStream& stream) {
        const auto head = co_await test::read_request_head(stream);
        if (!head) co_return;
        const std::string target = test::request_target(*head);
        const Act act = shared->script(target);
        {
            std::lock_guard lock(shared->mutex);
            shared->targets.insert(target);
        }
        if (act.held) {
            boost::asio::steady_timer pause(stream.get_executor());
            while (!shared->released) {
                pause.expires_after(std::chrono::milliseconds(5));
                co_await pause.async_wait(kTry);
            }
        }
        if (auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(act.answer), kTry); ec)
            co_return;
        error_code ignored;
        if (act.then == Act::Then::Cut) {
            stream.next_layer().close(ignored);
            co_return;
        }
        const error_code ending = act.then == Act::Then::Feed ? co_await feed_and_drain(*shared, target, stream)
                                                              : co_await drain(stream);
        {
            std::lock_guard lock(shared->mutex);
            shared->endings[target] = ending;
        }
        stream.next_layer().close(ignored);
    }

    std::shared_ptr<Shared> shared_;
    test::TlsServer server_;
};

}  // namespace vyr::relay::testing
