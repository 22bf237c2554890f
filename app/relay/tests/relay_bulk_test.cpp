// Long answer bodies on the program's runtime, where past a threshold the window is written from another
// worker than the one reading the bastion: every framing to both window versions, byte for byte, at any reading
// pace; the connection carried on afterwards; a body cut short, a window that leaves (while the bastion sends or
// is quiet), a body that trickles, and a copy whose reader stops part way.

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "bulk.hpp"
#include "relay_fixture.hpp"
#include "vyr/relay/framing.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

// Body byte `i` of every answer: a period prime to every piece and record size, so that a piece lost, doubled or
// out of place shows.
char pattern_at(std::uint64_t i) { return static_cast<char>('a' + (i % 251) % 26); }

std::string pattern(std::uint64_t from, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern_at(from + i);
    return out;
}

// Well past the bulk threshold, and a few pieces of the ring over.
constexpr std::size_t kLong = 3 * 1024 * 1024 + 12345;
constexpr std::size_t kBeforeTrickle = 2 * 1024 * 1024;
constexpr std::size_t kTrickles = 4;
constexpr std::size_t kTrickleSize = 100;

// Far more than every buffer between the bastion and a window that has stopped reading holds.
constexpr std::uint64_t kFlood = 64 * 1024 * 1024;

// A trickled piece: upper case, unlike the pattern, so that it is found among what the window has.
std::string trickle(std::size_t i) { return std::string(kTrickleSize, static_cast<char>('A' + i)); }

// A bastion that serves long bodies by target ("/length/N", "/chunked/N", "/close/N", "/cut-length/N",
// "/cut-chunked/N", "/flood", "/pause", "/quiet-chunked/N", "/trickle-length", "/trickle-chunked", anything
// else: "ok"), lets the test release what comes after a pause, and notes which connections the relay ended.
class BulkBastion {
public:
    explicit BulkBastion(const test::Certificate& certificate)
        : shared_(std::make_shared<Shared>()),
          server_({.certificate = certificate, .threads = 2},
                  [shared = shared_](test::TlsStream& stream) { return serve(shared, stream); }) {}

    std::uint16_t port() const { return server_.port(); }
    // Lets paused answers go on to their `step`th piece.
    void release(int step) { shared_->released = step; }
    bool ended(std::string_view target) const {
        std::lock_guard lock(shared_->mutex);
        return shared_->ended.contains(std::string(target));
    }

private:
    struct Shared {
        std::atomic<int> released{0};
        mutable std::mutex mutex;
        std::set<std::string> ended;
    };

