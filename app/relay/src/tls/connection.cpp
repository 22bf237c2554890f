// Opening a connection to the bastion: TCP with its time limit, then the pinned TLS handshake with its own.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "net/lookup.hpp"
#include "net/socket.hpp"
#include "net/try.hpp"
#include "vyr/relay/connect.hpp"
#include "vyr/runtime/pool.hpp"

namespace vyr::relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using detail::kTry;

// The connection's two time limits on one timer: the connect's, then the handshake's. The handshake's
// starts later, so it also ends later: the timer is armed once, for the connect's end, and when it goes off
// during the handshake it waits on to the handshake's own end. An expiry closes the socket that the step
// under way waits on. The timer and the steps share one executor that runs one thing at a time, so the flags
// and the close never race the step's resumption.
class Limits {
public:
    Limits(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point connect_deadline)
        : state_(std::make_shared<State>()), timer_(ex, connect_deadline) {
        state_->timer = &timer_;
        state_->deadline = connect_deadline;
        wait(state_);
    }
    ~Limits() {
        state_->finished = true;
        timer_.cancel();
    }
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;

    // The socket that an expiry closes from now on.
    void watch(tcp::socket& socket) { state_->socket = &socket; }
    // The handshake's limit, from now, replaces the connect's.
    void start_handshake(tcp::socket& socket) {
        state_->deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
        state_->socket = &socket;
    }
    // Whether the limit of the step that just returned had passed; asked as soon as its wait returns.
    bool expired() const { return state_->expired; }

private:
    struct State {
        bool finished = false;
        bool expired = false;
        std::chrono::steady_clock::time_point deadline;
        asio::steady_timer* timer = nullptr;  // valid until `finished`
        tcp::socket* socket = nullptr;
    };

