#pragma once
// The rest of a long answer body, across two workers of the runtime. The connection's own worker goes on
// reading and decrypting the bastion and parses the body straight into a small ring of pieces; another worker
// takes the window's socket for the while and writes the pieces to it. A large download is then no longer one
// core's work: neither stage of the relay is slower than the bastion.
//
// The two stages share the ring under a mutex and wake each other by posting to the other's worker. Each
// stage's state (its socket or its timer) belongs to that stage alone and is only touched on its worker; the
// other stage holds it weakly. So when the runtime stops part way, each worker's tasks end with that worker,
// and neither stage's end touches what the other owned.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <sys/ioctl.h>
#include <unistd.h>

#include "body.hpp"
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

// Whether bytes of `stream` can be read at once: a read would not wait. Where it cannot be told, none.
template <class Stream>
bool bytes_waiting(Stream&) {
    return false;
}

inline bool bytes_waiting(TlsStream& stream) {
    if (SSL_pending(stream.native_handle()) > 0) return true;
    int queued = 0;
    return ::ioctl(stream.socket().native_handle(), FIONREAD, &queued) == 0 && queued > 0;
}

// Calls `poke` on `side` on its own worker, if it is still there by then.
template <class Side>
std::function<void()> poke_on_worker(const std::shared_ptr<Side>& side, const asio::any_io_executor& executor) {
    return [weak = std::weak_ptr<Side>(side), executor] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->poke();
        });
    };
}

// What the two stages share. Pieces are numbered as they are handed over; piece i is in slot i % kBulkSlots.
struct BulkRing {
    enum class Failure { None, Read, Write };

    std::mutex mutex;
    std::unique_ptr<char[]> memory = std::make_unique_for_overwrite<char[]>(kBulkSlots * kBodyChunk);
    std::array<std::size_t, kBulkSlots> sizes{};
    std::array<bool, kBulkSlots> last{};
    std::uint64_t produced = 0;   // pieces handed to the writer
    std::uint64_t consumed = 0;   // pieces the writer is done with
    Failure failure = Failure::None;  // the first stage that failed
    bool wrote_last = false;      // the body's last piece reached the window
    bool writer_idle = false;     // the writer waits for a piece
    bool reader_holding = false;  // the reader waits for bastion bytes with some already in its piece
    bool reader_waiting = false;  // the reader waits for a free slot, or for the writer's end
    bool writer_ended = false;
    int window_fd = -1;           // the window's descriptor, given back by the writer as it ends
    // Set before the writer starts, then only called.
    std::function<void()> poke_reader;
    std::function<void()> poke_writer;

    char* slot(std::uint64_t piece) { return memory.get() + (piece % kBulkSlots) * kBodyChunk; }
    bool has_free_slot() const { return produced - consumed < kBulkSlots; }
    // The first failure wins: a window that left closes the bastion, whose read then fails too.
    void fail(Failure which) {
        if (failure == Failure::None) failure = which;
    }
};

// The writer's own: the window's socket on the writer's worker, and its wake-up.
struct BulkWriter {
    BulkWriter(const asio::any_io_executor& executor, BulkRing& r) : socket(executor), wake(executor), ring(r) {}

    // A read failure ends a write under way at once: the window gets its reset without waiting for it.
    void poke() {
        bool stop;
        {
            std::lock_guard lock(ring.mutex);
            stop = ring.failure == BulkRing::Failure::Read;
        }
        if (stop) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
        wake.wake();
    }

    tcp::socket socket;
    BulkWake wake;
    BulkRing& ring;
};

