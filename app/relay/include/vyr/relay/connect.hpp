#pragma once
// Reaching the bastion: TCP then TLS, each under a 10-second limit, trusting exactly one certificate.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/relay/error.hpp"
#include "vyr/relay/io_error.hpp"
#include "vyr/relay/pin.hpp"
#include "vyr/relay/tls_config.hpp"
#include "vyr/relay/target.hpp"
#include "vyr/relay/tls_stream.hpp"

namespace vyr::relay {

inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// A TLS connection to the bastion that keeps its own configuration and verifier alive.
class BastionStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Stream = TlsStream;

    // Takes the configuration and the TLS object made from it for this connection (made here when null).
    // `stock`, when given and still there once the connection is dropped, frees its TLS state on its thread.
    BastionStream(Socket socket, TlsClientSetup setup, std::weak_ptr<TlsConfigStock> stock = {});
    ~BastionStream();
    BastionStream(const BastionStream&) = delete;
    BastionStream& operator=(const BastionStream&) = delete;

    Stream& stream() { return stream_; }
    const std::shared_ptr<PinVerifier>& verifier() const { return verifier_; }

private:
    // Declared first so they outlive the stream that refers to them.
    std::shared_ptr<PinVerifier> verifier_;
    std::shared_ptr<boost::asio::ssl::context> config_;
    std::weak_ptr<TlsConfigStock> stock_;
    Stream stream_;
};

struct BastionConnection {
    std::unique_ptr<BastionStream> stream;  // handshake complete, ready for HTTP/1.1
    std::string seen;                       // display-form fingerprint the verifier recorded, or empty
};

// TCP (10 s, resolution included), TCP_NODELAY, then the TLS handshake (10 s). The returned stream's I/O
// objects use the caller's executor when it runs one thing at a time (a worker of the program's runtime, or
// a strand), and a strand of it of their own otherwise.
boost::asio::awaitable<std::expected<BastionConnection, RelayError>> connect_bastion(
    BastionTarget target, std::optional<std::string> pin);

// The same with a configuration taken from `stock` (which must be set), built ahead for the stock's pin.
boost::asio::awaitable<std::expected<BastionConnection, RelayError>> connect_bastion(
    BastionTarget target, std::shared_ptr<TlsConfigStock> stock);

// Handshake without a pin, close at once, and give the fingerprint the server presented.
boost::asio::awaitable<std::expected<std::string, RelayError>> relay_probe(BastionTarget target);

// The TLS server name for a host: true with `is_dns` set when it can be sent as SNI, true with `is_dns`
// cleared for an IP address, false when it is neither.
bool tls_server_name(std::string_view host, bool& is_dns);

}  // namespace vyr::relay
