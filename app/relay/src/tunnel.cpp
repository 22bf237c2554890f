// The two-way tunnel of an agreed upgrade (web sockets): bytes copied unchanged between the window's
// connection and the bastion's, each direction ending on its own.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "exchange.hpp"

namespace vyr::relay::detail {
namespace {

using namespace asio::experimental::awaitable_operators;

inline constexpr std::size_t kTunnelBuffer = 8192;

// Shuts the writing side of a plain socket, or of the TCP connection under a TLS stream. The TLS side goes
// without a close_notify: sending one while the other direction is still reading is not something the TLS
// stream offers, and the bastion reads the end of the connection all the same.
void shutdown_writing(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// One direction: bytes already read behind the head first, then whatever arrives. The end of the source
// closes the destination's writing side; any failure closes both connections, which ends the other side too.
template <class From, class To>
asio::awaitable<void> copy_one_way(From& from, To& to, tcp::socket& to_socket, beast::flat_buffer& already_read,
                                   std::span<char> buffer, std::function<void()> close_both) {
    if (already_read.size()) {
        auto [ec, n] = co_await asio::async_write(to, already_read.data(), kTry);
        already_read.consume(already_read.size());
        if (ec) {
            close_both();
            co_return;
        }
    }
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTry);
        if (ec == asio::error::eof) {
            shutdown_writing(to_socket);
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
    auto& bastion = upstream->tls->stream();
    auto& bastion_socket = bastion.next_layer();
    auto close_both = [&] {
        boost::system::error_code ignored;
        window.close(ignored);
        bastion_socket.close(ignored);
    };
    // Two buffers, allocated once when copying starts.
    auto buffers = std::make_unique<std::array<char, 2 * kTunnelBuffer>>();
    std::span<char> to_bastion(buffers->data(), kTunnelBuffer);
    std::span<char> to_window(buffers->data() + kTunnelBuffer, kTunnelBuffer);

    co_await (copy_one_way(window, bastion, bastion_socket, window_bytes, to_bastion, close_both) &&
              copy_one_way(bastion, window, window, upstream->buffer, to_window, close_both));
    close_both();
}

}  // namespace vyr::relay::detail
