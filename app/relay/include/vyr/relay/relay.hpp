#pragma once
// A running relay: one listener on 127.0.0.1, its accept loop, and the state every connection shares.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vyr/relay/target.hpp"
#include "vyr/relay/tls_config.hpp"

namespace vyr::relay {
namespace detail {
class ListenerGate;
class IdleWindows;
}  // namespace detail

// When accepting fails for a reason that outlasts one connection (the process or the system out of descriptors,
// a listener that no longer listens), the accept loop waits this long before it tries again, instead of holding
// a core; the waiting connections stay in the listener's backlog meanwhile.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// Called when the window asks for the settings path; any worker thread, possibly several at once.
using SettingsCallback = std::function<void()>;

// Built once by start_relay and read-only afterwards, so it needs no lock; `stopped` alone changes, once.
struct RelayState {
    BastionTarget target;
    std::string accepted_fingerprint;  // as the user accepted it; the pin check normalises it
    std::string local_authority;       // "127.0.0.1:<port>", the only Host the relay answers
    SettingsCallback on_settings;      // empty when none was given
    // Configurations for `accepted_fingerprint`, built ahead; the stock and its thread go with the state.
    std::shared_ptr<TlsConfigStock> configs;
    // Set by stop_relay. A connection of a stopped relay finishes what it is doing (a request, its answer, a
    // tunnel) but forwards no new request: the relay that replaces it may listen on the same port, and the
    // window's next request, sent over a connection it kept open, must reach that relay and the certificate
    // the user accepted last, not the old one. Such a request is answered with a redirect to its own target,
    // which the window follows on a new connection.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    // The connections waiting for their next request, which stop_relay closes at once; none where the relay's
    // connections are served on their own (tests, the fuzz harness).
    std::shared_ptr<detail::IdleWindows> idle_windows;
};

// The accept loop's task: stopping it closes the listener; accepted connections live on.
class AcceptTask {
public:
    AcceptTask(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::cancellation_signal> signal,
               std::shared_ptr<detail::ListenerGate> gate)
        : executor_(std::move(executor)), signal_(std::move(signal)), gate_(std::move(gate)) {}
    // Stops the listener listening, so that its port is free when this returns, and asks the loop to end; safe
    // from any thread, and never waits.
    void cancel();

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    std::shared_ptr<detail::ListenerGate> gate_;
};

struct RelayHandle {
    boost::asio::ip::tcp::endpoint listen_addr;
    std::shared_ptr<const RelayState> shared;
    AcceptTask task;

    RelayHandle(boost::asio::ip::tcp::endpoint addr, std::shared_ptr<const RelayState> state, AcceptTask t)
        : listen_addr(addr), shared(std::move(state)), task(std::move(t)) {}
    RelayHandle(RelayHandle&&) = default;
    RelayHandle& operator=(RelayHandle&&) = default;
    RelayHandle(const RelayHandle&) = delete;
    RelayHandle& operator=(const RelayHandle&) = delete;
};

// Listens on 127.0.0.1 at `preferred_port` (or a port the system picks when that bind fails) and starts
// the accept loop on the calling coroutine's runtime. Fails with the system's text of the last bind error.
boost::asio::awaitable<std::expected<RelayHandle, std::string>> start_relay(BastionTarget target,
                                                                           std::string accepted_fingerprint,
                                                                           std::uint16_t preferred_port,
                                                                           SettingsCallback on_settings);

// "http://127.0.0.1:<port>/"
std::string local_url(const RelayHandle& handle);

// Ends the accept loop without waiting; the port is free for a new relay when this returns. Connections already
// accepted that wait for their next request are closed at once; the others finish the exchange or tunnel under
// way, their answers saying that the connection closes, and serve no further request.
void stop_relay(RelayHandle handle);

}  // namespace vyr::relay
