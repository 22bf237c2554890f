/*
 * Runs a TLS HTTP/1.1 test server that reads each request with Beast, records it in shared state,
 * asks the responder for a Reply, and writes that reply itself through answer. The responder can
 * script well-formed framings as well as misbehaviours such as resets, silence, raw bytes or a
 * WebSocket echo. The recorded requests and the responder live in a Shared object that the
 * per-connection lambda captures by shared_ptr; its mutex guards both, and changed wakes
 * wait_for_requests. Reply heads are built as plain text, so headers go out in the reply's order
 * and the only framing is what answer adds.
 */
#include "vyr/test/http_bastion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

namespace vyr::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// With this token each co_await yields a tuple that starts with the error_code instead of
// throwing.
constexpr auto kTry = asio::as_tuple(asio::use_awaitable);
// A recorded body keeps only its first 64 KiB, while body_size counts every byte received.
constexpr std::size_t kKeptBody = 64 * 1024;

// framing is zero or more complete header lines ending in CRLF. For status 200, a header "X: y"
// and framing "Content-Length: 5\r\n" this gives "HTTP/1.1 200 OK\r\nX: y\r\nContent-Length:
// 5\r\n\r\n".
std::string head_text(const Reply& reply, std::string_view framing) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += framing;
    text += "\r\n";
    return text;
}

// Returns the write's error, so a true result means failure and callers write `!co_await
// write_text(...)` for success.
asio::awaitable<error_code> write_text(TlsStream& stream, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTry);
    co_return ec;
}

// Closes the TCP socket beneath TLS without sending a close_notify.
asio::awaitable<void> reset(TlsStream& stream) {
    // SO_LINGER with 0 turns the close into a reset.
    error_code ignored;
    stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.next_layer().close(ignored);
    co_return;
}

// Echoes every read back to the peer; on a clean TLS end it sends after_eof before closing.
asio::awaitable<void> raw_echo(TlsStream& stream, std::string_view after_eof) {
    char buffer[8192];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTry);
        // Only a TLS close ends the peer's stream; a bare TCP end is a truncation, which a server on OpenSSL
        // takes as an error: it drops the connection without sending what it had left.
        if (ec == asio::error::eof) {
            if (!co_await write_text(stream, after_eof)) {
                // The peer's close has arrived: send ours without waiting for another.
                co_await stream.async_shutdown(kTry);
            }
            break;
        }
        if (ec) break;
        // Each read is written back whole before the next read.
        if (auto [wec, w] = co_await asio::async_write(stream, asio::buffer(buffer, n), kTry); wec) break;
    }
    // The socket is closed on every exit from the loop.
    error_code ignored;
    stream.next_layer().close(ignored);
}

// Answers one request. Returns whether the connection may carry another.
asio::awaitable<bool> answer(TlsStream& stream, const Reply& reply, const http::request<http::buffer_body>& req) {
    using M = Reply::Misbehaviour;
    // Misbehaviours are checked before body_kind, and each of them ends the connection by
    // returning false.
    switch (reply.misbehaviour) {
        case M::CloseWithoutAnswer: {
            error_code ignored;
            stream.next_layer().close(ignored);
            co_return false;
        }
        case M::NeverAnswer: {
            // Holds the connection open without sending a byte until the 24-hour timer fires.
            asio::steady_timer wait(stream.get_executor(), std::chrono::hours(24));
            co_await wait.async_wait(kTry);
            co_return false;
        }
        case M::ResetMidBody: {
            // The head promises the whole body but only half is sent, e.g. a 10-byte body gets
            // "Content-Length: 10", then 5 bytes, then the reset.
            const std::string framing = "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            co_await write_text(stream, head_text(reply, framing) + reply.body.substr(0, reply.body.size() / 2));
            co_await reset(stream);
            co_return false;
        }
        case M::RawEcho:
            // The head carries no framing, and after_head follows it directly; echoing starts only
            // if that write succeeded.
            if (co_await write_text(stream, head_text(reply, "") + reply.after_head)) co_return false;
            co_await raw_echo(stream, reply.after_eof);
            co_return false;
        case M::Raw: {
            // A piece of 0 sends after_head in one write; with 10 bytes and a piece of 4 the
            // writes are 4, 4 and 2 bytes.
            const std::size_t piece = reply.piece ? reply.piece : reply.after_head.size();
            for (std::size_t at = 0; at < reply.after_head.size(); at += piece)
                if (co_await write_text(stream, std::string_view(reply.after_head).substr(at, piece))) co_return false;
            for (std::uint64_t i = 0; i < reply.repeat; ++i)
                if (co_await write_text(stream, reply.filler)) co_return false;
            // After filler has been written repeat times, a TLS shutdown ends the response.
            co_await stream.async_shutdown(kTry);
            co_return false;
        }
        case M::WebSocketEcho: {
            // The WebSocket runs over the same TLS stream by reference and accepts with the
            // request already parsed, so the upgrade is not read twice; the decorator copies the
            // reply's headers into the 101 response.
            beast::websocket::stream<TlsStream&> ws(stream);
            ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::response_type& res) {
                for (const auto& [name, value] : reply.headers) res.insert(name, value);
            }));
            if (auto [ec] = co_await ws.async_accept(req, kTry); ec) co_return false;
            beast::flat_buffer message;
            for (;;) {
                auto [ec, n] = co_await ws.async_read(message, kTry);
                if (ec) break;
                // Each message is echoed with the frame type it arrived with, text or binary.
                ws.text(ws.got_text());
                if (auto [wec, w] = co_await ws.async_write(message.data(), kTry); wec) break;
                // Emptying the buffer keeps the previous message out of the next read.
                message.consume(message.size());
            }
            co_return false;
        }
        case M::None: break;
    }

    using B = Reply::Body;
    // Only Fixed, None, Chunked and Huge can return true, so only these let the same connection
    // carry another request.
    switch (reply.body_kind) {
        case B::Fixed:
            co_return !co_await write_text(
                stream, head_text(reply, "Content-Length: " + std::to_string(reply.body.size()) + "\r\n") + reply.body);
        case B::None:
            co_return !co_await write_text(stream, head_text(reply, ""));
        case B::UntilClose: {
            // No length is sent, so the body ends with the TLS shutdown.
            co_await write_text(stream, head_text(reply, "") + reply.body);
            co_await stream.async_shutdown(kTry);
            co_return false;
        }
        case B::Chunked: {
            std::string text = head_text(reply, "Transfer-Encoding: chunked\r\n");
            for (const auto& chunk : reply.chunks) {
                char size[32];
                // Chunk sizes are hex, e.g. a 300-byte chunk starts with "12c\r\n"; the zero-size
                // chunk after the loop ends the body.
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                text += size + chunk + "\r\n";
            }
            co_return !co_await write_text(stream, text + "0\r\n\r\n");
        }
        case B::Huge: {
            if (co_await write_text(stream, head_text(reply, "Content-Length: " + std::to_string(reply.size) + "\r\n")))
                co_return false;
            // Sends reply.size bytes of a repeating a–z pattern in 256 KiB blocks, e.g. 600 KiB
            // goes out as 256, 256 and 88 KiB.
            std::string block(256 * 1024, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
            for (std::uint64_t left = reply.size; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                if (co_await write_text(stream, std::string_view(block).substr(0, n))) co_return false;
                left -= n;
            }
            co_return true;
        }
        case B::Endless: {
            if (co_await write_text(stream, head_text(reply, "Transfer-Encoding: chunked\r\n"))) co_return false;
            // 0x1000 is 4096, matching the chunk's 4096 'e' bytes; the loop writes until a write
            // fails.
            const std::string chunk = "1000\r\n" + std::string(0x1000, 'e') + "\r\n";
            while (!co_await write_text(stream, chunk)) {
            }
            co_return false;
        }
    }
    co_return false;
}

}  // namespace