    static asio::awaitable<bool> write(test::TlsStream& stream, std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTry);
        co_return !ec;
    }

    // The pattern from `from` for `size` bytes, as it is or in chunks of an odd size.
    static asio::awaitable<bool> write_body(test::TlsStream& stream, std::uint64_t from, std::uint64_t size,
                                            bool chunked) {
        constexpr std::size_t kBlock = 100003;
        for (std::uint64_t done = 0; done < size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
            std::string block = pattern(from + done, n);
            if (chunked) {
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", n);
                block = line + block + "\r\n";
            }
            if (!co_await write(stream, block)) co_return false;
            done += n;
        }
        co_return true;
    }

    static asio::awaitable<bool> wait_for_release(const Shared& shared, int step) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 5000 && shared.released < step; ++i) {
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(kTry);
        }
        co_return shared.released >= step;
    }

    // Reads until the relay ends the connection, and notes that it did.
    static asio::awaitable<void> drain(Shared& shared, test::TlsStream& stream, const std::string& target) {
        char buffer[4096];
        for (;;) {
            if (auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTry); ec) break;
        }
        std::lock_guard lock(shared.mutex);
        shared.ended.insert(target);
    }

    static asio::awaitable<void> serve(std::shared_ptr<Shared> shared, test::TlsStream& stream) {
        const auto head = co_await test::read_request_head(stream);
        if (!head) co_return;
        const std::string target = test::request_target(*head);
        const auto slash = target.find('/', 1);
        const std::string kind = target.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::uint64_t size = slash == std::string::npos ? 0 : std::stoull(target.substr(slash + 1));
        // Every answer's head is named before it is awaited: GCC 12 mishandles a coroutine argument made in the
        // call.
        const bool chunked = kind.ends_with("chunked");
        const std::size_t trickled = kBeforeTrickle + kTrickles * kTrickleSize;
        const std::uint64_t declared = kind == "flood"   ? kFlood
                                       : kind == "pause" ? 4 * kBeforeTrickle
                                       : kind.starts_with("trickle") ? trickled
                                                                    : size;
        const std::string head_text = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) +
                                                    "\r\n\r\n";
        error_code ignored;

        if (kind == "length" || kind == "chunked") {
            if (!co_await write(stream, head_text) ||
                !co_await write_body(stream, 0, size, chunked) || (chunked && !co_await write(stream, "0\r\n\r\n")))
                co_return;
            co_await drain(*shared, stream, target);
        } else if (kind == "close") {
            if (co_await write(stream, "HTTP/1.1 200 OK\r\n\r\n") &&
                co_await write_body(stream, 0, size, false))
                co_await stream.async_shutdown(kTry);
        } else if (kind == "cut-length" || kind == "cut-chunked") {
            // Half the body, then a bare TCP end: no TLS close, no last chunk.
            if (co_await write(stream, head_text))
                co_await write_body(stream, 0, size / 2, chunked);
        } else if (kind == "flood") {
            // A body longer than the window reads, sent until the relay ends the connection.
            if (co_await write(stream, head_text)) {
                for (std::uint64_t at = 0; co_await write_body(stream, at, 1 << 20, false); at += 1 << 20) {
                }
                std::lock_guard lock(shared->mutex);
                shared->ended.insert(target);
            }
        } else if (kind == "pause") {
            // Some of a long body, then a little more once released, then silence until the relay ends it.
            if (co_await write(stream, head_text) &&
                co_await write_body(stream, 0, kBeforeTrickle, false) && co_await wait_for_release(*shared, 1) &&
                co_await write_body(stream, kBeforeTrickle, 1000, false))
                co_await drain(*shared, stream, target);
        } else if (kind == "quiet-chunked") {
            // A streamed answer that goes quiet after a long start (an event stream between two events), until
            // the relay ends it.
            if (co_await write(stream, head_text) && co_await write_body(stream, 0, kBeforeTrickle, true))
                co_await drain(*shared, stream, target);
        } else if (kind == "trickle-length" || kind == "trickle-chunked") {
            // A long start, then small pieces, each only once the test has released it.
            if (!co_await write(stream, head_text) ||
                !co_await write_body(stream, 0, kBeforeTrickle, chunked))
                co_return;
            for (std::size_t i = 0; i < kTrickles; ++i) {
                std::string piece = trickle(i);
                if (chunked) piece = "64\r\n" + piece + "\r\n";
                if (!co_await wait_for_release(*shared, static_cast<int>(i + 1)) || !co_await write(stream, piece))
                    co_return;
            }
            if (chunked && !co_await write(stream, "0\r\n\r\n")) co_return;
            co_await drain(*shared, stream, target);
        } else {
            if (co_await write(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
                co_await drain(*shared, stream, target);
        }
        stream.next_layer().close(ignored);
    }

    std::shared_ptr<Shared> shared_;
    test::TlsServer server_;
};

// The window's side of one answer, parsed as it comes, read `read_size` bytes at a time with `pause` after each.
class AnswerReader {
public:
    explicit AnswerReader(HttpConnection& connection, std::size_t read_size = 64 * 1024,
                          std::chrono::microseconds pause = {})
        : connection_(connection), chunk_(read_size), pause_(pause) {
        parser_.body_limit(boost::none);
        parser_.eager(true);
        auto& buffered = connection.buffer();
        unparsed_.assign(static_cast<const char*>(buffered.data().data()), buffered.size());
        buffered.consume(buffered.size());
    }

    const std::string& body() const { return parser_.get().body(); }
    // How the connection ended, when it did.
    const error_code& ending() const { return ending_; }
    std::size_t received() const { return received_; }

