#pragma once
// Name lookups run on threads of their own that the caller can walk away from: the system resolver cannot
// be interrupted, and one slow name must not hold up the time limit of any other connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vyr::relay::detail {

// At most this many lookups run in the resolver at once; more wait for one of them to end. A resolver that
// hangs can hold this many threads, no more, however many requests wait for it.
inline constexpr std::size_t kMaxLookupThreads = 8;

// The addresses of `host` for TCP, in the resolver's order; the text of the failure otherwise.
using LookupAnswer = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

// Resolves `host` with the system's resolver on a lookup thread and waits for its answer until `deadline`.
// Callers that ask for the same host and port while a lookup of it is under way (or waiting for a thread) wait
// for that one and share its answer. None when the deadline passes first: the caller walks away, and the lookup
// keeps nothing of the caller or its runtime. The calling coroutine's executor must run one step at a time (a
// strand or a one-thread context).
boost::asio::awaitable<std::optional<LookupAnswer>> lookup_host(std::string host, std::uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline);

}  // namespace vyr::relay::detail
