#include "stream_ends.hpp"

#include "net/try.hpp"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <cerrno>

namespace vyr::relay::detail {

using Socket = boost::asio::ip::tcp::socket;

void StreamEnds<Socket>::cancel(Socket& socket) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
}

void StreamEnds<Socket>::close(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void StreamEnds<Socket>::reset(Socket& socket) {
    // A zero linger time turns the close into a reset, which discards what is still queued for the peer.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

boost::asio::awaitable<boost::system::error_code> StreamEnds<Socket>::shutdown_send(Socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    co_return ec;
}

boost::asio::awaitable<boost::system::error_code> StreamEnds<Socket>::wait_readable(Socket& socket) {
    auto [ec] = co_await socket.async_wait(Socket::wait_read, kTry);
    co_return ec;
}

bool StreamEnds<Socket>::has_unread(Socket& socket) {
    boost::system::error_code ec;
    return socket.available(ec) > 0 && !ec;
}

// A reset shows as an error condition on the socket (EPOLLERR and EPOLLHUP), which a wait for errors sees
// without taking any byte the window sent.
boost::asio::awaitable<boost::system::error_code> StreamEnds<Socket>::wait_failure(Socket& socket,
                                                                                  boost::asio::cancellation_slot slot) {
    auto [ec] = co_await socket.async_wait(Socket::wait_error, boost::asio::bind_cancellation_slot(slot, kTry));
    if (ec) co_return ec;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    co_return error ? boost::system::error_code(error, boost::system::system_category())
                    : boost::system::error_code(boost::asio::error::eof);
}

void StreamEnds<TlsStream>::cancel(TlsStream& stream) {
    boost::system::error_code ignored;
    stream.socket().cancel(ignored);
}

void StreamEnds<TlsStream>::close(TlsStream& stream) { stream.close(); }

boost::asio::awaitable<boost::system::error_code> StreamEnds<TlsStream>::shutdown_send(TlsStream& stream) {
    auto [ec, n] = co_await stream.async_shutdown_send(kTry);
    co_return ec;
}

}  // namespace vyr::relay::detail