    // Reads until `enough` holds of the body so far, or the answer has ended as its framing says; false when
    // the answer or the connection broke off first, or nothing came for ten seconds.
    bool read_until(const std::function<bool(const std::string&)>& enough) {
        for (;;) {
            error_code ec;
            if (!unparsed_.empty()) {
                unparsed_.erase(0, parser_.put(asio::buffer(unparsed_), ec));
                if (ec && ec != http::error::need_more) return false;
            }
            if (parser_.is_done() || (parser_.is_header_done() && enough(body()))) return true;
            pollfd ready{connection_.socket().native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 10'000) <= 0) {
                ending_ = asio::error::timed_out;
                return false;
            }
            const std::size_t n = connection_.socket().read_some(asio::buffer(chunk_), ec);
            received_ += n;
            unparsed_.append(chunk_.data(), n);
            if (ec == asio::error::eof && unparsed_.empty()) {
                ending_ = ec;
                parser_.put_eof(ec);
                return !ec && parser_.is_done();
            }
            if (ec) {
                ending_ = ec;
                return false;
            }
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        }
    }

    // The whole answer, or none when it broke off. Bytes read past it stay with the connection for the next.
    std::optional<Response> finish() {
        if (!read_until([](const std::string&) { return false; }) || !parser_.is_done()) return std::nullopt;
        auto& buffered = connection_.buffer();
        buffered.commit(asio::buffer_copy(buffered.prepare(unparsed_.size()), asio::buffer(unparsed_)));
        unparsed_.clear();
        return parser_.release();
    }

private:
    HttpConnection& connection_;
    http::response_parser<http::string_body> parser_;
    std::string unparsed_;
    std::vector<char> chunk_;
    std::chrono::microseconds pause_;
    error_code ending_;
    std::size_t received_ = 0;
};

// Reads the part of a paused or trickling answer's body that comes before its pause.
bool read_start(AnswerReader& reader) {
    return reader.read_until([](const std::string& body) { return body.size() >= kBeforeTrickle; });
}

// A relay on a runtime of its own, in front of `bastion`.
template <class Runtime>
struct RelayOn {
    RelayOn(std::uint16_t bastion_port, const std::string& fingerprint, unsigned threads) : runtime(threads) {
        auto started = runtime.run(start_relay(BastionTarget{"127.0.0.1", bastion_port}, fingerprint, 0, {}));
        EXPECT_TRUE(started.has_value());
        if (started) handle.emplace(std::move(*started));
    }
    ~RelayOn() {
        if (handle) stop_relay(std::move(*handle));
    }
    std::uint16_t port() const { return handle->listen_addr.port(); }
    const std::string& authority() const { return handle->shared->local_authority; }

    Runtime runtime;
    std::optional<RelayHandle> handle;
};

class RelayBulk : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.handle); }

    std::string request(std::string_view target, std::string_view version = "HTTP/1.1") const {
        return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: " + relay.authority() +
               "\r\n\r\n";
    }

    // The bulk path is taken from this many bodies on.
    std::uint64_t bulk_before = detail::bulk_copies();
    Certificate cert = Certificate::generate();
    BulkBastion bastion{cert};
    RelayOn<WorkerRuntime> relay{bastion.port(), cert.fingerprint, 4};
};

struct BodyCase {
    std::string_view name;
    std::string_view kind;
    std::string_view version;
    std::size_t read_size;  // the window's reads, and a pause after each when it reads slowly
    std::chrono::microseconds pause;
    std::string_view transfer_encoding;  // as the window sees it
    bool reused;                         // the connection carries the next request
};

constexpr std::chrono::microseconds kSlow{300};
const BodyCase kBodyCases[] = {
    {"LengthToHttp11", "length", "HTTP/1.1", 64 * 1024, {}, "", true},
    {"LengthToHttp11Slowly", "length", "HTTP/1.1", 4096, kSlow, "", true},
    {"LengthToHttp10", "length", "HTTP/1.0", 64 * 1024, {}, "", false},
    {"LengthToHttp10Slowly", "length", "HTTP/1.0", 4096, kSlow, "", false},
    {"ChunkedToHttp11", "chunked", "HTTP/1.1", 64 * 1024, {}, "chunked", true},
    {"ChunkedToHttp11Slowly", "chunked", "HTTP/1.1", 4096, kSlow, "chunked", true},
    {"ChunkedToHttp10", "chunked", "HTTP/1.0", 64 * 1024, {}, "", false},
    {"ChunkedToHttp10Slowly", "chunked", "HTTP/1.0", 4096, kSlow, "", false},
    // A body the bastion ends by closing reaches an HTTP/1.1 window chunked, so the connection stays.
    {"UntilCloseToHttp11", "close", "HTTP/1.1", 64 * 1024, {}, "chunked", true},
    {"UntilCloseToHttp11Slowly", "close", "HTTP/1.1", 4096, kSlow, "chunked", true},
    {"UntilCloseToHttp10", "close", "HTTP/1.0", 64 * 1024, {}, "", false},
    {"UntilCloseToHttp10Slowly", "close", "HTTP/1.0", 4096, kSlow, "", false},
};

