// The whole exchange, as the relay runs it, over streams in memory: the window's bytes and the bastion's come
// from the input, with where they split, when each side closes or breaks off, how long each takes to go on and
// how the relay's shutdown of each goes. Time is the harness's own, so that the limits of closing expire.
//
// Input: parts separated by 0xFE. The first part is the window, each further one the bastion connection of the
// next forwarded request (a request beyond them finds the bastion unreachable). A part is a list of segments
// separated by 0xFF; a segment's first byte is its control: bits 0-5 times 8 is how many bytes the relay must
// have written to that peer before the segment comes (the peer waits for the answer, or for the request); bit 6
// ends the peer's sending behind the segment (for the bastion, with its TLS close), bit 7 breaks it off (a reset,
// or for the bastion a truncation: writes to it fail from the moment everything before has been read). Each read
// gets at most the rest of one segment.
// A part that starts with 0xFF has an options byte behind it, before its first segment; without one, all its
// options are 0:
//   bits 0-1  the relay's shutdown of its sending side to the peer (the window's lingering close, the bastion's
//             TLS close): 0 completes at once, 1 once the peer has read it, 2 fails at once, 3 fails once the
//             peer has read it;
//   bits 2-6  the peer's step: how many seconds it takes to go on once the relay waits on it;
//   bit 7     at the instant a limit expires, the limit comes first (else the peer goes on first).
//
// The first input byte's bits 1-2 choose where a long answer body goes over to the bulk path (its second stage
// on the same io_context here): 0 at the relay's own threshold, 1 at once, 2 after one piece, 3 after two. Its
// bit 3 stops the relay as the first bastion connection is made (as a reconnect does): what follows on the
// window's connection is what a stopped relay does with it.
//
// Time is virtual: it stands still while the relay has work, and once nothing else can happen it moves to the
// next event, whichever comes first: a timer expires (a limit), or a peer the relay waits on goes on, a step
// after the wait began (ties between peers: the window first, then the bastions in turn). A peer that goes on
// completes the shutdown it holds up, or else sends its next segment whatever it waits for, or else, having
// sent everything and staying open, closes.
//
// Properties, each checked against what the peers sent and received, not against the relay's own reading:
// - every task ends: the exchange returns and nothing is left waiting, neither I/O nor a timer, and no timer
//   keeps firing without something new to wait for;
// - the window never gets a complete-looking answer that the bastion did not send complete;
// - a forwarded answer carries the bastion's status and body, byte for byte, and nothing beyond them;
// - a window that never ends its sending gets a complete answer (the bastion's, or the relay's page) to each
//   request of plain HTTP whose bastion sent a complete answer that the relay can read within its limits: an
//   early answer reaches it whole before its connection ends, whatever it still had to send, and the end is no
//   reset, nor a close with its bytes unread (a reset all the same), unless a shutdown said it was broken;
// - the bastion gets one request, addressed to it, and nothing behind it;
// - a lingering close ends within kLingerTotal of the window's shutdown, and within kLingerIdle of the later of
//   that shutdown and the window's last byte;
// - a bastion connection is closed within kCloseNotifyLimit of the start of its TLS close (outside a tunnel);
// - a shutdown that fails closes its connection at once, and every connection ends closed.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <expected>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "exchange.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace vyr::relay;
using vyr::relay::detail::kCloseNotifyLimit;
using vyr::relay::detail::kLingerIdle;
using vyr::relay::detail::kLingerTotal;

constexpr char kPartSeparator = '\xFE';
constexpr char kSegmentSeparator = '\xFF';
constexpr std::size_t kGateStep = 8;
// Above exchange.options' -max_len, so that no input holds a body this long: a longer length can never end,
// and the oracle's parser would reserve it whole.
constexpr std::uint64_t kOracleBodyLimit = 2 << 20;
constexpr std::string_view kAuthority = "127.0.0.1:8443";
constexpr std::string_view kLocalAuthority = "127.0.0.1:40000";
// What a shutdown that fails gives.
const error_code kShutdownFailure = asio::error::broken_pipe;

// The harness's time: it stands still while the relay has work and moves only as the main loop says.
struct VirtualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<VirtualClock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static time_point now() { return current; }
    static inline time_point current{};
};
using TimePoint = VirtualClock::time_point;

