#pragma once
// The relay's sockets and name lookups. Every socket is close-on-exec from the moment it exists, so no
// program that Vyr's process starts (the web engine's helpers, a download opener) inherits a connection.
// Name lookups run on threads of their own that the caller can walk away from: the system resolver cannot
// be interrupted, and one slow name must not hold up the time limit of any other connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vyr::relay::detail {

// A new TCP socket for `protocol`, close-on-exec from the start, registered with the socket's executor.
boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket,
                                      const boost::asio::ip::tcp& protocol);

// The addresses of `host` for TCP, in the resolver's order; the text of the failure otherwise.
using LookupAnswer = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

// Resolves `host` with the system's resolver on a thread of its own and waits for its answer until
// `deadline`. None when the deadline passes first: the lookup is abandoned, and its answer dropped when it
// comes. The calling coroutine's executor must run one step at a time (a strand or a one-thread context).
boost::asio::awaitable<std::optional<LookupAnswer>> lookup_host(std::string host, std::uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline);

}  // namespace vyr::relay::detail
