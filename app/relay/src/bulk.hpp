#pragma once
// The rest of a long answer body, across two workers of the runtime. The connection's own worker goes on
// reading and decrypting the bastion and parses the body straight into a small ring of pieces, framed for the
// window as they are handed over; another worker takes the window's stream for the while and writes the
// pieces to it. A large download is then no longer one core's work: neither stage of the relay is slower than
// the bastion.
//
// The two stages share the ring (shared ownership, under a mutex) and wake each other by posting to the other's
// worker, holding the other stage weakly. Everything else belongs to one stage alone and is only touched on its
// worker: the bastion stream, its parser and the reader's timer to the reader; the window's stream and the
// writer's timer to the writer. So the writer needs nothing of the reader's frame, which may go away first (an
// exception, a cancellation): the reader then leaves the ring marked abandoned, and the writer resets the window
// and ends. When the runtime stops part way, each worker's tasks end with that worker, and neither stage's end
// touches what the other owned.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "body.hpp"
#include "fatal.hpp"
#include "net/socket.hpp"
#include "stream_ends.hpp"
#include "vyr/relay/tls_stream.hpp"

namespace boost::asio {
class io_context;
}

namespace vyr::relay::detail {

using tcp = asio::ip::tcp;

// A body goes over to the bulk path once this much of it has reached the window and more is coming. Nearly
// every answer of a page is smaller and never pays for a second worker; a body that got this far is a
// download, likely to go on for a while.
inline constexpr std::uint64_t kBulkThreshold = 1024 * 1024;
// Pieces of kBodyChunk between the two stages: the reader fills some while the writer sends others, and a
// download holds little (512 KiB) however slow its window is.
inline constexpr std::size_t kBulkSlots = 8;
// While bytes keep coming, a stage waiting on the other is woken once this many pieces are ready for it (to
// write, or free to fill), not for each: a wake-up from another thread costs about as much as a piece's write.
// A body that pauses wakes the writer at once, whatever it holds.
inline constexpr std::size_t kBulkWakeBatch = kBulkSlots / 2;
// The writer needs a worker other than the reader's; a runtime with fewer keeps every body on one path.
inline constexpr std::size_t kBulkMinWorkers = 2;

// The worker that writes the bulk part of a body to `window`, or none where the window has no runtime worker
// of its own to leave (a plain io_context, a strand) or the runtime has a single worker. It is the runtime's
// next worker in turn other than the window's: several downloads at once spread over the workers as new
// connections do.
boost::asio::io_context* bulk_writer_context(tcp::socket& window);

// How many bodies have taken the bulk path since the program started.
std::uint64_t bulk_copies();
void count_bulk_copy();
// How many rings exist: each copy's lasts until both of its stages have let it go.
std::uint64_t bulk_rings();
void count_bulk_ring(bool made);

// The bulk path's view of the bastion's stream: whether a read would find bytes at once. Where it cannot be
// told, none, and a piece goes to the writer as soon as the writer is idle.
template <class From>
struct BulkSource {
    static bool bytes_waiting(From&) { return false; }
};

template <>
struct BulkSource<TlsStream> {
    static bool bytes_waiting(TlsStream& stream) { return stream.bytes_waiting(); }
};

// The bulk path of a window stream, by specialising BulkPath<To> (body.hpp):
//   kExists = true; kThreshold                 the body's bytes written before it switches
//   optional<any_io_executor> writer_executor(To&)
//                       where the writer runs, or none to stay on one path
//   expected<To, error_code> move(To&, const any_io_executor&)
//                       the window's stream handed over to that executor (and back): `To` is left closed
//   void reset(To&)     an abortive close: the window must never take a body cut short for complete
//   void async_wait_readable(To&, Handler)   Handler(error_code) once the window has sent something (bytes,
//                       its end, a reset); moving or resetting the stream ends the wait with an error
//   Unread peek(To&)    what the window has sent that is still unread, without taking it
// and StreamEnds<To>::cancel. Each is called on the executor the stream is on at the time.

// Wakes a task waiting on its own worker. It belongs to that task and is only touched on its worker: the
// other stage posts there, holding it weakly.
class BulkWake {
public:
    explicit BulkWake(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(kTry);
    }
    void wake() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// Calls `poke` on `side` on its own worker, if it is still there by then. A stage that has ended may have ended
// with its worker (the runtime torn down): nothing is posted to a worker whose stage is gone.
template <class Side>
std::function<void()> poke_on_worker(const std::shared_ptr<Side>& side, asio::any_io_executor executor) {
    return [weak = std::weak_ptr<Side>(side), executor = std::move(executor)] {
        if (weak.expired()) return;
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->poke();
        });
    };
}

