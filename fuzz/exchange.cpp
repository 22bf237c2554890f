// The whole exchange, as the relay runs it, over streams in memory: the window's bytes and the bastion's come
// from the input, with where they split and when each side closes or breaks off.
//
// Input: parts separated by 0xFE. The first part is the window, each further one the bastion connection of the
// next forwarded request (a request beyond them finds the bastion unreachable). A part is a list of segments
// separated by 0xFF; a segment's first byte is its control: bits 0-5 times 8 is how many bytes the relay must
// have written to that peer before the segment comes (the peer waits for the answer, or for the request); bit 6
// ends the peer's sending behind the segment (for the bastion, with its TLS close), bit 7 breaks it off (a reset,
// or for the bastion a truncation). Each read gets at most the rest of one segment. A peer that waits for what
// never comes, or stays open, is let go on once nothing else can happen: its next segment comes, or it closes.
//
// Properties, each checked against what the peers sent and received, not against the relay's own reading:
// - every task ends: the exchange returns and nothing is left waiting, neither I/O nor a timer;
// - the window never gets a complete-looking answer that the bastion did not send complete;
// - a forwarded answer carries the bastion's status and body, byte for byte, and nothing beyond them;
// - the bastion gets one request, addressed to it, and nothing behind it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "exchange.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace vyr::relay;

constexpr char kPartSeparator = '\xFE';
constexpr char kSegmentSeparator = '\xFF';
constexpr std::size_t kGateStep = 8;
constexpr std::uint64_t kOracleBodyLimit = 1 << 20;
constexpr std::string_view kAuthority = "127.0.0.1:8443";
constexpr std::string_view kLocalAuthority = "127.0.0.1:40000";

struct Segment {
    std::size_t gate = 0;  // bytes the relay must have written to the peer first
    std::string bytes;
};

// What one peer sends, and how its sending ends.
struct Script {
    enum class End { Open, Close, Cut };
    std::vector<Segment> segments;
    End end = End::Open;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

Script parse_script(std::string_view part) {
    Script script;
    for (const auto segment : split(part, kSegmentSeparator)) {
        if (segment.empty()) continue;
        const auto control = static_cast<unsigned char>(segment.front());
        script.segments.push_back({(control & 0x3F) * kGateStep, std::string(segment.substr(1))});
        if (control & 0x80) {
            script.end = Script::End::Cut;
            break;
        }
        if (control & 0x40) {
            script.end = Script::End::Close;
            break;
        }
    }
    return script;
}

// One peer as the relay's stream sees it, kept beyond the stream's life for the checks.
struct Peer {
    Peer(asio::io_context& context, Script s, error_code cut) : executor(context.get_executor()), script(std::move(s)), cut_error(cut) {}

    asio::io_context::executor_type executor;
    Script script;
    error_code cut_error;  // what a read gets once the peer broke off
    std::size_t segment = 0;
    std::size_t offset = 0;  // into the current segment
    bool ended = false;      // the peer's sending ended (all its segments delivered and its end reached)
    std::string written;     // what the relay sent it

    bool closed = false;     // the relay closed its stream
    bool reset = false;      // ... abortively
    bool shut = false;       // the relay ended its sending side (for the bastion: its TLS close)

    struct PendingRead {
        asio::mutable_buffer buffer;
        asio::any_completion_handler<void(error_code, std::size_t)> handler;
        asio::executor_work_guard<asio::io_context::executor_type> work;
    };
    std::optional<PendingRead> pending;

    bool delivered_all() const { return segment >= script.segments.size(); }

    void complete(PendingRead read, error_code ec, std::size_t n) {
        asio::post(executor, [read = std::move(read), ec, n]() mutable { std::move(read.handler)(ec, n); });
    }

    // Serves a waiting read if the peer has something for it.
    void pump() {
        if (!pending) return;
        if (closed) return complete(std::move(*std::exchange(pending, std::nullopt)), asio::error::operation_aborted, 0);
        while (segment < script.segments.size() && offset == script.segments[segment].bytes.size() &&
               written.size() >= script.segments[segment].gate) {
            ++segment;
            offset = 0;
        }
        if (segment < script.segments.size()) {
            const auto& next = script.segments[segment];
            if (written.size() < next.gate) return;
            const std::size_t n = std::min(pending->buffer.size(), next.bytes.size() - offset);
            if (n == 0 && pending->buffer.size() > 0) return;
            std::memcpy(pending->buffer.data(), next.bytes.data() + offset, n);
            offset += n;
            return complete(std::move(*std::exchange(pending, std::nullopt)), {}, n);
        }
        if (script.end == Script::End::Open) return;
        ended = true;
        const error_code ec = script.end == Script::End::Cut ? cut_error : error_code(asio::error::eof);
        complete(std::move(*std::exchange(pending, std::nullopt)), ec, 0);
    }

    // Time passes for a peer the relay waits on: its next segment comes regardless, or it closes.
    bool let_go() {
        if (!pending || closed) return false;
        if (segment < script.segments.size() && script.segments[segment].gate > written.size()) {
            script.segments[segment].gate = 0;
        } else if (delivered_all() && script.end == Script::End::Open) {
            script.end = Script::End::Close;
        } else {
            return false;
        }
        pump();
        return true;
    }

