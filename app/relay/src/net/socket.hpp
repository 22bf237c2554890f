#pragma once
// Every socket of the relay is close-on-exec from the moment it exists, so no program that Vyr's process
// starts (the web engine's helpers, a download opener) inherits a connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>

namespace vyr::relay::detail {

// Hands `fd`, a new descriptor of the relay's own (not a duplicate of another) that is already non-blocking,
// to `socket`.
boost::system::error_code assign_own_socket(boost::asio::ip::tcp::socket& socket,
                                            const boost::asio::ip::tcp& protocol, int fd);

// Opens `socket` (closed on entry), close-on-exec and non-blocking from the start, and connects it to
// `endpoint`, waiting on the socket's executor. An error with the socket still closed is the socket's own or an
// immediate refusal; operation_aborted means the wait was ended by closing the socket.
boost::asio::awaitable<boost::system::error_code> connect_socket(boost::asio::ip::tcp::socket& socket,
                                                                 const boost::asio::ip::tcp::endpoint& endpoint);

// Moves `socket`'s connection onto `executor`, whose worker may be another thread's: the socket there, or the
// failure. Either way `socket` is left closed, and what was pending on it ends with operation_aborted; a
// connection that could not be moved is reset, since whatever it carried was cut short.
std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> move_socket(
    boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& executor);

// What the peer of a connected socket has sent that is still unread, looked at without taking it: nothing yet,
// bytes, or its end (an orderly close, a reset or any other failure of the connection).
enum class Unread { Nothing, Bytes, End };
Unread peek_unread(boost::asio::ip::tcp::socket& socket);

}  // namespace vyr::relay::detail