// The match ignores case, and every matching header is returned in the order it arrived.
std::vector<std::string> RecordedRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) out.push_back(v);
    return out;
}

// Until the body assigns the responder, a request finds it empty and is answered with a
// default-constructed Reply.
HttpBastion::HttpBastion(Certificate certificate, Responder responder, int threads, std::string address,
                         std::uint16_t port)
    : shared_(std::make_shared<Shared>()),
      server_({.certificate = std::move(certificate), .address = std::move(address), .port = port, .threads = threads},
              [shared = shared_](TlsStream& stream) -> asio::awaitable<void> {
                  // buffer lives across loop passes, so bytes of a pipelined next request that
                  // came in with the current one are kept.
                  beast::flat_buffer buffer;
                  for (;;) {
                      http::request_parser<http::buffer_body> parser;
                      // The body has no limit because it is read in 64 KiB pieces and only
                      // kKeptBody of it is stored.
                      parser.header_limit(1 << 20);
                      parser.body_limit(boost::none);
                      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTry); ec) co_return;
                      RecordedRequest record;
                      const auto& head = parser.get();
                      record.method = std::string(head.method_string());
                      record.target = std::string(head.target());
                      record.version = head.version();
                      for (const auto& field : head) record.headers.emplace_back(field.name_string(), field.value());
                      auto chunk = std::make_unique<char[]>(64 * 1024);
                      // Each pass points the body at chunk; a full chunk makes async_read stop
                      // with need_buffer, and the bytes received equal 64 KiB minus the size left.
                      while (!parser.is_done()) {
                          parser.get().body().data = chunk.get();
                          parser.get().body().size = 64 * 1024;
                          auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTry);
                          if (ec && ec != http::error::need_buffer) co_return;
                          const std::size_t got = 64 * 1024 - parser.get().body().size;
                          if (record.body.size() < kKeptBody)
                              record.body.append(chunk.get(), std::min(got, kKeptBody - record.body.size()));
                          record.body_size += got;
                      }
                      Reply reply;
                      {
                          // Recording and the responder call share one lock, so responders run one
                          // at a time and never overlap set_responder.
                          std::lock_guard lock(shared->mutex);
                          shared->requests.push_back(record);
                          if (shared->responder) reply = shared->responder(record);
                      }
                      shared->changed.notify_all();
                      // The parsed request goes along so that a WebSocket upgrade can accept it.
                      if (!co_await answer(stream, reply, parser.get())) co_return;
                  }
              }) {
    shared_->responder = std::move(responder);
}

void HttpBastion::set_responder(Responder responder) {
    std::lock_guard lock(shared_->mutex);
    shared_->responder = std::move(responder);
}

std::vector<RecordedRequest> HttpBastion::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

// Waits at most five seconds and returns whether at least count requests have been recorded.
bool HttpBastion::wait_for_requests(std::size_t count) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->requests.size() >= count; });
}

}  // namespace vyr::test
