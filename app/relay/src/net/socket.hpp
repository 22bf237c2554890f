#pragma once
// Every socket of the relay is close-on-exec from the moment it exists, so no program that Vyr's process
// starts (the web engine's helpers, a download opener) inherits a connection.

#include <boost/asio/ip/tcp.hpp>

namespace vyr::relay::detail {

// A new TCP socket for `protocol`, close-on-exec from the start, registered with the socket's executor.
boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket,
                                      const boost::asio::ip::tcp& protocol);

}  // namespace vyr::relay::detail