// What the two stages share. Pieces are numbered as they are handed over; piece i is in slot i % kBulkSlots,
// with its framing for the window: for a chunked window, its chunk's size line before and line end after
// (none for an empty piece), and the last chunk after the last piece; nothing for a window that reads the
// body's bytes as they are. Those are the bytes the message's serializer would have written.
template <class To>
struct BulkRing {
    enum class Failure { None, Read, Write };

    explicit BulkRing(bool chunked_window) : chunked(chunked_window) { count_bulk_ring(true); }
    ~BulkRing() { count_bulk_ring(false); }
    BulkRing(const BulkRing&) = delete;
    BulkRing& operator=(const BulkRing&) = delete;

    struct Slot {
        std::size_t size = 0;
        bool last = false;
        std::uint8_t before_size = 0;
        std::uint8_t after_size = 0;
        std::array<char, 2 * sizeof(std::size_t) + 2> before;  // "<hex size>\r\n"
        std::array<char, 7> after;                             // "\r\n", then "0\r\n\r\n" after the last piece
    };

    const bool chunked;
    std::mutex mutex;
    std::unique_ptr<char[]> memory = std::make_unique_for_overwrite<char[]>(kBulkSlots * kBodyChunk);
    std::array<Slot, kBulkSlots> slots{};
    std::uint64_t produced = 0;   // pieces handed to the writer
    std::uint64_t consumed = 0;   // pieces the writer is done with
    Failure failure = Failure::None;  // the first stage that failed
    bool wrote_last = false;      // the body's last piece reached the window
    bool writer_idle = false;     // the writer waits for a piece
    bool reader_holding = false;  // the reader waits for bastion bytes with some already in its piece
    bool reader_waiting = false;  // the reader waits for a free slot, or for the writer's end
    bool abandoned = false;       // the reader's stage ended without waiting for the writer
    bool writer_ended = false;
    std::optional<To> returned;   // the window's stream, back on its own executor once the body went out whole
    // Set before the writer starts, then only called.
    std::function<void()> poke_reader;
    std::function<void()> poke_writer;

    char* slot(std::uint64_t piece) { return memory.get() + (piece % kBulkSlots) * kBodyChunk; }
    bool has_free_slot() const { return produced - consumed < kBulkSlots; }
    bool is_last(std::uint64_t piece) const { return slots[piece % kBulkSlots].last; }
    // The first failure wins: a window that left closes the bastion, whose read then fails too.
    void fail(Failure which) {
        if (failure == Failure::None) failure = which;
    }

    // Piece `piece`, whose `size` bytes are in its slot, goes to the window next; `last` ends the body.
    void frame(std::uint64_t piece, std::size_t size, bool last) {
        Slot& s = slots[piece % kBulkSlots];
        s.size = size;
        s.last = last;
        s.before_size = 0;
        s.after_size = 0;
        if (!chunked) return;
        auto append = [](auto& to, std::uint8_t& at, std::string_view text) {
            std::memcpy(to.data() + at, text.data(), text.size());
            at += static_cast<std::uint8_t>(text.size());
        };
        if (size > 0) {
            const auto [end, ec] = std::to_chars(s.before.data(), s.before.data() + s.before.size(), size, 16);
            s.before_size = static_cast<std::uint8_t>(end - s.before.data());
            append(s.before, s.before_size, "\r\n");
            append(s.after, s.after_size, "\r\n");
        }
        if (last) append(s.after, s.after_size, "0\r\n\r\n");
    }

    // What goes to the window for piece `piece`.
    std::array<asio::const_buffer, 3> bytes(std::uint64_t piece) {
        const Slot& s = slots[piece % kBulkSlots];
        return {asio::const_buffer(s.before.data(), s.before_size), asio::const_buffer(slot(piece), s.size),
                asio::const_buffer(s.after.data(), s.after_size)};
    }
};

// The writer's own, on the writer's worker: the window's stream, its wake-up, and the watch on the window while
// the bastion is quiet.
template <class To>
class BulkWriter : public std::enable_shared_from_this<BulkWriter<To>> {
public:
    using Path = BulkPath<To>;
    using Ring = BulkRing<To>;

    BulkWriter(To window, std::shared_ptr<Ring> ring, asio::any_io_executor home)
        : stream(std::move(window)), wake(stream.get_executor()), ring(std::move(ring)), home_(std::move(home)) {}
    BulkWriter(const BulkWriter&) = delete;
    BulkWriter& operator=(const BulkWriter&) = delete;

