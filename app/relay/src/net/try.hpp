#pragma once
// The completion token of the relay's awaited operations: a failure comes back as a value beside the result,
// never as an exception, since nothing a peer does may throw.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr::relay::detail {

inline constexpr auto kTry = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vyr::relay::detail