    bool broke_off() const { return ended && script.end == Script::End::Cut; }
};

// The relay's end of one peer: a stream with the face Beast and the exchange expect.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    explicit MemoryStream(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
    ~MemoryStream() { close(); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    executor_type get_executor() { return peer_->executor; }
    Peer& peer() { return *peer_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [peer = peer_, buffers](auto handler) {
                asio::mutable_buffer first;
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
                    if (asio::mutable_buffer(*it).size() > 0) {
                        first = *it;
                        break;
                    }
                VYR_CHECK(!peer->pending);  // one read at a time, as on any stream
                auto work = asio::make_work_guard(peer->executor);
                if (peer->closed) {
                    peer->complete({first, std::move(handler), std::move(work)}, asio::error::bad_descriptor, 0);
                    return;
                }
                if (peer->ended) {
                    const error_code ec = peer->script.end == Script::End::Cut ? peer->cut_error
                                                                               : error_code(asio::error::eof);
                    peer->complete({first, std::move(handler), std::move(work)}, ec, 0);
                    return;
                }
                peer->pending.emplace(Peer::PendingRead{first, std::move(handler), std::move(work)});
                peer->pump();
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [peer = peer_, buffers](auto handler) {
                error_code ec;
                std::size_t n = 0;
                if (peer->closed) {
                    ec = asio::error::bad_descriptor;
                } else if (peer->shut) {
                    ec = asio::error::shut_down;
                } else if (peer->broke_off()) {
                    ec = asio::error::connection_reset;
                } else {
                    const std::string bytes = beast::buffers_to_string(buffers);
                    peer->written += bytes;
                    n = bytes.size();
                }
                peer->complete({{}, std::move(handler), asio::make_work_guard(peer->executor)}, ec, n);
                peer->pump();
            },
            token);
    }

    void cancel() {
        if (peer_->pending)
            peer_->complete(std::move(*std::exchange(peer_->pending, std::nullopt)), asio::error::operation_aborted, 0);
    }
    void close() {
        if (peer_->closed) return;
        cancel();
        peer_->closed = true;
    }

private:
    std::shared_ptr<Peer> peer_;
};

// A forwarded request's bastion connection, in memory.
struct MemoryBastion {
    explicit MemoryBastion(std::shared_ptr<Peer> peer) : stream_(std::move(peer)) {}
    MemoryStream& stream() { return stream_; }

private:
    MemoryStream stream_;
};

}  // namespace

namespace vyr::relay::detail {

template <>
struct StreamEnds<MemoryStream> {
    using Timer = asio::steady_timer;
    static void cancel(MemoryStream& stream) { stream.cancel(); }
    static void close(MemoryStream& stream) { stream.close(); }
    static void reset(MemoryStream& stream) {
        stream.peer().reset = true;
        stream.close();
    }
    static asio::awaitable<error_code> shutdown_send(MemoryStream& stream) {
        stream.peer().shut = true;
        co_return error_code{};
    }
    static std::optional<error_code> try_shutdown_send(MemoryStream& stream) {
        stream.peer().shut = true;
        return error_code{};
    }
    static asio::awaitable<error_code> wait_readable(MemoryStream&) { co_return error_code{}; }
};

}  // namespace vyr::relay::detail

namespace {

// Hands out the bastion connections of the input in turn, noting where each request's answer starts in what
// the window receives.
struct Connector {
    asio::io_context& context;
    std::vector<Script> scripts;
    std::shared_ptr<Peer> window;
    std::vector<std::shared_ptr<Peer>> made;
    std::vector<std::size_t> answer_starts;