    // A writer that never got to its end (the runtime torn down under it) leaves no window that looks complete.
    ~BulkWriter() {
        if (!ended_) Path::reset(stream);
    }

    // From the reader: a read failure or a reader that left ends a write under way at once, so that the window
    // gets its reset without waiting for it; anything else wakes the writer.
    void poke() {
        if (ended_) return;
        bool stop;
        {
            std::lock_guard lock(ring->mutex);
            stop = ring->failure == Ring::Failure::Read || ring->abandoned;
        }
        if (stop) StreamEnds<To>::cancel(stream);
        wake.wake();
    }

    // Watches the window from the first time the writer has nothing to write, so that a window that leaves
    // while the bastion is quiet (an event stream that pauses) ends the bastion's connection at once. The wait
    // stays until the window sends something, whatever the writer does meanwhile.
    void watch_window() {
        if (!watching_ || armed_) return;
        armed_ = true;
        Path::async_wait_readable(stream, [weak = this->weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock()) self->window_readable(ec);
        });
    }

    // The window's stream goes back to its own executor once the body went out whole; otherwise it is reset.
    // Either way the reader is told: the writer touches nothing afterwards.
    void finish() {
        ended_ = true;
        bool handed_back = false;
        {
            std::lock_guard lock(ring->mutex);
            if (ring->wrote_last && !ring->abandoned) {
                if (auto back = Path::move(stream, home_)) {
                    ring->returned.emplace(std::move(*back));
                    handed_back = true;
                } else {
                    ring->fail(Ring::Failure::Write);
                }
            }
            ring->writer_ended = true;
        }
        if (!handed_back) Path::reset(stream);
        ring->poke_reader();
    }

    To stream;
    BulkWake wake;
    const std::shared_ptr<Ring> ring;

private:
    void window_readable(boost::system::error_code ec) {
        armed_ = false;
        if (ec || ended_) return;  // the stream was cancelled, moved or reset: the writer is ending
        switch (Path::peek(stream)) {
            case Unread::Nothing:
                watch_window();
                return;
            case Unread::Bytes:
                // The window's next request, sent early: the window is there. It stays unread for the
                // connection, and the watch ends for this body (the bytes would wake it again at once).
                watching_ = false;
                return;
            case Unread::End:
                break;
        }
        // The window left: as for a write that failed, the bastion's connection ends.
        {
            std::lock_guard lock(ring->mutex);
            ring->fail(Ring::Failure::Write);
        }
        StreamEnds<To>::cancel(stream);
        ring->poke_reader();
        wake.wake();
    }

    const asio::any_io_executor home_;  // the executor the window's stream goes back to
    bool ended_ = false;
    bool watching_ = true;
    bool armed_ = false;
};

// Writes the ring's pieces to the window, on the writer's worker, until the last one, a failure, or the reader's
// leaving; then gives the window back or resets it.
template <class To>
asio::awaitable<void> write_bulk(std::shared_ptr<BulkWriter<To>> writer) {
    using Ring = BulkRing<To>;
    Ring& ring = *writer->ring;
    for (;;) {
        std::unique_lock lock(ring.mutex);
        if (ring.failure != Ring::Failure::None || ring.abandoned) break;
        if (ring.consumed == ring.produced) {
            ring.writer_idle = true;
            // The reader may hold a few bytes while waiting for more: now that the window is free they go.
            const bool holding = ring.reader_holding;
            lock.unlock();
            writer->watch_window();
            if (holding) ring.poke_reader();
            co_await writer->wake.wait();
            continue;
        }
        ring.writer_idle = false;
        const std::uint64_t piece = ring.consumed;
        const auto bytes = ring.bytes(piece);
        const bool last = ring.is_last(piece);
        lock.unlock();

        boost::system::error_code ec;
        if (asio::buffer_size(bytes) > 0) {
            auto [write_ec, n] = co_await asio::async_write(writer->stream, bytes, kTry);
            ec = write_ec;
        }

        lock.lock();
        ++ring.consumed;
        if (ec) ring.fail(Ring::Failure::Write);
        if (!ec && last) ring.wrote_last = true;
        const bool wake_reader =
            (ring.reader_waiting && ring.produced - ring.consumed <= kBulkSlots - kBulkWakeBatch) || ec;
        lock.unlock();
        if (wake_reader) ring.poke_reader();
        if (ec || last) break;
    }
    writer->finish();
}