TEST_F(RelayBulk, ALongBodyArrivesWholeInEveryFraming) {
    const std::string expected = pattern(0, kLong);
    for (const auto& c : kBodyCases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(relay.port());
        connection.send(request("/" + std::string(c.kind) + "/" + std::to_string(kLong), c.version));
        AnswerReader reader(connection, c.read_size, c.pause);
        const auto got = reader.finish();
        ASSERT_TRUE(got) << reader.ending().message();
        EXPECT_EQ(got->result_int(), 200u);
        EXPECT_EQ((*got)[http::field::transfer_encoding], c.transfer_encoding);
        ASSERT_EQ(got->body().size(), expected.size());
        EXPECT_TRUE(got->body() == expected) << "the body differs from the bastion's";
        if (c.reused) {
            connection.send(request("/small"));
            const auto next = AnswerReader(connection).finish();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body(), "ok");
        } else {
            EXPECT_TRUE(connection.closed_by_peer());
        }
    }
    EXPECT_EQ(detail::bulk_copies() - bulk_before, std::size(kBodyCases)) << "every long body took the bulk path";
}

// A body cut short in the bulk part never looks complete to the window: its connection ends with a reset.
TEST_F(RelayBulk, ABodyCutShortEndsTheWindowConnectionWithAReset) {
    for (std::string_view kind : {"cut-length", "cut-chunked"}) {
        for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
            SCOPED_TRACE(std::string(kind) + " " + std::string(version));
            HttpConnection connection(relay.port());
            connection.send(request("/" + std::string(kind) + "/" + std::to_string(2 * kLong), version));
            AnswerReader reader(connection);
            EXPECT_FALSE(reader.finish());
            EXPECT_EQ(reader.ending(), asio::error::connection_reset);
            EXPECT_GT(reader.received(), detail::kBulkThreshold) << "the bulk part had begun";
        }
    }
    EXPECT_EQ(detail::bulk_copies() - bulk_before, 4u);
}

// A window that leaves while the bulk part goes on ends the bastion's connection: while the bastion sends, and
// while it is silent and the relay waits on it.
TEST_F(RelayBulk, AWindowThatLeavesEndsTheBastionConnection) {
    for (std::string_view target : {"/flood", "/pause"}) {
        SCOPED_TRACE(target);
        bastion.release(0);
        HttpConnection connection(relay.port());
        connection.send(request(target));
        AnswerReader reader(connection);
        ASSERT_TRUE(read_start(reader));
        error_code ignored;
        connection.socket().set_option(asio::socket_base::linger(true, 0), ignored);  // a reset, not an end
        connection.socket().close();
        // The paused bastion sends a little more, which the relay fails to write to the window.
        bastion.release(1);
        EXPECT_TRUE(eventually([&] { return bastion.ended(target); }));
    }
    EXPECT_EQ(detail::bulk_copies() - bulk_before, 2u);
}