// An operation under way: its handler, and the work that keeps the context from stopping meanwhile. It
// completes from the context's queue, never inside the call that ends it.
template <class Signature>
struct Waiting;

template <class... Args>
struct Waiting<void(Args...)> {
    asio::any_completion_handler<void(Args...)> handler;
    asio::executor_work_guard<asio::io_context::executor_type> work;

    void complete(Args... args) && {
        const auto executor = work.get_executor();
        asio::post(executor, [handler = std::move(handler), work = std::move(work),
                              ... args = std::move(args)]() mutable { std::move(handler)(std::move(args)...); });
    }
};

// Ends an operation once its cancellation slot is emitted, as Asio's own operations do. `abort` finds the
// operation by its number, so that an emission after it completed does nothing.
template <class Handler, class Abort>
void on_cancel(const Handler& handler, Abort abort) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { abort(); });
}

// The timers' waits and how the current input's time has gone.
struct Timeline {
    struct Wait {
        std::uint64_t id;
        const void* timer;
        TimePoint expiry;
        Waiting<void(error_code)> op;
    };

    asio::io_context* context = nullptr;
    std::list<Wait> waits;
    std::uint64_t next_id = 0;
    std::size_t fired = 0;     // waits that ended because their time had come
    std::size_t progress = 1;  // what can give a limit something new to wait for: bytes read, a peer going on

    void reset(asio::io_context& c) {
        VYR_CHECK(waits.empty());
        *this = Timeline{};
        context = &c;
        VirtualClock::current = TimePoint{};
    }

    // A timer fires again only for something new: reads that came since, a peer that went on. A timer that
    // fires without end fails here instead of running until the harness's time limit.
    void note_fired() {
        ++fired;
        VYR_CHECK(fired <= 2 * progress + 4);
    }

    void wait(const void* timer, TimePoint expiry, asio::any_completion_handler<void(error_code)> handler) {
        Waiting<void(error_code)> op{std::move(handler), asio::make_work_guard(*context)};
        if (expiry <= VirtualClock::now()) {
            note_fired();
            return std::move(op).complete(error_code{});
        }
        const std::uint64_t id = next_id++;
        on_cancel(op.handler, [this, id] { abort(id); });
        waits.push_back({id, timer, expiry, std::move(op)});
    }

    std::size_t cancel(const void* timer) {
        std::size_t n = 0;
        for (auto it = waits.begin(); it != waits.end();) {
            if (it->timer != timer) {
                ++it;
                continue;
            }
            auto op = std::move(it->op);
            it = waits.erase(it);
            std::move(op).complete(asio::error::operation_aborted);
            ++n;
        }
        return n;
    }

    void abort(std::uint64_t id) {
        const auto it = std::ranges::find(waits, id, &Wait::id);
        if (it == waits.end()) return;
        auto op = std::move(it->op);
        waits.erase(it);
        std::move(op).complete(asio::error::operation_aborted);
    }

    std::optional<TimePoint> earliest() const {
        if (waits.empty()) return std::nullopt;
        return std::ranges::min_element(waits, {}, [](const Wait& w) { return std::pair(w.expiry, w.id); })->expiry;
    }

    // Moves time to the earliest wait's expiry, and ends that wait.
    void fire_earliest() {
        const auto it = std::ranges::min_element(waits, {}, [](const Wait& w) { return std::pair(w.expiry, w.id); });
        VirtualClock::current = std::max(VirtualClock::current, it->expiry);
        auto op = std::move(it->op);
        waits.erase(it);
        note_fired();
        std::move(op).complete(error_code{});
    }
};

Timeline timeline;

// The exchange's timer in virtual time, with the face of Asio's waitable timers that the exchange uses.
class ManualTimer {
public:
    using clock_type = VirtualClock;
    using duration = clock_type::duration;
    using time_point = clock_type::time_point;
    using executor_type = asio::any_io_executor;

    explicit ManualTimer(executor_type executor) : executor_(std::move(executor)) {}
    ~ManualTimer() { cancel(); }
    ManualTimer(const ManualTimer&) = delete;
    ManualTimer& operator=(const ManualTimer&) = delete;

    executor_type get_executor() const { return executor_; }
    time_point expiry() const { return expiry_; }