    static void wait(const std::shared_ptr<State>& state) {
        state->timer->async_wait([state](error_code ec) {
            if (ec || state->finished) return;
            if (std::chrono::steady_clock::now() < state->deadline) {
                state->timer->expires_at(state->deadline);
                return wait(state);
            }
            state->expired = true;
            error_code ignored;
            if (state->socket) state->socket->close(ignored);
        });
    }

    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// Tries every address in the resolver's order, each on a new close-on-exec socket, until one connects.
// Ends early when the time limit has closed the socket; "could not resolve to any address" when there is
// none to try.
asio::awaitable<std::expected<void, std::string>> connect_any(const std::vector<tcp::endpoint>& endpoints,
                                                              tcp::socket& socket) {
    if (endpoints.empty()) co_return std::unexpected("could not resolve to any address");
    error_code ec;
    for (const auto& endpoint : endpoints) {
        error_code ignored;
        socket.close(ignored);
        ec = co_await detail::connect_socket(socket, endpoint);
        if (!ec || ec == asio::error::operation_aborted) break;  // connected, or aborted by the time limit
    }
    if (ec) co_return std::unexpected(io_error_text(ec));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<BastionConnection, RelayError>> connect_here(BastionTarget target,
                                                                           std::optional<std::string> pin,
                                                                           std::shared_ptr<TlsConfigStock> stock) {
    const auto ex = co_await asio::this_coro::executor;

    // 1. TCP, one limit over resolution and every attempt. A name is looked up on a thread that the limit
    //    can walk away from; an address is used as it is.
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    std::vector<tcp::endpoint> endpoints;
    error_code not_address;
    if (auto address = asio::ip::make_address(target.host, not_address); !not_address) {
        endpoints.emplace_back(address, target.port);
    } else {
        auto answer = co_await detail::lookup_host(target.host, target.port, deadline);
        if (!answer) co_return std::unexpected(RelayError::unreachable("délai dépassé"));
        if (!*answer) co_return std::unexpected(RelayError::unreachable(std::move(answer->error())));
        endpoints = std::move(**answer);
    }
    tcp::socket socket(ex);
    Limits limits(ex, deadline);
    limits.watch(socket);
    {
        auto connected = co_await connect_any(endpoints, socket);
        if (limits.expired()) co_return std::unexpected(RelayError::unreachable("délai dépassé"));
        if (!connected) co_return std::unexpected(RelayError::unreachable(std::move(connected.error())));
    }

    // 2. Small requests go out at once; a failure here costs only latency.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // 3. A configuration and verifier of this connection's own, and its TLS object, built ahead when the
    //    relay has a stock.
    TlsClientSetup setup = stock ? stock->take() : TlsClientSetup{tls_client_config(pin), nullptr};

    // 4. Only after TCP, so an unreachable host is reported as such even with an invalid name.
    bool is_dns = false;
    if (!tls_server_name(target.host, is_dns))
        co_return std::unexpected(RelayError::tls_failed("nom de serveur invalide"));

    const std::shared_ptr<PinVerifier> verifier = setup.config.second;
    auto stream = std::make_unique<BastionStream>(std::move(socket), std::move(setup), stock);
    if (is_dns) SSL_set_tlsext_host_name(stream->stream().native_handle(), target.host.c_str());

    // 5. The handshake under a limit of its own.
    auto& tls = stream->stream();
    limits.start_handshake(tls.socket());
    auto [ec, unused] = co_await tls.async_handshake(kTry);
    if (limits.expired())
        co_return std::unexpected(RelayError::unreachable("délai dépassé pendant la poignée de main TLS"));
    std::string seen = verifier->seen().value_or("");
    if (ec) {
        std::string text = io_error_text(ec);
        if (text.find("CERT_MISMATCH") != std::string::npos)
            co_return std::unexpected(RelayError::cert_mismatch(std::move(seen)));
        co_return std::unexpected(RelayError::tls_failed(std::move(text)));
    }
    co_return BastionConnection{std::move(stream), std::move(seen)};
}

// Whether `ex` runs one thing at a time: a worker of the program's runtime (one thread per context) or a
// strand. Anything else (an io_context run by several threads) gets a strand for the connection.
bool runs_one_at_a_time(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
        return true;
    return runtime::Pool::of(ex) != nullptr;
}

asio::awaitable<std::expected<BastionConnection, RelayError>> connect(BastionTarget target,
                                                                      std::optional<std::string> pin,
                                                                      std::shared_ptr<TlsConfigStock> stock) {
    const auto ex = co_await asio::this_coro::executor;
    if (runs_one_at_a_time(ex)) co_return co_await connect_here(std::move(target), std::move(pin), std::move(stock));
    // Its timer and its I/O never run at the same time, while many connections run in parallel on the
    // context's threads.
    co_return co_await asio::co_spawn(asio::make_strand(ex),
                                      connect_here(std::move(target), std::move(pin), std::move(stock)),
                                      asio::use_awaitable);
}

SSL* ssl_of(TlsClientSetup& setup) {
    if (!setup.ssl) setup.ssl = new_ssl(setup.config);
    return setup.ssl.release();
}

}  // namespace

BastionStream::BastionStream(Socket socket, TlsClientSetup setup, std::weak_ptr<TlsConfigStock> stock)
    : verifier_(setup.config.second),
      config_(setup.config.first),
      stock_(std::move(stock)),
      stream_(std::move(socket), ssl_of(setup)) {}

// The socket closes here, on the connection's own thread; the TLS state goes to the stock's thread when
// there is one, off the path of the window's next request.
BastionStream::~BastionStream() {
    if (auto stock = stock_.lock()) stock->dispose(stream_.release_ssl(), {std::move(config_), std::move(verifier_)});
}

asio::awaitable<std::expected<BastionConnection, RelayError>> connect_bastion(BastionTarget target,
                                                                              std::optional<std::string> pin) {
    return connect(std::move(target), std::move(pin), nullptr);
}

asio::awaitable<std::expected<BastionConnection, RelayError>> connect_bastion(BastionTarget target,
                                                                              std::shared_ptr<TlsConfigStock> stock) {
    std::optional<std::string> pin = stock->pin();
    return connect(std::move(target), std::move(pin), std::move(stock));
}

}  // namespace vyr::relay
