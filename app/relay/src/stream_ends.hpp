#pragma once
// How the exchange ends each of its two connections, beyond reading and writing. The exchange is written once
// over its streams; each kind of stream it runs over says here how it is cancelled, closed, reset and shut
// down. Every operation is called on the stream's own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

#include "vyr/relay/tls_stream.hpp"

namespace vyr::relay::detail {

// Specialised for each stream the exchange runs over:
//   void cancel(S&)     pending operations end at once with operation_aborted; the stream stays usable
//   void close(S&)      an ordinary close; pending operations end with operation_aborted
//   void reset(S&)      an abortive close: the peer sees a reset, never an ordinary end (the window only)
//   awaitable<error_code> shutdown_send(S&)   ends the sending side; reading goes on (TLS: close_notify first)
//   awaitable<error_code> wait_readable(S&)   waits until bytes or the end can be read (the window only)
//   bool has_unread(S&)  bytes of the peer's wait to be read now (the window only)
//   awaitable<error_code> wait_failure(S&, cancellation_slot)   waits, without reading, until the connection
//                        fails (a reset): its error, or operation_aborted once the slot's signal ends the wait
//                        (optional: the window's socket)
//   optional<error_code> try_shutdown_send(S&)  shutdown_send when it completes at once; nothing when it would
//                                               wait (the bastion only)
//   Timer                a waitable timer on the stream's executor, for the limits of closing (its clock_type
//                        tells the time they are measured in)
template <class Stream>
struct StreamEnds;

template <>
struct StreamEnds<boost::asio::ip::tcp::socket> {
    using Socket = boost::asio::ip::tcp::socket;
    using Timer = boost::asio::steady_timer;
    static void cancel(Socket& socket);
    static void close(Socket& socket);
    static void reset(Socket& socket);
    static boost::asio::awaitable<boost::system::error_code> shutdown_send(Socket& socket);
    static boost::asio::awaitable<boost::system::error_code> wait_readable(Socket& socket);
    static bool has_unread(Socket& socket);
    static boost::asio::awaitable<boost::system::error_code> wait_failure(Socket& socket,
                                                                         boost::asio::cancellation_slot slot);
};

template <>
struct StreamEnds<TlsStream> {
    using Timer = boost::asio::steady_timer;
    static void cancel(TlsStream& stream);
    static void close(TlsStream& stream);
    static boost::asio::awaitable<boost::system::error_code> shutdown_send(TlsStream& stream);
    static std::optional<boost::system::error_code> try_shutdown_send(TlsStream& stream) {
        return stream.try_shutdown_send();
    }
};

}  // namespace vyr::relay::detail