// A streamed answer gone quiet in its bulk part, whose window leaves (its end, or a reset): with nothing to write
// to the window, the relay still sees it leave, and ends the bastion's connection at once.
TEST_F(RelayBulk, AWindowThatLeavesAQuietBodyEndsTheBastionConnection) {
    struct Leaving {
        std::string_view name;
        bool reset;
    };
    const Leaving leavings[] = {{"Fin", false}, {"Reset", true}};
    for (std::size_t i = 0; i < std::size(leavings); ++i) {
        SCOPED_TRACE(leavings[i].name);
        const std::string target = "/quiet-chunked/" + std::to_string(i);
        HttpConnection connection(relay.port());
        connection.send(request(target));
        AnswerReader reader(connection);
        ASSERT_TRUE(read_start(reader));
        if (leavings[i].reset) {
            error_code ignored;
            connection.socket().set_option(asio::socket_base::linger(true, 0), ignored);
            connection.socket().close();
        } else {
            connection.shutdown_send();
        }
        EXPECT_TRUE(eventually([&] { return bastion.ended(target); })) << "the bastion's connection goes on";
        if (!leavings[i].reset) {
            // The body was cut short: the window's connection never looks complete.
            EXPECT_FALSE(reader.finish());
            EXPECT_EQ(reader.ending(), asio::error::connection_reset);
        }
    }
    EXPECT_EQ(detail::bulk_copies() - bulk_before, std::size(leavings));
}

// Bytes that trickle in after a long start reach the window each on their own, without waiting to fill a piece;
// a window that sends its next request meanwhile is still there, and gets its answer after the body.
TEST_F(RelayBulk, ATricklingBodyReachesTheWindowPieceByPiece) {
    struct Trickling {
        std::string_view target;
        bool next_sent_early;
    };
    const Trickling cases[] = {{"/trickle-length", false}, {"/trickle-chunked", false}, {"/trickle-chunked", true}};
    for (const auto& [kind, next_sent_early] : cases) {
        SCOPED_TRACE(std::string(kind) + (next_sent_early ? " with the next request sent early" : ""));
        bastion.release(0);
        HttpConnection connection(relay.port());
        connection.send(request(kind));
        AnswerReader reader(connection);
        ASSERT_TRUE(read_start(reader));
        ASSERT_EQ(reader.body().size(), kBeforeTrickle) << "the bastion sent more before it was released";
        if (next_sent_early) connection.send(request("/small"));
        for (std::size_t i = 0; i < kTrickles; ++i) {
            bastion.release(static_cast<int>(i + 1));
            const std::size_t until = kBeforeTrickle + (i + 1) * kTrickleSize;
            ASSERT_TRUE(reader.read_until([&](const std::string& body) { return body.size() >= until; }))
                << "piece " << i << " did not come: " << reader.ending().message();
            ASSERT_EQ(reader.body().size(), until);
            EXPECT_EQ(reader.body().substr(until - kTrickleSize), trickle(i));
        }
        // The whole answer, then the next one on the same connection.
        const auto whole = reader.finish();
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->body().substr(0, kBeforeTrickle), pattern(0, kBeforeTrickle));
        if (!next_sent_early) connection.send(request("/small"));
        const auto next = AnswerReader(connection).finish();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body(), "ok");
    }
    EXPECT_EQ(detail::bulk_copies() - bulk_before, std::size(cases));
}

// The runtime stopping in the middle of a bulk copy, while one stage waits on a silent bastion and the other on
// a window that reads no more: every task ends with its worker, and the window's connection with them.
TEST(RelayBulkStopping, TheRuntimeStoppingMidBodyEndsEveryStage) {
    const auto cert = Certificate::generate();
    BulkBastion bastion(cert);
    for (std::string_view target : {"/pause", "/flood"}) {
        SCOPED_TRACE(target);
        const std::uint64_t before = detail::bulk_copies();
        std::optional<HttpConnection> connection;
        std::optional<AnswerReader> reader;
        {
            RelayOn<WorkerRuntime> relay(bastion.port(), cert.fingerprint, 4);
            connection.emplace(relay.port());
            connection->send("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + relay.authority() + "\r\n\r\n");
            reader.emplace(*connection);
            ASSERT_TRUE(read_start(*reader));
        }
        EXPECT_EQ(detail::bulk_copies() - before, 1u);
        EXPECT_FALSE(reader->finish()) << "the answer must not look complete";
        EXPECT_NE(reader->ending(), asio::error::timed_out) << "the window's connection must end";
    }
}

// Short bodies, and any body where there is no second worker to write from, stay on one path.
TEST(RelayBulkNotTaken, ShortBodiesAndSingleWorkerRuntimesStayOnOnePath) {
    const auto cert = Certificate::generate();
    BulkBastion bastion(cert);
    const std::string long_target = "/length/" + std::to_string(kLong);
    const std::string short_target = "/length/" + std::to_string(detail::kBulkThreshold - detail::kBodyChunk);
    auto fetch = [](std::uint16_t port, const std::string& authority, const std::string& target) {
        HttpConnection connection(port);
        connection.send("GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        return AnswerReader(connection).finish();
    };
    const std::uint64_t before = detail::bulk_copies();
    {
        RelayOn<WorkerRuntime> relay(bastion.port(), cert.fingerprint, 4);
        const auto got = fetch(relay.port(), relay.authority(), short_target);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body().size(), detail::kBulkThreshold - detail::kBodyChunk);
    }
    {
        RelayOn<WorkerRuntime> relay(bastion.port(), cert.fingerprint, 1);
        const auto got = fetch(relay.port(), relay.authority(), long_target);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->body() == pattern(0, kLong));
    }
    {
        RelayOn<Runtime> relay(bastion.port(), cert.fingerprint, 4);
        const auto got = fetch(relay.port(), relay.authority(), long_target);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->body() == pattern(0, kLong));
    }
    EXPECT_EQ(detail::bulk_copies(), before);
}