    std::size_t expires_at(time_point at) {
        const std::size_t cancelled = cancel();
        expiry_ = at;
        return cancelled;
    }
    std::size_t expires_after(duration after) { return expires_at(clock_type::now() + after); }
    std::size_t cancel() { return timeline.cancel(this); }

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { timeline.wait(this, expiry_, std::move(handler)); }, token);
    }

private:
    executor_type executor_;
    time_point expiry_{};
};

struct Segment {
    std::size_t gate = 0;  // bytes the relay must have written to the peer first
    std::string bytes;
};

// What one peer sends, how its sending ends, and how it takes the relay's own end.
struct Script {
    enum class End { Open, Close, Cut };
    enum class Shutdown { AtOnce, Waits, Fails, WaitsThenFails };
    std::vector<Segment> segments;
    End end = End::Open;
    Shutdown shutdown = Shutdown::AtOnce;
    std::chrono::seconds step{0};
    bool limits_first = false;

    std::string sent() const {
        std::string out;
        for (const auto& segment : segments) out += segment.bytes;
        return out;
    }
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
    if (part.size() >= 2 && part.front() == kSegmentSeparator) {
        const auto options = static_cast<unsigned char>(part[1]);
        script.shutdown = static_cast<Script::Shutdown>(options & 0x03);
        script.step = std::chrono::seconds((options >> 2) & 0x1F);
        script.limits_first = (options & 0x80) != 0;
        part.remove_prefix(2);
    }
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
    // What a stream holds once its peer has moved to another stream: a connection that is closed.
    explicit Peer(asio::io_context::executor_type ex) : executor(std::move(ex)), closed(true) {}

    asio::io_context::executor_type executor;
    Script script;
    error_code cut_error;  // what a read gets once the peer broke off
    std::size_t segment = 0;
    std::size_t offset = 0;  // into the current segment
    bool ended = false;      // the peer's sending ended (all its segments delivered and its end reached)
    std::string written;     // what the relay sent it

    bool closed = false;     // the relay closed its stream
    bool reset = false;      // ... abortively
    bool unread_at_close = false;  // ... with bytes of the peer's unread: the peer gets a reset all the same
    bool shut = false;       // the relay began to end its sending side (for the bastion: its TLS close)

    // When the relay's ends of this peer came, in virtual time.
    std::optional<TimePoint> shutdown_started;    // the relay first asked to end its sending side
    std::optional<TimePoint> shut_at;             // ... and it ended
    std::optional<TimePoint> shutdown_failed_at;  // ... or failed
    std::optional<TimePoint> closed_at;
    std::optional<TimePoint> last_bytes_at;       // the last read that got bytes

    struct PendingRead {
        asio::mutable_buffer buffer;
        Waiting<void(error_code, std::size_t)> op;
        std::uint64_t id;
        TimePoint since;
    };
    std::optional<PendingRead> pending;
    struct PendingShutdown {
        Waiting<void(error_code)> op;
        std::uint64_t id;
        TimePoint since;
    };
    std::optional<PendingShutdown> shutting;  // a shutdown the peer holds up until it reads it
    std::uint64_t next_id = 0;

    bool delivered_all() const { return segment >= script.segments.size(); }
    // Everything the peer sends has been read, and it waits for nothing more: its end has come, whether the
    // relay has read it yet or not.
    bool at_end() const {
        for (std::size_t i = segment; i < script.segments.size(); ++i) {
            const auto& next = script.segments[i];
            if (written.size() < next.gate || (i == segment ? offset : 0) < next.bytes.size()) return false;
        }
        return true;
    }
    // Bytes the peer has sent that the relay has not read yet (sent: nothing the peer waits for comes before).
    bool has_unread() const {
        for (std::size_t i = segment; i < script.segments.size(); ++i) {
            const auto& next = script.segments[i];
            if (written.size() < next.gate) return false;
            if ((i == segment ? offset : 0) < next.bytes.size()) return true;
        }
        return false;
    }
    // The peer broke off: a write fails from then on, before the relay reads the reset.
    bool broke_off() const { return script.end == Script::End::Cut && (ended || at_end()); }
    bool waits_on_gate() const {
        return segment < script.segments.size() && script.segments[segment].gate > written.size();
    }
    error_code end_error() const {
        return script.end == Script::End::Cut ? cut_error : error_code(asio::error::eof);
    }

