// A relay's life: the listener on 127.0.0.1, its accept loop, and stopping it.

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "exchange.hpp"
#include "fatal.hpp"
#include "idle.hpp"
#include "net/listener.hpp"
#include "net/socket.hpp"
#include "vyr/runtime/pool.hpp"

namespace vyr::relay {
namespace {

using namespace detail;

asio::io_context& runtime_of(const asio::any_io_executor& executor) {
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

// The accept loop's listener. The gate forgets the descriptor before it closes, so that stop_relay, on another
// thread, never shuts a number that a new socket has taken.
struct OwnedListener {
    tcp::acceptor acceptor;
    std::shared_ptr<ListenerGate> gate;

    OwnedListener(tcp::acceptor a, std::shared_ptr<ListenerGate> g) : acceptor(std::move(a)), gate(std::move(g)) {}
    OwnedListener(OwnedListener&&) = default;
    OwnedListener& operator=(OwnedListener&&) = delete;
    ~OwnedListener() {
        if (gate) gate->forget();
    }
};

asio::awaitable<void> accept_loop(OwnedListener owned, std::shared_ptr<const RelayState> state,
                                  std::shared_ptr<asio::cancellation_signal> /*kept alive with the loop*/) {
    // Cancelled, the loop ends at its next check; no wait of it throws meanwhile.
    co_await asio::this_coro::throw_if_cancelled(false);
    tcp::acceptor& listener = owned.acceptor;
    const auto loop_executor = co_await asio::this_coro::executor;
    auto& runtime = runtime_of(loop_executor);
    // On the program's runtime each connection lives on one worker thread; on a plain io_context run by
    // several threads, a strand keeps its steps in order.
    runtime::Pool* const pool = runtime::Pool::of(runtime);
    asio::steady_timer pause(loop_executor);
    while ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        const Accepted accepted = accept_connection(listener.native_handle());
        if (accepted.fd < 0) {
            if (accepted.failure == Accepted::Failure::NoneWaiting) {
                co_await listener.async_wait(tcp::acceptor::wait_read, kTry);
            } else if (accepted.failure == Accepted::Failure::Lasting) {
                // Out of descriptors, or a listener that no longer listens (stopped): trying again at once would
                // only hold a core until a descriptor comes free or the stop ends the loop.
                pause.expires_after(kAcceptErrorPause);
                co_await pause.async_wait(kTry);
            }
            continue;
        }
        const int fd = accepted.fd;
        const asio::any_io_executor connection_strand =
            pool ? asio::any_io_executor(pool->next().get_executor()) : asio::any_io_executor(asio::make_strand(runtime));
        tcp::socket socket(connection_strand);
        boost::system::error_code ec = assign_own_socket(socket, tcp::v4(), fd);
        if (ec) {
            ::close(fd);
        } else {
            socket.set_option(tcp::no_delay(true), ec);  // a failure costs only latency
            asio::co_spawn(connection_strand, connection_task(std::move(socket), state), kFatalOnThrow);
        }
        // Other work on this thread gets its turn between two connections, however many are waiting.
        co_await asio::post(loop_executor, asio::use_awaitable);
    }
}

}  // namespace

void AcceptTask::cancel() {
    gate_->shut();
    asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

asio::awaitable<std::expected<RelayHandle, std::string>> start_relay(BastionTarget target,
                                                                    std::string accepted_fingerprint,
                                                                    std::uint16_t preferred_port,
                                                                    SettingsCallback on_settings) {
    auto& runtime = runtime_of(co_await asio::this_coro::executor);

    auto fd = bind_listener(preferred_port);
    if (!fd && preferred_port != 0) fd = bind_listener(0);  // one fallback, to a port the system picks
    if (!fd) co_return std::unexpected(std::move(fd.error()));

    auto loop_strand = asio::make_strand(runtime);
    tcp::acceptor listener(loop_strand);
    boost::system::error_code ec;
    listener.assign(tcp::v4(), *fd, ec);
    if (ec) {
        ::close(*fd);
        co_return std::unexpected(io_error_text(ec));
    }
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) co_return std::unexpected(io_error_text(ec));  // the listener closes with this frame
    auto gate = std::make_shared<ListenerGate>(listener.native_handle());

    auto configs = std::make_shared<TlsConfigStock>(accepted_fingerprint);
    auto state = std::make_shared<const RelayState>(RelayState{
        .target = std::move(target),
        .accepted_fingerprint = std::move(accepted_fingerprint),
        .local_authority = local.address().to_string() + ":" + std::to_string(local.port()),
        .on_settings = std::move(on_settings),
        .configs = std::move(configs),
        .idle_windows = std::make_shared<IdleWindows>(),
    });
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(loop_strand, accept_loop(OwnedListener(std::move(listener), gate), state, signal),
                   asio::bind_cancellation_slot(signal->slot(), kFatalOnThrow));
    co_return RelayHandle(local, std::move(state), AcceptTask(loop_strand, std::move(signal), std::move(gate)));
}

std::string local_url(const RelayHandle& handle) {
    return "http://" + handle.listen_addr.address().to_string() + ":" + std::to_string(handle.listen_addr.port()) +
           "/";
}

void stop_relay(RelayHandle handle) {
    handle.shared->stopped->store(true);
    handle.task.cancel();
    if (handle.shared->idle_windows) handle.shared->idle_windows->wake_idle();
}

}  // namespace vyr::relay
