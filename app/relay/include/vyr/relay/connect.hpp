#pragma once
// Reaching the bastion: TCP then TLS, each under a 10-second limit, trusting exactly one certificate.
// Trust rests on the pin alone: no chain, name, date or revocation is checked, but the handshake signature
// is still verified against the presented certificate's key.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/relay/error.hpp"
#include "vyr/relay/target.hpp"
#include "vyr/relay/tls_stream.hpp"

namespace vyr::relay {

inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// The server-certificate check of one connection: records the leaf's fingerprint, then accepts it when it
// matches the pin (or always, without a pin).
class PinVerifier {
public:
    explicit PinVerifier(std::optional<std::string> pinned) : pinned_(std::move(pinned)) {}

    // The pin in comparison form; none accepts every certificate.
    const std::optional<std::string>& pinned() const { return pinned_; }
    // Display form of the last end-entity certificate checked; none before the first check.
    std::optional<std::string> seen() const;

    // Records the fingerprint of `leaf_der`, then decides. Called by the TLS library during the handshake.
    bool check_certificate(std::span<const unsigned char> leaf_der);

    // The handshake signature schemes offered and accepted, in order of preference (TLS names).
    static std::vector<std::string_view> signature_schemes();

    void describe(std::ostream& out) const;

private:
    friend struct PinVerifierHooks;

    std::optional<std::string> pinned_;
    std::vector<unsigned char> leaf_as_sent_;  // handshake thread only, until the check
    mutable std::mutex seen_mutex_;
    std::optional<std::string> seen_;
};

// A TLS connection to the bastion that keeps its own configuration and verifier alive.
class BastionStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Stream = TlsStream;

    BastionStream(Socket socket, std::shared_ptr<boost::asio::ssl::context> config,
                  std::shared_ptr<PinVerifier> verifier);

    Stream& stream() { return stream_; }
    const std::shared_ptr<PinVerifier>& verifier() const { return verifier_; }

private:
    // Declared first so they outlive the stream that refers to them.
    std::shared_ptr<PinVerifier> verifier_;
    std::shared_ptr<boost::asio::ssl::context> config_;
    Stream stream_;
};

struct BastionConnection {
    std::unique_ptr<BastionStream> stream;  // handshake complete, ready for HTTP/1.1
    std::string seen;                       // display-form fingerprint the verifier recorded, or empty
};

// A fresh TLS client configuration whose only certificate check is a new PinVerifier for `pin`.
std::pair<std::shared_ptr<boost::asio::ssl::context>, std::shared_ptr<PinVerifier>> tls_client_config(
    const std::optional<std::string>& pin);

// Builds, ahead of time, the configuration and verifier that the next connection made with `pin` on the
// calling thread takes instead of building its own, so that building them is off that connection's road.
// It is new and goes to that one connection alone; a newer one replaces it if it has not been taken.
void prepare_tls_client_config(const std::optional<std::string>& pin);


// TCP (10 s, resolution included), TCP_NODELAY, then the TLS handshake (10 s). The returned stream's I/O
// objects use a strand of the caller's executor of their own.
boost::asio::awaitable<std::expected<BastionConnection, RelayError>> connect_bastion(
    BastionTarget target, std::optional<std::string> pin);

// Handshake without a pin, close at once, and give the fingerprint the server presented.
boost::asio::awaitable<std::expected<std::string, RelayError>> relay_probe(BastionTarget target);

// The TLS server name for a host: true with `is_dns` set when it can be sent as SNI, true with `is_dns`
// cleared for an IP address, false when it is neither.
bool tls_server_name(std::string_view host, bool& is_dns);

// "message (os error N)" for a system error, the library's message otherwise.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace vyr::relay