    asio::awaitable<std::expected<std::unique_ptr<MemoryBastion>, RelayError>> operator()(const RelayState&) {
        if (made.size() == scripts.size()) co_return std::unexpected(RelayError::unreachable("connexion refusée"));
        auto peer = std::make_shared<Peer>(context, scripts[made.size()],
                                           error_code(asio::ssl::error::stream_truncated));
        made.push_back(peer);
        answer_starts.push_back(window->written.size());
        co_return std::make_unique<MemoryBastion>(std::move(peer));
    }
};

// The message a peer's bytes hold, read by Beast's parser as a stand-in for the peer.
template <bool IsRequest>
struct Read {
    http::message<IsRequest, http::string_body> message;
    bool head = false;      // the head was read whole
    bool complete = false;  // the body too, as its framing says
    bool needs_end = false; // the body runs to the end of the connection
    std::size_t used = 0;   // bytes the message took
};

template <bool IsRequest>
Read<IsRequest> read_message(std::string_view bytes, bool head_request, bool ended_cleanly) {
    Read<IsRequest> out;
    http::parser<IsRequest, http::string_body> parser;
    parser.eager(true);
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    // No input holds a body this long: a longer length can never end, and the parser would reserve it whole.
    parser.body_limit(kOracleBodyLimit);
    if constexpr (!IsRequest) parser.skip(head_request);
    error_code ec;
    while (out.used < bytes.size() && !parser.is_done()) {
        const std::size_t n = parser.put(asio::buffer(bytes.data() + out.used, bytes.size() - out.used), ec);
        out.used += n;
        if (ec || n == 0) break;
    }
    out.head = parser.is_header_done();
    out.needs_end = out.head && !parser.is_done() && parser.need_eof() && !ec;
    if (out.needs_end && ended_cleanly) {
        parser.put_eof(ec);
        if (ec) return out;
    }
    out.complete = parser.is_done();
    if (out.head) out.message = parser.release();
    return out;
}

// The bastion's final answer among what it sent: interim answers other than 101 pass.
Read<false> bastion_answer(std::string_view sent, bool head_request, bool ended_cleanly) {
    for (;;) {
        auto read = read_message<false>(sent, head_request, ended_cleanly);
        const unsigned status = read.head ? read.message.result_int() : 0;
        if (!read.complete || status < 100 || status >= 200 || status == 101) return read;
        sent.remove_prefix(read.used);
    }
}

// The relay's own error page (without its body, in answer to HEAD).
bool is_relay_page(const http::response<http::string_body>& res, bool head_request) {
    const auto cache = res.find(http::field::cache_control);
    return res.result_int() == 502 && cache != res.end() && cache->value() == "no-store" &&
           (head_request ? res.body().empty() : res.body().find("Serveur Vyr injoignable") != std::string::npos);
}

void check_exchange(const Connector& connector, const Peer& window) {
    for (std::size_t i = 0; i < connector.made.size(); ++i) {
        const Peer& bastion = *connector.made[i];

        std::string sent;
        for (const auto& segment : bastion.script.segments) sent += segment.bytes;

        // What the bastion got: one request for it, nothing behind it but, after a switch the request asked for,
        // the tunnel's bytes.
        const auto request = read_message<true>(bastion.written, false, false);
        const bool switched = request.head && request.message.count(http::field::upgrade) &&
                              bastion_answer(sent, false, false).message.result_int() == 101;
        if (request.head) {
            VYR_CHECK(request.message.version() == 11);
            VYR_CHECK(request.message[http::field::host] == kAuthority);
            VYR_CHECK(request.message.target().starts_with('/') || request.message.target() == "*");
            VYR_CHECK(!(request.message.count(http::field::content_length) &&
                        request.message.count(http::field::transfer_encoding)));
            VYR_CHECK(switched || !request.complete || request.used == bastion.written.size());
        }
        const bool head_request = request.head && request.message.method() == http::verb::head;

        // What the window got for it: its slice of the window's bytes, behind a 100 Continue if one came.
        const std::size_t start = connector.answer_starts[i];
        const std::size_t end = i + 1 < connector.made.size() ? connector.answer_starts[i + 1] : window.written.size();
        std::string_view slice = std::string_view(window.written).substr(start, end - start);
        const bool last = end == window.written.size();
        auto got = read_message<false>(slice, head_request, last && window.closed && !window.reset);
        if (got.complete && got.message.result_int() == 100) {
            slice.remove_prefix(got.used);
            got = read_message<false>(slice, head_request, last && window.closed && !window.reset);
        }
        if (!got.complete || is_relay_page(got.message, head_request)) continue;

        // A complete-looking answer that the relay did not make itself came whole from the bastion, as it was.
        const auto answer = bastion_answer(sent, head_request, bastion.ended && !bastion.broke_off());
        VYR_CHECK(answer.complete);
        VYR_CHECK(got.message.result_int() == answer.message.result_int());
        VYR_CHECK(got.message.body() == answer.message.body());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = split(vyr::fuzz::as_text(data, size), kPartSeparator);
    asio::io_context context;
    auto window = std::make_shared<Peer>(context, parse_script(parts[0]), error_code(asio::error::connection_reset));
    Connector connector{context, {}, window, {}, {}};
    for (std::size_t i = 1; i < parts.size(); ++i) connector.scripts.push_back(parse_script(parts[i]));

    auto state = std::make_shared<RelayState>();
    state->target = BastionTarget{"127.0.0.1", 8443};
    state->local_authority = std::string(kLocalAuthority);
    auto stream = std::make_unique<MemoryStream>(window);
    bool served = false;
    asio::co_spawn(context, vyr::relay::detail::serve_connection(*stream, state, connector),
                   [&](std::exception_ptr error) {
                       VYR_CHECK(!error);
                       served = true;
                   });

    // Runs what is ready; once nothing is, lets a waiting peer go on, the window first when the input's first byte
    // is even. Bounded: each let-go moves a peer a segment on or ends it.
    const bool window_first = size == 0 || (data[0] & 1) == 0;
    for (;;) {
        context.restart();
        while (context.poll() > 0) {
        }
        if (context.stopped()) break;
        bool moved = window_first && window->let_go();
        for (auto& bastion : connector.made) moved = moved || bastion->let_go();
        moved = moved || (!window_first && window->let_go());
        if (!moved) break;
    }
    // Every task has ended: nothing waits on I/O or a timer.
    VYR_CHECK(served);
    VYR_CHECK(context.stopped());
    stream.reset();
    check_exchange(connector, *window);
    return 0;
}