// Writes the ring's pieces to the window, on the writer's worker, until the last one or a failure; then
// gives the window's descriptor back.
template <class Serializer, class Message>
asio::awaitable<void> write_bulk(std::shared_ptr<BulkWriter> writer, tcp protocol, Serializer& serializer,
                                 Message& message) {
    BulkRing& ring = writer->ring;
    int fd = ring.window_fd;  // set before this task started, and left alone by the reader until it ends
    boost::system::error_code ec;
    writer->socket.assign(protocol, fd, ec);
    if (ec) {
        std::lock_guard lock(ring.mutex);
        ring.fail(BulkRing::Failure::Write);
    }
    while (!ec) {
        std::unique_lock lock(ring.mutex);
        if (ring.failure != BulkRing::Failure::None) break;
        if (ring.consumed == ring.produced) {
            ring.writer_idle = true;
            // The reader may hold a few bytes while waiting for more: now that the window is free they go.
            const bool holding = ring.reader_holding;
            lock.unlock();
            if (holding) ring.poke_reader();
            co_await writer->wake.wait();
            continue;
        }
        ring.writer_idle = false;
        const std::uint64_t piece = ring.consumed;
        const std::size_t size = ring.sizes[piece % kBulkSlots];
        const bool last = ring.last[piece % kBulkSlots];
        lock.unlock();

        message.body().data = size ? ring.slot(piece) : nullptr;
        message.body().size = size;
        message.body().more = !last;
        ec = co_await write_body_piece(writer->socket, serializer);

        lock.lock();
        ++ring.consumed;
        if (ec) ring.fail(BulkRing::Failure::Write);
        if (!ec && last) ring.wrote_last = true;
        const bool wake_reader = (ring.reader_waiting && ring.produced - ring.consumed <= kBulkSlots - kBulkWakeBatch) || ec;
        lock.unlock();
        if (wake_reader) ring.poke_reader();
        if (last) break;
    }
    // A socket released with nothing pending: its descriptor stays open for the reader's worker to take.
    boost::system::error_code ignored;
    if (writer->socket.is_open()) fd = writer->socket.release(ignored);
    // Under the mutex: once the reader sees the end, the ring may go away at once.
    std::lock_guard lock(ring.mutex);
    ring.window_fd = fd;
    ring.writer_ended = true;
    ring.poke_reader();
}

// The reader's own, on the connection's worker: the bastion stream, its parser, and the piece being filled.
template <class From, class Parser>
struct BulkReader {
    BulkReader(const asio::any_io_executor& executor, From& f, Parser& p, BulkRing& r)
        : wake(executor), from(f), parser(p), ring(r) {}

    // Bytes of the piece being filled.
    std::size_t filled() const { return kBodyChunk - parser.get().body().size; }

    // Hands the piece being filled to the writer (the ring's mutex held).
    void hand_over() {
        const std::uint64_t piece = ring.produced++;
        ring.sizes[piece % kBulkSlots] = filled();
        ring.last[piece % kBulkSlots] = parser.is_done();
        ring.reader_holding = false;
    }

    // Starts the next piece in a free slot (the ring's mutex held).
    void start_piece() {
        auto& body = parser.get().body();
        body.data = ring.slot(ring.produced);
        body.size = kBodyChunk;
    }

    // On the reader's worker, from the writer: a window that left stops the bastion read at once; a writer
    // that went idle takes the bytes the reader holds; anything else wakes the reader's wait.
    void poke() {
        bool close_bastion = false;
        bool wake_writer = false;
        {
            std::lock_guard lock(ring.mutex);
            if (ring.failure == BulkRing::Failure::Write) {
                close_bastion = reading && !closed;
            } else if (reading && ring.reader_holding && ring.writer_idle && filled() > 0 &&
                       ring.produced + 1 - ring.consumed < kBulkSlots) {
                hand_over();
                start_piece();
                wake_writer = true;
            }
        }
        if (close_bastion) {
            closed = true;
            StreamEnds<From>::close(from);
        }
        if (wake_writer) ring.poke_writer();
        wake.wake();
    }

    BulkWake wake;
    From& from;
    Parser& parser;
    BulkRing& ring;
    bool reading = false;  // a bastion read is under way
    bool closed = false;   // the bastion stream was closed here
};