// The reader's own, on the connection's worker: the bastion stream, its parser, and the piece being filled.
template <class From, class Parser, class To>
struct BulkReader {
    using Ring = BulkRing<To>;

    BulkReader(const asio::any_io_executor& executor, From& f, Parser& p, std::shared_ptr<Ring> r)
        : wake(executor), from(f), parser(p), ring(std::move(r)) {}

    // Bytes of the piece being filled.
    std::size_t filled() const { return kBodyChunk - parser.get().body().size; }

    // Hands the piece being filled to the writer (the ring's mutex held).
    void hand_over() {
        ring->frame(ring->produced++, filled(), parser.is_done());
        ring->reader_holding = false;
    }

    // Starts the next piece in a free slot (the ring's mutex held).
    void start_piece() {
        auto& body = parser.get().body();
        body.data = ring->slot(ring->produced);
        body.size = kBodyChunk;
    }

    // On the reader's worker, from the writer: a window that left stops the bastion read at once; a writer
    // that went idle takes the bytes the reader holds; anything else wakes the reader's wait.
    void poke() {
        bool close_bastion = false;
        bool wake_writer = false;
        {
            std::lock_guard lock(ring->mutex);
            if (ring->failure == Ring::Failure::Write) {
                close_bastion = reading && !closed;
            } else if (reading && ring->reader_holding && ring->writer_idle && filled() > 0 &&
                       ring->produced + 1 - ring->consumed < kBulkSlots) {
                hand_over();
                start_piece();
                wake_writer = true;
            }
        }
        if (close_bastion) {
            closed = true;
            StreamEnds<From>::close(from);
        }
        if (wake_writer) ring->poke_writer();
        wake.wake();
    }

    BulkWake wake;
    From& from;
    Parser& parser;
    const std::shared_ptr<Ring> ring;
    bool reading = false;  // a bastion read is under way
    bool closed = false;   // the bastion stream was closed here
};

// Waits on the reader's worker until `ready` holds (the ring's mutex held while it is checked).
template <class From, class Parser, class To, class Ready>
asio::awaitable<void> reader_wait(BulkReader<From, Parser, To>& reader, Ready ready) {
    auto& ring = *reader.ring;
    std::unique_lock lock(ring.mutex);
    while (!ready()) {
        ring.reader_waiting = true;
        lock.unlock();
        co_await reader.wake.wait();
        lock.lock();
    }
    ring.reader_waiting = false;
}

// Reads body pieces into the ring until the body ends or either stage fails. A piece goes to the writer
// once it is full, or as soon as it has bytes while the writer has nothing to write.
template <class From, class Parser, class To>
asio::awaitable<void> read_bulk(BulkReader<From, Parser, To>& reader, beast::flat_buffer& buffer) {
    using Ring = BulkRing<To>;
    Ring& ring = *reader.ring;
    Parser& parser = reader.parser;
    for (;;) {
        co_await reader_wait(reader, [&] { return ring.failure != Ring::Failure::None || ring.has_free_slot(); });
        {
            std::lock_guard lock(ring.mutex);
            if (ring.failure != Ring::Failure::None) co_return;
            reader.start_piece();
        }
        for (bool piece_done = false; !piece_done;) {
            reader.reading = true;
            auto [ec, n] = co_await http::async_read_some(reader.from, buffer, parser, kTry);
            reader.reading = false;
            // Asked outside the mutex: it may ask the system.
            const bool pausing = !BulkSource<From>::bytes_waiting(reader.from);
            bool wake_writer = false;
            {
                std::lock_guard lock(ring.mutex);
                if (ring.failure != Ring::Failure::None) co_return;
                if (ec && ec != http::error::need_buffer) {
                    ring.fail(Ring::Failure::Read);
                    wake_writer = true;
                } else {
                    // A piece goes when full, or with what it has when the writer is idle and the bastion pauses;
                    // while bytes keep coming it fills up, and the idle writer is woken for a batch of pieces.
                    if (parser.is_done() || parser.get().body().size == 0 ||
                        (reader.filled() > 0 && ring.writer_idle && pausing)) {
                        reader.hand_over();
                        piece_done = true;
                    } else {
                        ring.reader_holding = reader.filled() > 0;
                    }
                    wake_writer = ring.writer_idle && ring.produced > ring.consumed &&
                                  (pausing || parser.is_done() || ring.produced - ring.consumed >= kBulkWakeBatch);
                }
            }
            if (wake_writer) ring.poke_writer();
            if (ec && ec != http::error::need_buffer) co_return;
            if (parser.is_done()) co_return;
        }
    }
}

