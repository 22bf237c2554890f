// The two-way tunnel of an agreed upgrade (web sockets): bytes copied unchanged between the window's
// connection and the bastion's, each direction ending on its own.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "exchange.hpp"
#include "memory.hpp"

namespace vyr::relay::detail {
namespace {

using namespace asio::experimental::awaitable_operators;

inline constexpr std::size_t kTunnelBuffer = 8192;

// Ends the writing side of the window's connection: a TCP end.
asio::awaitable<boost::system::error_code> shutdown_writing(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
}

// Ends the writing side of the bastion's connection: a TLS close, then the TCP end. The bastion's bytes go
// on arriving until it closes its side too.
asio::awaitable<boost::system::error_code> shutdown_writing(TlsStream& stream) {
    auto [ec, n] = co_await stream.async_shutdown_send(kTry);
    co_return ec;
}

// One direction: bytes already read behind the head first, then whatever arrives. The end of the source
// closes the destination's writing side; any failure closes both connections, which ends the other side too.
template <class From, class To>
asio::awaitable<void> copy_one_way(From& from, To& to, beast::flat_buffer& already_read, std::span<char> buffer,
                                   std::function<void()> close_both) {
    if (already_read.size()) {
        auto [ec, n] = co_await asio::async_write(to, already_read.data(), kTry);
        already_read.consume(already_read.size());
        if (ec) {
            close_both();
            co_return;
        }
    }
    already_read.shrink_to_fit();  // a tunnel may stay open and idle for hours
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTry);
        if (ec == asio::error::eof) {
            if (co_await shutdown_writing(to)) close_both();
            co_return;
        }
        if (!ec) std::tie(ec, n) = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTry);
        if (ec) {
            close_both();
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> tunnel_upgrade(tcp::socket window, beast::flat_buffer window_bytes,
                                     std::shared_ptr<Upstream> upstream) {
    const LiveConnection live(window.get_executor());
    auto& bastion = upstream->tls->stream();
    auto close_both = [&] {
        boost::system::error_code ignored;
        window.close(ignored);
        bastion.close();
    };
    // Two buffers, allocated once when copying starts.
    auto buffers = std::make_unique<std::array<char, 2 * kTunnelBuffer>>();
    std::span<char> to_bastion(buffers->data(), kTunnelBuffer);
    std::span<char> to_window(buffers->data() + kTunnelBuffer, kTunnelBuffer);

    co_await (copy_one_way(window, bastion, window_bytes, to_bastion, close_both) &&
              copy_one_way(bastion, window, upstream->buffer, to_window, close_both));
    close_both();
}

}  // namespace vyr::relay::detail
