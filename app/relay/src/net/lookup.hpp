#pragma once
// Name lookups run on threads of their own that the caller can walk away from: the system resolver cannot
// be interrupted, and one slow name must not hold up the time limit of any other connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vyr::relay::detail {

// The addresses of `host` for TCP, in the resolver's order; the text of the failure otherwise.
using LookupAnswer = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

// Resolves `host` with the system's resolver on a thread of its own and waits for its answer until
// `deadline`. None when the deadline passes first: the lookup is abandoned, and its answer dropped when it
// comes. The calling coroutine's executor must run one step at a time (a strand or a one-thread context).
boost::asio::awaitable<std::optional<LookupAnswer>> lookup_host(std::string host, std::uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline);

}  // namespace vyr::relay::detail