// The reader's hold on the writer from the writer's start: unless the copy is joined (the writer has ended and
// is done with the window), the reader's leaving (an exception, a cancellation, the runtime destroying its
// frame) marks the ring abandoned and wakes the writer, which then resets the window and ends by itself.
template <class To>
class BulkJoin {
public:
    explicit BulkJoin(std::shared_ptr<BulkRing<To>> ring) : ring_(std::move(ring)) {}
    BulkJoin(const BulkJoin&) = delete;
    BulkJoin& operator=(const BulkJoin&) = delete;

    ~BulkJoin() {
        if (!ring_) return;
        std::optional<To> back;
        {
            std::lock_guard lock(ring_->mutex);
            ring_->abandoned = true;
            back.swap(ring_->returned);
        }
        // A window handed back just before is the reader's own again: the answer was never reported whole.
        if (back) BulkPath<To>::reset(*back);
        ring_->poke_writer();
    }

    // Once the writer has ended: the window's stream, when it came back.
    std::optional<To> joined() {
        const auto ring = std::move(ring_);
        std::optional<To> back;
        std::lock_guard lock(ring->mutex);
        back.swap(ring->returned);
        return back;
    }

private:
    std::shared_ptr<BulkRing<To>> ring_;
};

// The bulk copy, from the switch on: `pending` (the piece read and not yet written) goes first, then the rest
// of the body through the ring. The window's stream is with the writer's worker meanwhile; it comes back when
// the body went out whole, and is reset otherwise, so that the connection ends or goes on as after any answer.
template <class From, class Parser, class To, class Serializer>
asio::awaitable<BodyCopy> copy_bulk(asio::any_io_executor writer_executor, From& from, beast::flat_buffer& buffer,
                                    Parser& parser, To& window, Serializer& serializer, const char* pending,
                                    std::size_t size) {
    using Path = BulkPath<To>;
    using Ring = BulkRing<To>;
    // The writer frames the body's bytes itself: the head goes first where no piece has gone yet.
    if (!serializer.is_header_done()) {
        auto [ec, n] = co_await http::async_write_header(window, serializer, kTry);
        if (ec) co_return BodyCopy::WriteFailed;
    }
    const asio::any_io_executor reader_executor = co_await asio::this_coro::executor;
    const asio::any_io_executor home = window.get_executor();
    auto ring = std::make_shared<Ring>(serializer.get().chunked());
    if (size > 0) std::memcpy(ring->slot(0), pending, size);
    ring->frame(0, size, false);
    ring->produced = 1;
    auto reader = std::make_shared<BulkReader<From, Parser, To>>(reader_executor, from, parser, ring);
    auto moved = Path::move(window, writer_executor);
    if (!moved) co_return BodyCopy::WriteFailed;
    auto writer = std::make_shared<BulkWriter<To>>(std::move(*moved), ring, home);
    ring->poke_reader = poke_on_worker(reader, reader_executor);
    ring->poke_writer = poke_on_worker(writer, writer_executor);
    count_bulk_copy();

    BulkJoin<To> join(ring);
    asio::co_spawn(writer_executor, write_bulk(std::move(writer)), kFatalOnThrow);
    co_await read_bulk(*reader, buffer);
    co_await reader_wait(*reader, [&] { return ring->writer_ended; });

    if (auto back = join.joined()) {
        window = std::move(*back);
        co_return BodyCopy::Done;
    }
    std::lock_guard lock(ring->mutex);
    co_return ring->failure == Ring::Failure::Read ? BodyCopy::ReadFailed : BodyCopy::WriteFailed;
}

// Over the relay's sockets, on a runtime of two workers or more, a long answer body takes the bulk path.
template <>
struct BulkPath<tcp::socket> {
    static constexpr bool kExists = true;
    static constexpr std::uint64_t kThreshold = kBulkThreshold;

    static std::optional<asio::any_io_executor> writer_executor(tcp::socket& window);
    static std::expected<tcp::socket, boost::system::error_code> move(tcp::socket& window,
                                                                     const asio::any_io_executor& executor) {
        return move_socket(window, executor);
    }
    static void reset(tcp::socket& window) { StreamEnds<tcp::socket>::reset(window); }
    template <class Handler>
    static void async_wait_readable(tcp::socket& window, Handler&& handler) {
        window.async_wait(tcp::socket::wait_read, std::forward<Handler>(handler));
    }
    static Unread peek(tcp::socket& window) { return peek_unread(window); }
};

}  // namespace vyr::relay::detail