// The bastion's side of a copy run directly: a plain TCP connection. When asked to, its Nth look for waiting
// bytes (one after each read of the bulk part) throws, as a fault in the reader's stage would.
struct ThrowingSource {
    using executor_type = tcp::socket::executor_type;

    executor_type get_executor() { return socket.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket.async_read_some(buffers, std::forward<Token>(token));
    }

    tcp::socket socket;
    int throw_at = 0;  // none when 0
    int looks = 0;
};

}  // namespace
}  // namespace vyr::relay::testing

namespace vyr::relay::detail {

template <>
struct BulkSource<testing::ThrowingSource> {
    static bool bytes_waiting(testing::ThrowingSource& source) {
        if (++source.looks == source.throw_at) throw std::runtime_error("a fault in the reader's stage");
        return false;
    }
};

template <>
struct StreamEnds<testing::ThrowingSource> {
    static void cancel(testing::ThrowingSource& source) { StreamEnds<tcp::socket>::cancel(source.socket); }
    static void close(testing::ThrowingSource& source) { StreamEnds<tcp::socket>::close(source.socket); }
};

}  // namespace vyr::relay::detail

namespace vyr::relay::testing {
namespace {

// How a direct copy ended.
struct Interrupted {
    bool cancelled = false;
    std::string thrown;
};

// Polls until a body has taken the bulk path since `before`.
asio::awaitable<void> once_bulk_started(std::uint64_t before) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 10'000 && detail::bulk_copies() == before; ++i) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(kTry);
    }
}

// Copies the answer that `source` carries to `window`, chunked, by copy_body; raced against the bulk path's start
// when `cancel` says so.
asio::awaitable<Interrupted> copy_interrupted(ThrowingSource& source, tcp::socket& window, bool cancel) {
    using namespace asio::experimental::awaitable_operators;
    Interrupted out;
    beast::flat_buffer buffer(kReadBufferLimit);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (auto [ec, n] = co_await http::async_read_header(source, buffer, parser, kTry); ec) {
        out.thrown = "the head did not come: " + ec.message();
        co_return out;
    }
    http::response<http::buffer_body> answer(http::status::ok, 11);
    answer.chunked(true);
    answer.body().data = nullptr;
    answer.body().more = true;
    http::response_serializer<http::buffer_body> serializer(answer);
    auto copy = detail::copy_body(source, buffer, parser, window, serializer, answer, [] { return true; });
    try {
        if (cancel) {
            const auto ended = co_await (std::move(copy) || once_bulk_started(detail::bulk_copies()));
            out.cancelled = ended.index() == 1;
        } else {
            co_await std::move(copy);
        }
    } catch (const std::exception& e) {
        out.thrown = e.what();
    }
    co_return out;
}

