// Opening a connection to the bastion: TCP with its time limit, then the pinned TLS handshake with its own.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "net/lookup.hpp"
#include "net/socket.hpp"
#include "vyr/relay/connect.hpp"

namespace vyr::relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

// A time limit over one step: when it passes first, `on_expiry` aborts what the step waits on. The timer
// and the step share the connection's strand, so the flag and the abort never race the step's resumption.
class StepLimit {
public:
    template <class Executor, class OnExpiry>
    StepLimit(const Executor& ex, std::chrono::steady_clock::duration limit, OnExpiry on_expiry)
        : state_(std::make_shared<State>()), timer_(ex, limit) {
        timer_.async_wait([state = state_, on_expiry = std::move(on_expiry)](error_code ec) {
            if (ec || state->finished) return;
            state->expired = true;
            on_expiry();
        });
    }
    ~StepLimit() { finish(); }

    // Called as soon as the step's wait returns; a late expiry then does nothing.
    bool finish() {
        state_->finished = true;
        timer_.cancel();
        return state_->expired;
    }

private:
    struct State {
        bool finished = false;
        bool expired = false;
    };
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
        if ((ec = detail::open_socket(socket, endpoint.protocol()))) continue;
        std::tie(ec) = co_await socket.async_connect(endpoint, kTry);
        if (!ec || !socket.is_open()) break;  // connected, or aborted by the time limit
    }
    if (ec) co_return std::unexpected(io_error_text(ec));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<BastionConnection, RelayError>> connect_on_strand(BastionTarget target,
                                                                                std::optional<std::string> pin) {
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
    {
        StepLimit limit(ex, deadline - std::chrono::steady_clock::now(), [&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        auto connected = co_await connect_any(endpoints, socket);
        if (limit.finish()) co_return std::unexpected(RelayError::unreachable("délai dépassé"));
        if (!connected) co_return std::unexpected(RelayError::unreachable(std::move(connected.error())));
    }

    // 2. Small requests go out at once; a failure here costs only latency.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // 3. A configuration and verifier of this connection's own.
    auto [config, verifier] = tls_client_config(pin);

    // 4. Only after TCP, so an unreachable host is reported as such even with an invalid name.
    bool is_dns = false;
    if (!tls_server_name(target.host, is_dns))
        co_return std::unexpected(RelayError::tls_failed("nom de serveur invalide"));

    auto stream = std::make_unique<BastionStream>(std::move(socket), std::move(config), verifier);
    if (is_dns) SSL_set_tlsext_host_name(stream->stream().native_handle(), target.host.c_str());

    // 5. The handshake under a limit of its own.
    error_code ec;
    {
        auto& tls = stream->stream();
        StepLimit limit(ex, kHandshakeLimit, [&tls] { tls.close(); });
        std::tie(ec, std::ignore) = co_await tls.async_handshake(kTry);
        if (limit.finish())
            co_return std::unexpected(RelayError::unreachable("délai dépassé pendant la poignée de main TLS"));
    }
    std::string seen = verifier->seen().value_or("");
    if (ec) {
        std::string text = io_error_text(ec);
        if (text.find("CERT_MISMATCH") != std::string::npos)
            co_return std::unexpected(RelayError::cert_mismatch(std::move(seen)));
        co_return std::unexpected(RelayError::tls_failed(std::move(text)));
    }
    co_return BastionConnection{std::move(stream), std::move(seen)};
}

SSL* make_ssl(asio::ssl::context& config) {
    SSL* ssl = SSL_new(config.native_handle());
    if (!ssl) throw std::bad_alloc();
    return ssl;
}

}  // namespace

BastionStream::BastionStream(Socket socket, std::shared_ptr<asio::ssl::context> config,
                             std::shared_ptr<PinVerifier> verifier)
    : verifier_(std::move(verifier)), config_(std::move(config)), stream_(std::move(socket), make_ssl(*config_)) {}

asio::awaitable<std::expected<BastionConnection, RelayError>> connect_bastion(BastionTarget target,
                                                                              std::optional<std::string> pin) {
    // Each connection gets a strand of its own: its timers and its I/O never run at the same time, while
    // many connections run in parallel on the runtime's threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(target), std::move(pin)),
                                      asio::use_awaitable);
}

}  // namespace vyr::relay