// Waits on the reader's worker until `ready` holds (the ring's mutex held while it is checked).
template <class From, class Parser, class Ready>
asio::awaitable<void> reader_wait(BulkReader<From, Parser>& reader, Ready ready) {
    BulkRing& ring = reader.ring;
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
template <class From, class Parser>
asio::awaitable<void> read_bulk(BulkReader<From, Parser>& reader, beast::flat_buffer& buffer) {
    BulkRing& ring = reader.ring;
    Parser& parser = reader.parser;
    for (;;) {
        co_await reader_wait(reader, [&] { return ring.failure != BulkRing::Failure::None || ring.has_free_slot(); });
        {
            std::lock_guard lock(ring.mutex);
            if (ring.failure != BulkRing::Failure::None) co_return;
            reader.start_piece();
        }
        for (bool piece_done = false; !piece_done;) {
            reader.reading = true;
            auto [ec, n] = co_await http::async_read_some(reader.from, buffer, parser, kTry);
            reader.reading = false;
            bool wake_writer = false;
            {
                std::lock_guard lock(ring.mutex);
                if (ring.failure != BulkRing::Failure::None) co_return;
                if (ec && ec != http::error::need_buffer) {
                    ring.fail(BulkRing::Failure::Read);
                    wake_writer = true;
                } else {
                    // A piece goes when full, or with what it has when the writer is idle and the bastion pauses;
                    // while bytes keep coming it fills up, and the idle writer is woken for a batch of pieces.
                    const bool pausing = !bytes_waiting(reader.from);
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

// The bulk copy, from the switch on: `pending` (the piece read and not yet written) goes first, then the rest
// of the body through the ring. The window's socket is with the writer's worker meanwhile and comes back
// before this returns, whatever the outcome, so that the connection ends or goes on as after any answer.
template <class From, class Parser, class Serializer, class Message>
asio::awaitable<BodyCopy> copy_bulk(asio::io_context& writer_context, From& from, beast::flat_buffer& buffer,
                                    Parser& parser, tcp::socket& window, Serializer& serializer, Message& message,
                                    const char* pending, std::size_t size) {
    boost::system::error_code ec;
    const tcp::endpoint local = window.local_endpoint(ec);
    if (ec) co_return BodyCopy::WriteFailed;
    count_bulk_copy();

    BulkRing ring;
    std::memcpy(ring.slot(0), pending, size);
    ring.sizes[0] = size;
    ring.produced = 1;
    const auto reader_executor = co_await asio::this_coro::executor;
    auto reader = std::make_shared<BulkReader<From, Parser>>(reader_executor, from, parser, ring);
    auto writer = std::make_shared<BulkWriter>(writer_context.get_executor(), ring);
    ring.poke_reader = poke_on_worker(reader, reader_executor);
    ring.poke_writer = poke_on_worker(writer, writer->socket.get_executor());
    ring.window_fd = window.release(ec);
    if (ec) co_return BodyCopy::WriteFailed;

    // From here the writer is joined before anything it references (the ring, the serializer, the message)
    // goes away: the reader waits for its end whatever happened.
    asio::co_spawn(writer_context, write_bulk(std::move(writer), local.protocol(), serializer, message),
                   asio::detached);
    co_await read_bulk(*reader, buffer);
    co_await reader_wait(*reader, [&] { return ring.writer_ended; });

    std::lock_guard lock(ring.mutex);
    if (ring.window_fd >= 0) window.assign(local.protocol(), ring.window_fd, ec);
    if (ring.window_fd < 0 || ec) {
        if (ring.window_fd >= 0 && ec) ::close(ring.window_fd);
        co_return BodyCopy::WriteFailed;
    }
    if (ring.failure == BulkRing::Failure::Read) co_return BodyCopy::ReadFailed;
    if (ring.failure == BulkRing::Failure::Write || !ring.wrote_last) co_return BodyCopy::WriteFailed;
    co_return BodyCopy::Done;
}

// Over the relay's sockets, on a runtime of two workers or more, a long answer body takes the bulk path.
template <>
struct BulkPath<tcp::socket> {
    static constexpr bool kExists = true;

    // Where the rest of a body that has moved `moved` bytes so far is written, or none to stay on one path.
    static asio::io_context* writer_for(tcp::socket& window, std::uint64_t moved) {
        return moved < kBulkThreshold ? nullptr : bulk_writer_context(window);
    }

    template <class From, class Parser, class Serializer, class Message>
    static asio::awaitable<BodyCopy> copy(asio::io_context& writer_context, From& from, beast::flat_buffer& buffer,
                                          Parser& parser, tcp::socket& window, Serializer& serializer,
                                          Message& message, const char* pending, std::size_t size) {
        return copy_bulk(writer_context, from, buffer, parser, window, serializer, message, pending, size);
    }
};

}  // namespace vyr::relay::detail
