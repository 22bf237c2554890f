// The relay's window connections over sockets, each forwarding to the bastion over a pinned TLS connection.

#include "exchange.hpp"
#include "memory.hpp"
#include "vyr/relay/connect.hpp"

namespace vyr::relay::detail {
namespace {

// The bastion connection of one request.
struct ConnectBastion {
    asio::awaitable<std::expected<std::unique_ptr<BastionStream>, RelayError>> operator()(
        const RelayState& state) const {
        // The configuration comes from the relay's stock, built ahead off the request's path.
        auto connection = co_await connect_bastion(state.target, state.configs);
        if (!connection) co_return std::unexpected(std::move(connection.error()));
        co_return std::move(connection->stream);
    }
};

}  // namespace

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const RelayState> state) {
    const LiveConnection live(socket.get_executor());
    ConnectBastion connect;
    co_await serve_connection(socket, std::move(state), connect);
}

}  // namespace vyr::relay::detail
