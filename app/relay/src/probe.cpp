// The probe: a handshake that only reads the certificate the server presents.

#include "vyr/relay/connect.hpp"

namespace vyr::relay {

boost::asio::awaitable<std::expected<std::string, RelayError>> relay_probe(BastionTarget target) {
    auto connection = co_await connect_bastion(std::move(target), std::nullopt);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Dropping the stream closes the connection without a byte of application data.
    co_return std::move(connection->seen);
}

}  // namespace vyr::relay
