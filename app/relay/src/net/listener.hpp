#pragma once
// The relay's listening socket on 127.0.0.1.

#include <cstdint>
#include <expected>
#include <string>

namespace vyr::relay::detail {

// A non-blocking, close-on-exec socket listening on 127.0.0.1:`port` (0: a port the system picks), or the
// system's text of the failure.
std::expected<int, std::string> bind_listener(std::uint16_t port);

}  // namespace vyr::relay::detail
