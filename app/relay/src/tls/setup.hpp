#pragma once
// A configuration with its TLS object, made in a given library context.

#include <openssl/types.h>

#include <optional>
#include <string>

#include "vyr/relay/tls_config.hpp"

namespace vyr::relay {

TlsClientSetup new_tls_client_setup(const std::optional<std::string>& pin, OSSL_LIB_CTX* library);

}  // namespace vyr::relay