    void finish_read(error_code ec, std::size_t n) {
        auto read = std::move(*std::exchange(pending, std::nullopt));
        if (n > 0) {
            last_bytes_at = VirtualClock::now();
            ++timeline.progress;
        }
        std::move(read.op).complete(ec, n);
    }

    void finish_shutdown(error_code ec) {
        auto shutdown = std::move(*std::exchange(shutting, std::nullopt));
        if (!ec) shut_at = VirtualClock::now();
        if (ec && ec != asio::error::operation_aborted) shutdown_failed_at = VirtualClock::now();
        std::move(shutdown.op).complete(ec);
    }

    void abort_read(std::uint64_t id) {
        if (pending && pending->id == id) finish_read(asio::error::operation_aborted, 0);
    }
    void abort_shutdown(std::uint64_t id) {
        if (shutting && shutting->id == id) finish_shutdown(asio::error::operation_aborted);
    }

    // Serves a waiting read if the peer has something for it.
    void pump() {
        if (!pending) return;
        if (closed) return finish_read(asio::error::operation_aborted, 0);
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
            if (n > 0) std::memcpy(pending->buffer.data(), next.bytes.data() + offset, n);  // a wait reads nothing
            offset += n;
            return finish_read({}, n);
        }
        if (script.end == Script::End::Open) return;
        ended = true;
        finish_read(end_error(), 0);
    }

    // When this peer goes on if nothing else happens first: a step after the relay began to wait on it.
    std::optional<TimePoint> due() const {
        if (closed) return std::nullopt;
        if (shutting) return shutting->since + script.step;
        if (!pending || !(waits_on_gate() || (delivered_all() && script.end == Script::End::Open)))
            return std::nullopt;
        return pending->since + script.step;
    }

    // The peer goes on: it reads the shutdown it holds up, or its next segment comes regardless, or it closes.
    void go_on() {
        ++timeline.progress;
        if (shutting) {
            const bool fails = script.shutdown == Script::Shutdown::WaitsThenFails;
            return finish_shutdown(fails ? kShutdownFailure : error_code{});
        }
        if (waits_on_gate())
            script.segments[segment].gate = 0;
        else
            script.end = Script::End::Close;
        pump();
    }
};

// The relay's end of one peer: a stream with the face Beast and the exchange expect.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    explicit MemoryStream(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
    ~MemoryStream() { close(); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    // The peer goes with the stream, as a socket's descriptor does; what is left behind is closed.
    MemoryStream(MemoryStream&& other) noexcept
        : peer_(std::exchange(other.peer_, std::make_shared<Peer>(other.peer_->executor))) {}
    MemoryStream& operator=(MemoryStream&& other) noexcept {
        close();
        peer_ = std::exchange(other.peer_, std::make_shared<Peer>(other.peer_->executor));
        return *this;
    }

    // Calls `handler(error_code)` once the peer has sent something to read (bytes, its end, a reset); an error
    // when the wait is cancelled or the stream closed or moved.
    template <class Handler>
    void async_wait_readable(Handler handler) {
        async_read_some(asio::mutable_buffer(), [handler = std::move(handler)](error_code ec, std::size_t) mutable {
            const bool ended = ec == asio::error::eof || ec == asio::error::connection_reset ||
                               ec == asio::ssl::error::stream_truncated;
            handler(ended ? error_code{} : ec);
        });
    }

    // What the peer has sent that the relay has not read, without reading it.
    vyr::relay::detail::Unread peek() const {
        using vyr::relay::detail::Unread;
        if (peer_->closed) return Unread::Nothing;
        if (peer_->has_unread()) return Unread::Bytes;
        if (peer_->ended || (peer_->at_end() && peer_->script.end != Script::End::Open)) return Unread::End;
        return Unread::Nothing;
    }

    executor_type get_executor() { return peer_->executor; }
    Peer& peer() { return *peer_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [peer = peer_.get(), buffers](auto handler) {
                asio::mutable_buffer first;
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
                    if (asio::mutable_buffer(*it).size() > 0) {
                        first = *it;
                        break;
                    }
                VYR_CHECK(!peer->pending);  // one read at a time, as on any stream
                const std::uint64_t id = peer->next_id++;
                on_cancel(handler, [peer, id] { peer->abort_read(id); });
                peer->pending.emplace(Peer::PendingRead{
                    first, {std::move(handler), asio::make_work_guard(peer->executor)}, id, VirtualClock::now()});
                if (peer->closed) return peer->finish_read(asio::error::bad_descriptor, 0);
                if (peer->ended) return peer->finish_read(peer->end_error(), 0);
                peer->pump();
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [peer = peer_.get(), buffers](auto handler) {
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
                Waiting<void(error_code, std::size_t)> op{std::move(handler), asio::make_work_guard(peer->executor)};
                std::move(op).complete(ec, n);
                peer->pump();
            },
            token);
    }

    // Ends the sending side as the peer's script says: at once, once the peer has read it, or with a failure.
    template <class Token>
    auto async_shutdown_send(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [peer = peer_.get()](auto handler) {
                Waiting<void(error_code)> op{std::move(handler), asio::make_work_guard(peer->executor)};
                if (auto done = try_shutdown(*peer)) return std::move(op).complete(*done);
                VYR_CHECK(!peer->shutting);
                peer->shut = true;
                const std::uint64_t id = peer->next_id++;
                on_cancel(op.handler, [peer, id] { peer->abort_shutdown(id); });
                peer->shutting.emplace(Peer::PendingShutdown{std::move(op), id, VirtualClock::now()});
            },
            token);
    }

    // The shutdown when it ends at once: its outcome, or nothing when the peer holds it up.
    std::optional<error_code> try_shutdown_send() { return try_shutdown(*peer_); }

    void cancel() {
        if (peer_->pending) peer_->finish_read(asio::error::operation_aborted, 0);
        if (peer_->shutting) peer_->finish_shutdown(asio::error::operation_aborted);
    }
    void close() {
        if (peer_->closed) return;
        cancel();
        peer_->closed = true;
        peer_->unread_at_close = peer_->has_unread();
        peer_->closed_at = VirtualClock::now();
    }

