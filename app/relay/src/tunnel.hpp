#pragma once
// The two-way tunnel of an agreed upgrade (web sockets): bytes copied unchanged between the window's
// connection and the bastion's, each direction ending on its own.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <memory>
#include <span>

#include "window.hpp"

namespace vyr::relay::detail {

inline constexpr std::size_t kTunnelBuffer = 8192;

// One direction: bytes already read behind the head first, then whatever arrives. The end of the source
// ends the destination's sending side; any failure closes both connections, which ends the other side too.
template <class From, class To, class CloseBoth>
asio::awaitable<void> copy_one_way(From& from, To& to, beast::flat_buffer& already_read, std::span<char> buffer,
                                   CloseBoth& close_both) {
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
            if (co_await StreamEnds<To>::shutdown_send(to)) close_both();
            co_return;
        }
        if (!ec) std::tie(ec, n) = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTry);
        if (ec) {
            close_both();
            co_return;
        }
    }
}

// Copies both ways until both directions have ended or one has failed, then closes both connections.
template <class Window, class Bastion>
asio::awaitable<void> tunnel_upgrade(Window& window, beast::flat_buffer& window_bytes, Bastion& bastion,
                                     beast::flat_buffer& bastion_bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto close_both = [&] {
        StreamEnds<Window>::close(window);
        StreamEnds<Bastion>::close(bastion);
    };
    // Two buffers, allocated once when copying starts.
    auto buffers = std::make_unique<std::array<char, 2 * kTunnelBuffer>>();
    std::span<char> to_bastion(buffers->data(), kTunnelBuffer);
    std::span<char> to_window(buffers->data() + kTunnelBuffer, kTunnelBuffer);

    co_await (copy_one_way(window, bastion, window_bytes, to_bastion, close_both) &&
              copy_one_way(bastion, window, bastion_bytes, to_window, close_both));
    close_both();
}

}  // namespace vyr::relay::detail
