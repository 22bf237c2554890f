#pragma once
// The TLS client configuration of one bastion connection: made for that connection alone, never shared.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vyr/relay/pin.hpp"

namespace vyr::relay {

// A fresh TLS client configuration whose only certificate check is a new PinVerifier for `pin`.
std::pair<std::shared_ptr<boost::asio::ssl::context>, std::shared_ptr<PinVerifier>> tls_client_config(
    const std::optional<std::string>& pin);

// Builds, ahead of time, the configuration and verifier that the next connection made with `pin` on the
// calling thread takes instead of building its own, so that building them is off that connection's road.
// It is new and goes to that one connection alone; a newer one replaces it if it has not been taken.
void prepare_tls_client_config(const std::optional<std::string>& pin);

}  // namespace vyr::relay