private:
    static std::optional<error_code> try_shutdown(Peer& peer) {
        if (!peer.shutdown_started) peer.shutdown_started = VirtualClock::now();
        if (peer.closed) return error_code(asio::error::bad_descriptor);
        switch (peer.script.shutdown) {
            case Script::Shutdown::AtOnce:
                peer.shut = true;
                peer.shut_at = VirtualClock::now();
                return error_code{};
            case Script::Shutdown::Fails:
                peer.shutdown_failed_at = VirtualClock::now();
                return kShutdownFailure;
            case Script::Shutdown::Waits:
            case Script::Shutdown::WaitsThenFails:
                return std::nullopt;
        }
        return std::nullopt;
    }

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
    using Timer = ManualTimer;
    static void cancel(MemoryStream& stream) { stream.cancel(); }
    static void close(MemoryStream& stream) { stream.close(); }
    static void reset(MemoryStream& stream) {
        stream.peer().reset = true;
        stream.close();
    }
    static asio::awaitable<error_code> shutdown_send(MemoryStream& stream) {
        auto [ec] = co_await stream.async_shutdown_send(kTry);
        co_return ec;
    }
    static std::optional<error_code> try_shutdown_send(MemoryStream& stream) { return stream.try_shutdown_send(); }
    static asio::awaitable<error_code> wait_readable(MemoryStream&) { co_return error_code{}; }
    static bool has_unread(MemoryStream& stream) { return stream.peek() == Unread::Bytes; }
};

}  // namespace vyr::relay::detail

namespace vyr::relay::detail {

// The bulk path over memory: the writer's stage runs on the same io_context, with the window's stream moved to
// it and back as a socket is moved between workers.
template <>
struct BulkPath<MemoryStream> {
    static constexpr bool kExists = true;
    static inline std::uint64_t kThreshold = kBulkThreshold;  // chosen by each input

    static std::optional<asio::any_io_executor> writer_executor(MemoryStream& window) {
        return window.get_executor();
    }
    static std::expected<MemoryStream, error_code> move(MemoryStream& window, const asio::any_io_executor&) {
        window.cancel();  // as a socket's release does: nothing pending goes along
        return std::move(window);
    }
    static void reset(MemoryStream& window) { StreamEnds<MemoryStream>::reset(window); }
    template <class Handler>
    static void async_wait_readable(MemoryStream& window, Handler&& handler) {
        window.async_wait_readable(std::forward<Handler>(handler));
    }
    static Unread peek(MemoryStream& window) { return window.peek(); }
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
    bool stop_on_connect = false;