// A body copied directly on a runtime of two workers, whose reader's stage ends part way in its bulk part while the
// writer's worker is held busy: the writer, run only afterwards, must touch nothing of the reader's (AddressSanitizer
// shows it), must end the window's connection with its descriptor, and must let the ring go.
TEST(RelayBulkInterrupted, TheWriterEndsTheWindowAloneWhenTheReaderLeaves) {
    struct Interruption {
        std::string_view name;
        bool cancel;
        int throw_at;
    };
    const Interruption interruptions[] = {{"Cancelled", true, 0}, {"Thrown", false, 3}};
    for (const auto& [name, cancel, throw_at] : interruptions) {
        SCOPED_TRACE(name);
        runtime::Pool pool(2);
        asio::io_context& reader_context = pool.next();
        asio::io_context& writer_context = pool.next();
        // The writer's worker is busy until the reader's stage has ended.
        std::promise<void> free_writer;
        asio::post(writer_context, [busy = free_writer.get_future().share()] { busy.wait(); });
        struct Freed {
            std::promise<void>& promise;
            bool done = false;
            void operator()() {
                if (!std::exchange(done, true)) promise.set_value();
            }
            ~Freed() { (*this)(); }
        } free_writer_now{free_writer};

        asio::io_context local;
        tcp::acceptor acceptor(local, {asio::ip::address_v4::loopback(), 0});
        tcp::socket client(local);
        client.connect(acceptor.local_endpoint());
        tcp::socket window(reader_context);
        acceptor.accept(window);
        tcp::socket bastion(local);
        bastion.connect(acceptor.local_endpoint());
        ThrowingSource source{tcp::socket(reader_context), throw_at};
        acceptor.accept(source.socket);
        const int window_fd = window.native_handle();

        // The bastion sends a long answer until the relay ends its connection; the window reads until its own
        // ends.
        std::thread bastion_side([&bastion] {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFlood) + "\r\n\r\n";
            error_code ec;
            asio::write(bastion, asio::buffer(head), ec);
            for (std::uint64_t at = 0; !ec && at < kFlood; at += 1 << 20)
                asio::write(bastion, asio::buffer(pattern(at, 1 << 20)), ec);
        });
        error_code window_ending;
        std::thread window_side([&client, &window_ending] {
            std::vector<char> chunk(64 * 1024);
            for (;;) {
                pollfd ready{client.native_handle(), POLLIN, 0};
                if (::poll(&ready, 1, 10'000) <= 0) {
                    window_ending = asio::error::timed_out;
                    return;
                }
                client.read_some(asio::buffer(chunk), window_ending);
                if (window_ending) return;
            }
        });

        const std::uint64_t copies_before = detail::bulk_copies();
        const std::uint64_t rings_before = detail::bulk_rings();
        const Interrupted ended = run_to_end(reader_context, copy_interrupted(source, window, cancel));
        EXPECT_EQ(detail::bulk_copies() - copies_before, 1u) << "the copy was interrupted before its bulk part";
        if (cancel)
            EXPECT_TRUE(ended.cancelled) << ended.thrown;
        else
            EXPECT_EQ(ended.thrown, "a fault in the reader's stage");
        free_writer_now();

        window_side.join();
        EXPECT_TRUE(window_ending == asio::error::connection_reset || window_ending == asio::error::eof)
            << "the window's connection must end: " << window_ending.message();
        EXPECT_TRUE(eventually([&] { return ::fcntl(window_fd, F_GETFD) == -1 && errno == EBADF; }))
            << "the relay's end of the window's connection is still open";
        EXPECT_TRUE(eventually([&] { return detail::bulk_rings() == rings_before; })) << "the ring was not freed";

        // The bastion's connection ends with the copy's source.
        run_to_end(reader_context, [](ThrowingSource& s) -> asio::awaitable<bool> {
            detail::StreamEnds<ThrowingSource>::close(s);
            co_return true;
        }(source));
        bastion_side.join();
    }
}

// A task of the relay that nothing awaits and that throws has broken an invariant: the program ends, saying what
// broke, rather than go on with the error dropped.
TEST(RelayBulkFatal, ADetachedTaskThatThrowsEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            asio::io_context context;
            asio::co_spawn(
                context, []() -> asio::awaitable<void> { throw std::logic_error("un invariant rompu"); co_return; }(),
                detail::kFatalOnThrow);
            context.run();
        },
        "^erreur interne du relais Vyr: un invariant rompu\n$");
}

}  // namespace
}  // namespace vyr::relay::testing
