// The probe: a handshake that only reads the certificate the server presents.

#include "vyr/relay/connect.hpp"

namespace vyr::relay {

boost::asio::awaitable<std::expected<std::string, RelayError>> relay_probe(BastionTarget target) {
    auto connection = co_await connect_bastion(std::move(target), std::nullopt);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The client's last flight and the TLS close leave together, so the server sees its handshake through;
    // then dropping the stream closes the connection without a byte of application data. A socket without
    // room for them (not seen on a fresh connection) is simply closed.
    connection->stream->stream().try_shutdown_send();
    co_return std::move(connection->seen);
}

}  // namespace vyr::relay