    asio::awaitable<std::expected<std::unique_ptr<MemoryBastion>, RelayError>> operator()(const RelayState& state) {
        if (stop_on_connect) state.stopped->store(true);
        if (made.size() == scripts.size()) co_return std::unexpected(RelayError::unreachable("connexion refusée"));
        auto peer = std::make_shared<Peer>(context, scripts[made.size()],
                                           error_code(asio::ssl::error::stream_truncated));
        made.push_back(peer);
        answer_starts.push_back(window->written.size());
        ++timeline.progress;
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
    bool fault = false;     // the bytes are no HTTP message, or not one the oracle reads whole
    std::size_t used = 0;   // bytes the message took
};

// Beast's parser, but a field longer than a header can hold is a fault of the message where Beast would throw
// (as the relay's own parser has it), and trailer fields are dropped (as the relay drops them).
template <bool IsRequest>
class OracleParser : public http::parser<IsRequest, http::string_body> {
    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       error_code& ec) override {
        if (this->is_header_done()) return;
        if (!fits_field(name_string, value)) {
            ec = http::error::header_limit;
            return;
        }
        this->get().insert(name, name_string, value);
    }
};

template <bool IsRequest>
Read<IsRequest> read_message(std::string_view bytes, bool head_request, bool ended_cleanly) {
    Read<IsRequest> out;
    OracleParser<IsRequest> parser;
    parser.eager(true);
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(kOracleBodyLimit);
    if constexpr (!IsRequest) parser.skip(head_request);
    error_code ec;
    while (out.used < bytes.size() && !parser.is_done()) {
        const std::size_t n = parser.put(asio::buffer(bytes.data() + out.used, bytes.size() - out.used), ec);
        out.used += n;
        if (ec || n == 0) break;
    }
    out.fault = ec && ec != http::error::need_more;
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

// Whether the window's bytes are requests in which the relay can find no fault once it forwards them: each
// one whole, or the last cut short anywhere; every body framed by its length (a chunked body can be
// malformed, or its lines longer than the relay reads); and nothing sent behind a request that ends the
// connection, or one of HTTP/1.0, whose connection the relay never keeps.
bool plain_requests(std::string_view sent) {
    while (!sent.empty()) {
        const auto read = read_message<true>(sent, false, false);
        if (read.fault || (read.head && read.message.chunked())) return false;
        if (!read.complete) return true;
        sent.remove_prefix(read.used);
        if (!sent.empty() && (!read.message.keep_alive() || read.message.version() != 11)) return false;
    }
    return true;
}

// The relay's own error page (without its body, in answer to HEAD).
bool is_relay_page(const http::response<http::string_body>& res, bool head_request) {
    const auto cache = res.find(http::field::cache_control);
    return res.result_int() == 502 && cache != res.end() && cache->value() == "no-store" &&
           (head_request ? res.body().empty() : res.body().find("Serveur Vyr injoignable") != std::string::npos);
}

// Every connection ends closed; one whose shutdown failed, at once.
void check_closed(const Peer& peer) {
    VYR_CHECK(peer.closed && peer.closed_at);
    if (peer.shutdown_failed_at) VYR_CHECK(*peer.closed_at == *peer.shutdown_failed_at);
}

void check_exchange(const Connector& connector, const Peer& window) {
    const bool window_stays = !window.ended && !window.broke_off() && plain_requests(window.script.sent());
    bool tunnel = false;
    bool answered_whole = true;  // every bastion answered whole, in so far as the relay reads it
    for (std::size_t i = 0; i < connector.made.size(); ++i) {
        const Peer& bastion = *connector.made[i];
        const std::string sent = bastion.script.sent();

        // What the bastion got: one request for it, nothing behind it but, after a switch the request asked for,
        // the tunnel's bytes.
        const auto request = read_message<true>(bastion.written, false, false);
        const bool switched = request.head && request.message.count(http::field::upgrade) &&
                              bastion_answer(sent, false, false).message.result_int() == 101;
        tunnel = tunnel || switched;
        if (request.head) {
            VYR_CHECK(request.message.version() == 11);
            VYR_CHECK(request.message[http::field::host] == kAuthority);
            VYR_CHECK(request.message.target().starts_with('/') || request.message.target() == "*");
            VYR_CHECK(!(request.message.count(http::field::content_length) &&
                        request.message.count(http::field::transfer_encoding)));
            VYR_CHECK(switched || !request.complete || request.used == bastion.written.size());
        }
        const bool head_request = request.head && request.message.method() == http::verb::head;

        // The bastion's TLS close is bounded, but in a tunnel, which may stay open as long as both peers like.
        check_closed(bastion);
        if (bastion.shutdown_started && !switched)
            VYR_CHECK(*bastion.closed_at <= *bastion.shutdown_started + kCloseNotifyLimit);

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

        // A window still there gets an answer the bastion gave whole, in so far as the relay reads it within its
        // limits: a chunked body's lines and trailers each within the read buffer.
        const auto answer = bastion_answer(sent, head_request, bastion.ended && !bastion.broke_off());
        const bool readable = !answer.message.chunked() || sent.size() < kReadBufferLimit;
        if (!switched && answer.complete && !bastion.broke_off() && readable) {
            if (window_stays) VYR_CHECK(got.complete);
        } else {
            answered_whole = false;
        }

        if (!got.complete || is_relay_page(got.message, head_request)) continue;

        // A complete-looking answer that the relay did not make itself came whole from the bastion, as it was.
        VYR_CHECK(answer.complete);
        VYR_CHECK(got.message.result_int() == answer.message.result_int());
        VYR_CHECK(got.message.body() == answer.message.body());
    }

    // ... and its connection ends soundly: a reset, or a close with its bytes unread (a reset all the same),
    // would destroy what it has not read yet of the answers. A shutdown that failed says the connection is
    // broken already: nothing is left to keep then.
    check_closed(window);
    if (window_stays && answered_whole && !tunnel && !window.shutdown_failed_at)
        VYR_CHECK(!window.reset && !window.unread_at_close);

    // The lingering close is bounded in time (a tunnel's end is not a lingering close).
    if (window.shut_at && !tunnel) {
        const TimePoint last_bytes = std::max(*window.shut_at, window.last_bytes_at.value_or(TimePoint{}));
        VYR_CHECK(*window.closed_at <= *window.shut_at + kLingerTotal);
        VYR_CHECK(*window.closed_at <= last_bytes + kLingerIdle);
    }
}

// Runs what is ready; once nothing is, moves time to the next event and lets it happen: a waiting peer goes on,
// or a timer expires. Ends once nothing waits any more, or nothing that waits can go on.
void run(asio::io_context& context, Peer& window, const std::vector<std::shared_ptr<Peer>>& bastions) {
    for (;;) {
        context.restart();
        while (context.poll() > 0) {
        }
        if (context.stopped()) return;
        Peer* next = nullptr;
        std::optional<TimePoint> next_at;
        auto consider = [&](Peer& peer) {
            if (const auto due = peer.due(); due && (!next_at || *due < *next_at)) {
                next = &peer;
                next_at = due;
            }
        };
        consider(window);
        for (const auto& bastion : bastions) consider(*bastion);
        const auto expiry = timeline.earliest();
        if (expiry && (!next || *expiry < *next_at || (*expiry == *next_at && next->script.limits_first))) {
            timeline.fire_earliest();
            continue;
        }
        if (!next) return;
        VirtualClock::current = std::max(VirtualClock::current, *next_at);
        next->go_on();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = split(vyr::fuzz::as_text(data, size), kPartSeparator);
    constexpr std::uint64_t kThresholds[] = {vyr::relay::detail::kBulkThreshold, 0, vyr::relay::detail::kBodyChunk,
                                             2 * vyr::relay::detail::kBodyChunk};
    vyr::relay::detail::BulkPath<MemoryStream>::kThreshold = kThresholds[size == 0 ? 0 : (data[0] >> 1) & 3];
    asio::io_context context;
    timeline.reset(context);
    auto window = std::make_shared<Peer>(context, parse_script(parts[0]), error_code(asio::error::connection_reset));
    Connector connector{context, {}, window, {}, {}, size > 0 && (data[0] & 8) != 0};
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
    run(context, *window, connector.made);

    // Every task has ended: nothing waits on I/O or a timer.
    VYR_CHECK(served);
    VYR_CHECK(context.stopped());
    VYR_CHECK(timeline.waits.empty());
    stream.reset();
    check_exchange(connector, *window);
    return 0;
}
