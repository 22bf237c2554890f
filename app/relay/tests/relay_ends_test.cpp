// How the relay ends its connections when one side stops short, over real sockets: an answer given while the
// window is still uploading reaches it whole, a window that leaves ends the bastion connection the relay waits
// on, and a stop closes the connections that are idle while the answers under way finish.

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <functional>
#include <thread>

#include "relay_fixture.hpp"
#include "scripted_bastion.hpp"
#include "sockets.hpp"

namespace vyr::relay::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

// Bounds the waits for what the relay does on its own time, far longer than any of it takes.
constexpr auto kEventLimit = 10s;
constexpr int kEventLimitMs = static_cast<int>(std::chrono::milliseconds(kEventLimit).count());
// What a window's upload announces: far more than it sends while a test lasts.
constexpr std::uint64_t kAnnouncedUpload = 1ull << 30;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An answer that a stop finds under way: what the bastion has written before the stop, what it writes after,
// and the body the window reads in all.
struct UnderWayCase {
    std::string_view name;
    std::string_view target;
    std::string_view before;
    std::string_view after;
    std::string_view body;
    friend void PrintTo(const UnderWayCase& c, std::ostream* out) { *out << c.name; }
};

const UnderWayCase kUnderWayCases[] = {
    {"HeadAfterTheStop", "/under-way/head-after", "",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirstlater", "firstlater"},
    {"HeadBeforeTheStop", "/under-way/head-before", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst", "later",
     "firstlater"},
    {"ChunkedHeadBeforeTheStop", "/under-way/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n",
     "5\r\nlater\r\n0\r\n\r\n", "firstlater"},
};

// The bastion's acts, by target:
//   /early/<n>         a 413 with a body of n bytes and Connection: close as soon as the head is in, then
//                      reads what still comes
//   /stalled/<i>       reads the head and nothing more, and answers nothing, until released
//   /events/<framing>  a stream's head, chunked or ended by closing, and one event, then nothing
//   /paced             a head announcing a long body, whose bytes the test feeds
//   /under-way/...     as kUnderWayCases say, the rest fed by the test
Act scripted(std::string_view target) {
    if (target.starts_with("/early/")) {
        const std::size_t size = std::stoull(std::string(target.substr(7)));
        return {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: " + std::to_string(size) +
                "\r\nConnection: close\r\n\r\n" + std::string(size, 'r')};
    }
    if (target.starts_with("/stalled/")) return {"", Act::Then::Drain, true};
    if (target == "/events/chunked")
        return {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                "b\r\ndata: one\n\n\r\n"};
    if (target == "/events/until-close")
        return {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n"};
    if (target == "/paced") return {"HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n", Act::Then::Feed};
    for (const auto& c : kUnderWayCases)
        if (target == c.target) return {std::string(c.before), Act::Then::Feed};
    return {std::string(kOk)};
}

class RelayEnds : public RelayFixture {
protected:
    void SetUp() override { start(BastionTarget{"127.0.0.1", scripted_bastion.port()}); }

    RelaySockets held_by_relay() const { return relay_sockets(port(), scripted_bastion.port()); }

    // Once the relay holds nothing but its listener; `left` is what it held when last looked at.
    bool relay_lets_go(RelaySockets& left, std::chrono::milliseconds limit = kEventLimit) const {
        return eventually([&] { return (left = held_by_relay()).total() == 1; }, limit);
    }
    // The same, once the bastion has also seen its connection for `target` end.
    bool bastion_connection_ends_and_relay_lets_go(std::string_view target, RelaySockets& left) const {
        return eventually(
            [&] { return (left = held_by_relay()).total() == 1 && scripted_bastion.ending_of(target).has_value(); },
            kEventLimit);
    }

    ScriptedBastion scripted_bastion{cert, scripted};
};

std::string describe(const error_code& ending) {
    return ending == asio::error::timed_out ? "nothing (still open " + std::to_string(kEventLimitMs / 1000) + " s on)"
                                            : ending.message();
}

// Reads until `needle` has come; gives all that came (less when the connection ends or the limit passes first).
std::string read_until_seen(HttpConnection& window, std::string_view needle) {
    std::string out;
    char chunk[4096];
    while (out.find(needle) == std::string::npos) {
        pollfd ready{window.socket().native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, kEventLimitMs) <= 0) break;
        error_code ec;
        out.append(chunk, window.socket().read_some(asio::buffer(chunk), ec));
        if (ec) break;
    }
    return out;
}

// The first response in `raw`, and how many of its bytes it took; none when it is not whole there.
std::optional<std::pair<Response, std::size_t>> parse_response(std::string_view raw) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    std::size_t used = 0;
    while (!parser.is_done() && used < raw.size()) {
        error_code ec;
        used += parser.put(asio::buffer(raw.substr(used)), ec);
        if (ec) return std::nullopt;
    }
    if (!parser.is_done()) return std::nullopt;
    return std::pair{parser.release(), used};
}

enum class WindowEnd { Fin, Reset };

// The window leaves: an ordinary close after ending its sending side, or an abortive one.
void leave(HttpConnection& window, WindowEnd how) {
    error_code ignored;
    if (how == WindowEnd::Reset)
        window.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    else
        window.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    window.socket().close(ignored);
}

struct Upload {
    std::uint64_t sent = 0;
    bool blocked = false;  // it ended because nothing more could be sent for a while
};

// Sends upload bytes as fast as the relay takes them, until `go_on` turns false, the connection fails or the
// announced length has gone; with `until_blocked`, also once nothing could be sent for 300 ms: the relay has
// stopped reading (that pause only tells the test when to act; nothing is measured by it).
Upload upload(HttpConnection& window, const std::function<bool()>& go_on, bool until_blocked) {
    const int fd = window.socket().native_handle();
    const std::string piece(64 * 1024, 'u');
    Upload out;
    while (go_on() && out.sent < kAnnouncedUpload) {
        const ssize_t n = ::send(fd, piece.data(), std::min<std::uint64_t>(piece.size(), kAnnouncedUpload - out.sent),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            out.sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, until_blocked ? 300 : 50) == 0 && until_blocked) {
            out.blocked = true;
            break;
        }
    }
    return out;
}

std::string upload_head(std::string_view target, std::string_view host) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nContent-Length: " + std::to_string(kAnnouncedUpload) + "\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------------------------
// An answer the bastion gives before the upload has ended, while the window goes on uploading and reads the
// answer at a modest pace: the window reads all of it, then the end of the connection, never a reset that
// destroys its last bytes. A window that falls quiet after the answer, keeping its connection open, has it
// closed by the relay within its lingering limit.

struct EarlyAnswerCase {
    std::string_view name;
    std::size_t body_size;
    bool keeps_sending;  // after the answer; otherwise the window stops sending and leaves its connection open
    friend void PrintTo(const EarlyAnswerCase& c, std::ostream* out) { *out << c.name; }
};

const EarlyAnswerCase kEarlyAnswerCases[] = {
    {"EmptyBody", 0, true},
    {"BodyOf100KB", 100'000, true},
    {"BodyOf2MB", 2'000'000, true},
    {"BodyOf8MB", 8'000'000, true},
    {"WindowFallsQuietAfterABodyOf2MB", 2'000'000, false},
};

// The window's bound on how long the relay may linger: generous beside the few seconds it does.
constexpr auto kLingerBound = 30s;

class RelayEarlyAnswers : public RelayEnds, public ::testing::WithParamInterface<EarlyAnswerCase> {};

TEST_P(RelayEarlyAnswers, ReachTheWindowWholeBeforeTheConnectionEnds) {
    const auto& c = GetParam();
    HttpConnection window(port());
    window.send(upload_head("/early/" + std::to_string(c.body_size), authority()));
    std::jthread uploader([&](std::stop_token stop) { upload(window, [&] { return !stop.stop_requested(); }, false); });

    // 64 KiB every 5 ms, as a page busy with other work reads.
    auto answer = window.read_response_streamed([](std::string_view) { std::this_thread::sleep_for(5ms); });
    ASSERT_TRUE(answer) << "no answer head came";
    EXPECT_EQ(answer->head.result_int(), 413u);
    EXPECT_EQ(answer->head[http::field::connection], "close");
    EXPECT_TRUE(answer->complete && answer->body_size == c.body_size)
        << "the window read " << answer->body_size << " of the answer's " << c.body_size << " body bytes, then "
        << (answer->complete ? "the body ended" : "the connection failed");

    if (!c.keeps_sending) {
        uploader.request_stop();
        uploader.join();
    }
    std::string after;
    const error_code ending = read_to_the_end(window, after, kEventLimitMs);
    EXPECT_EQ(ending, asio::error::eof) << "after the answer the window read " << describe(ending);
    EXPECT_TRUE(after.empty()) << after.size() << " bytes came after the answer";
    if (!c.keeps_sending) {
        RelaySockets left;
        EXPECT_TRUE(relay_lets_go(left, kLingerBound))
            << "the relay still holds " << left << " " << kLingerBound.count() << " s after the window fell quiet";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayEarlyAnswers, ::testing::ValuesIn(kEarlyAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Windows that reset their uploads while the relay is blocked writing them to a bastion that no longer reads:
// the relay ends each bastion connection at once and lets the window's socket go.

struct StalledCase {
    std::string_view name;
    int windows;
    friend void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.name; }
};

const StalledCase kStalledCases[] = {
    {"OneWindow", 1},
    {"TwentyWindows", 20},
};

// What the window's kernel holds of its upload: small, so that its writes block soon.
constexpr int kWindowSendBuffer = 64 * 1024;

class RelayStalledUploads : public RelayEnds, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(RelayStalledUploads, EndWithTheirBastionConnectionsWhenTheWindowsReset) {
    const int count = GetParam().windows;
    std::vector<std::unique_ptr<HttpConnection>> windows;
    for (int i = 0; i < count; ++i) windows.push_back(std::make_unique<HttpConnection>(port()));
    std::vector<Upload> uploads(static_cast<std::size_t>(count));
    {
        std::vector<std::jthread> senders;
        for (int i = 0; i < count; ++i)
            senders.emplace_back([&, i] {
                auto& window = *windows[static_cast<std::size_t>(i)];
                window.socket().set_option(asio::socket_base::send_buffer_size(kWindowSendBuffer));
                window.send(upload_head("/stalled/" + std::to_string(i), authority()));
                uploads[static_cast<std::size_t>(i)] = upload(window, [] { return true; }, true);
            });
    }
    for (int i = 0; i < count; ++i) {
        const auto& sent = uploads[static_cast<std::size_t>(i)];
        ASSERT_TRUE(sent.blocked) << "window " << i << "'s upload did not block; it sent " << sent.sent << " bytes";
        ASSERT_TRUE(scripted_bastion.has_request("/stalled/" + std::to_string(i)));
    }
    for (auto& window : windows) leave(*window, WindowEnd::Reset);

    RelaySockets left;
    EXPECT_TRUE(relay_lets_go(left)) << "the relay still holds " << left << " " << kEventLimitMs / 1000
                                     << " s after " << count << " window(s) reset their blocked uploads";
    scripted_bastion.release();
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayStalledUploads, ::testing::ValuesIn(kStalledCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// A streamed answer that has gone quiet, and a window that leaves: the relay ends the bastion connection at once
// rather than when the bastion next sends, and closes the window's socket rather than leave it in CLOSE-WAIT.

struct QuietStreamCase {
    std::string_view name;
    std::string_view target;
    WindowEnd end;
    friend void PrintTo(const QuietStreamCase& c, std::ostream* out) { *out << c.name; }
};

const QuietStreamCase kQuietStreamCases[] = {
    {"ChunkedThenFin", "/events/chunked", WindowEnd::Fin},
    {"ChunkedThenReset", "/events/chunked", WindowEnd::Reset},
    {"UntilCloseThenFin", "/events/until-close", WindowEnd::Fin},
    {"UntilCloseThenReset", "/events/until-close", WindowEnd::Reset},
};

class RelayQuietStreams : public RelayEnds, public ::testing::WithParamInterface<QuietStreamCase> {};

TEST_P(RelayQuietStreams, EndWithTheirBastionConnectionWhenTheWindowLeaves) {
    const auto& c = GetParam();
    HttpConnection window(port());
    window.send_request("GET", c.target, authority());
    const std::string seen = read_until_seen(window, "data: one");
    ASSERT_NE(seen.find("data: one"), std::string::npos) << "the window got only: " << seen;
    leave(window, c.end);

    RelaySockets left;
    EXPECT_TRUE(bastion_connection_ends_and_relay_lets_go(c.target, left))
        << "the bastion connection " << (scripted_bastion.ending_of(c.target) ? "has ended" : "is still open")
        << " and the relay holds " << left << ", " << kEventLimitMs / 1000 << " s after the window left";
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayQuietStreams, ::testing::ValuesIn(kQuietStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// A window that stops reading an answer and then resets, while the bastion has nothing more to send: the write
// to the window fails, and that ends the bastion connection at once, not once the bastion sends again.

// The body goes out in pieces of this size, each once the one before has been handed on to the window, so that
// when the relay's write to the window blocks it holds less than a piece and waits on the quiet bastion.
constexpr std::size_t kPacedPiece = 16 * 1024;
// The kernel's buffers towards the window, held small: they fill after a few pieces, far below the length past
// which a long body takes the relay's bulk path.
constexpr int kWindowReceiveBuffer = 16 * 1024;
constexpr int kRelaySendBuffer = 32 * 1024;
constexpr std::uint64_t kPacedLimit = 1024 * 1024;

// Whether the relay has taken from its socket every byte the bastion wrote on the connection to `bastion_port`.
bool bastion_leg_drained(std::uint16_t bastion_port) {
    bool found = false;
    for (const int fd : descriptor_numbers()) {
        if (socket_port(fd, true) != bastion_port) continue;
        found = true;
        const auto relay_side = tcp_queues(fd);
        const auto relay_port = socket_port(fd, false);
        const auto bastion_side = relay_port ? tcp_queues(bastion_port, *relay_port) : std::nullopt;
        if (!relay_side || relay_side->unread != 0 || !bastion_side || bastion_side->unacked != 0) return false;
    }
    return found;
}

TEST_F(RelayEnds, AFailedWriteToTheWindowEndsTheBastionConnectionAtOnce) {
    HttpConnection window(port());
    window.socket().set_option(asio::socket_base::receive_buffer_size(kWindowReceiveBuffer));
    window.send_request("GET", "/paced", authority());
    const std::string head = read_until_seen(window, "\r\n\r\n");
    ASSERT_TRUE(head.ends_with("\r\n\r\n")) << "the window got: " << head;
    const auto window_port = window.socket().local_endpoint().port();
    const auto relay_fd = connection_descriptor(port(), window_port);
    ASSERT_TRUE(relay_fd);
    const int small = kRelaySendBuffer;
    ASSERT_EQ(::setsockopt(*relay_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    // The body bytes that the relay has handed to the kernel for the window (which reads none of them).
    const auto handed_on = [&]() -> std::uint64_t {
        const auto relay_side = tcp_queues(*relay_fd);
        const auto window_side = tcp_queues(window.socket().native_handle());
        return relay_side && window_side ? static_cast<std::uint64_t>(relay_side->unacked + window_side->unread) : 0;
    };
    std::uint64_t fed = 0;
    for (;;) {
        ASSERT_LT(fed, kPacedLimit) << "the buffers towards the window never filled";
        scripted_bastion.feed("/paced", std::string(kPacedPiece, 'p'));
        fed += kPacedPiece;
        ASSERT_TRUE(eventually(
            [&] { return scripted_bastion.written_of("/paced") == fed && bastion_leg_drained(scripted_bastion.port()); },
            kEventLimit))
            << "the relay stopped reading the bastion after " << fed << " fed bytes";
        // Not all of it handed on for a while: the relay's write to the window waits for room.
        if (!eventually([&] { return handed_on() == fed; }, 500ms)) break;
    }
    const std::uint64_t unwritten = fed - handed_on();
    leave(window, WindowEnd::Reset);

    RelaySockets left;
    EXPECT_TRUE(bastion_connection_ends_and_relay_lets_go("/paced", left))
        << "the bastion connection " << (scripted_bastion.ending_of("/paced") ? "has ended" : "is still open")
        << " and the relay holds " << left << ", " << kEventLimitMs / 1000 << " s after the window reset with "
        << unwritten << " of the " << fed << " body bytes the bastion sent still to write";
}

// ---------------------------------------------------------------------------------------------------------------
// A reconnect: the relay is stopped and its successor started on the same port, pinned to another bastion's
// certificate, as the shell does when the user connects again.

class RelayRestarts : public RelayEnds {
protected:
    void restart() {
        const auto same_port = port();
        stop_relay(std::move(*relay));
        relay.reset();
        auto started = runtime.run(
            start_relay({"127.0.0.1", successor.port()}, successor_cert.fingerprint, same_port, {}));
        ASSERT_TRUE(started.has_value()) << started.error();
        relay.emplace(std::move(*started));
        ASSERT_EQ(port(), same_port);
    }

    Certificate successor_cert = Certificate::generate();
    ScriptedBastion successor{successor_cert, scripted};
};

// A kept connection with nothing under way is closed at the stop, before the window sends anything on it.
TEST_F(RelayRestarts, AnIdleKeptConnectionIsClosedAtTheStop) {
    HttpConnection window(port());
    window.send_request("GET", "/first", authority());
    const auto first = window.read_response();
    ASSERT_TRUE(first && first->body() == "ok");
    ASSERT_NO_FATAL_FAILURE(restart());

    std::string after;
    const error_code ending = read_to_the_end(window, after, kEventLimitMs);
    EXPECT_EQ(ending, asio::error::eof) << "after the stop the idle connection read " << describe(ending);
    EXPECT_TRUE(after.empty()) << after;
}

// An answer under way at the stop comes whole; a head written after the stop says the connection closes, and
// either way the connection then closes instead of carrying another request.
class RelayAnswersUnderWayAtAStop : public RelayRestarts, public ::testing::WithParamInterface<UnderWayCase> {};

TEST_P(RelayAnswersUnderWayAtAStop, CompleteAndThenTheirConnectionCloses) {
    const auto& c = GetParam();
    HttpConnection window(port());
    window.send_request("GET", c.target, authority());
    ASSERT_TRUE(eventually([&] { return scripted_bastion.has_request(c.target); }, kEventLimit));
    std::string raw;
    if (!c.before.empty()) {
        raw = read_until_seen(window, "first");
        ASSERT_NE(raw.find("first"), std::string::npos) << "before the stop the window got only: " << raw;
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    scripted_bastion.feed(c.target, c.after);

    std::string rest;
    const error_code ending = read_to_the_end(window, rest, kEventLimitMs);
    raw += rest;
    const auto answer = parse_response(raw);
    ASSERT_TRUE(answer) << "no whole answer; the window read: " << raw;
    EXPECT_EQ(answer->first.body(), c.body);
    if (c.before.empty()) {
        EXPECT_EQ(values(answer->first, "connection"), std::vector<std::string>{"close"});
    }
    EXPECT_EQ(answer->second, raw.size()) << "more came after the answer: " << raw.substr(answer->second);
    EXPECT_EQ(ending, asio::error::eof) << "after the answer the window read " << describe(ending);
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayAnswersUnderWayAtAStop, ::testing::ValuesIn(kUnderWayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that reaches a stopped relay's connection anyway never reaches the stopped relay's bastion: it is
// redirected to itself, so that the window sends it again on a new connection, which the new relay serves with
// the certificate the user accepted last. A connection on which a head had begun at the stop is no idle one:
// its request is answered so. One written at once after the stop may instead find the connection closed.

struct LateRequestCase {
    std::string_view name;
    std::size_t sent_before_the_stop;  // bytes of the head
    friend void PrintTo(const LateRequestCase& c, std::ostream* out) { *out << c.name; }
};

const LateRequestCase kLateRequestCases[] = {
    {"HeadBegunBeforeTheStop", 20},
    {"WrittenAtOnceAfterTheStop", 0},
};

class RelayLateRequests : public RelayRestarts, public ::testing::WithParamInterface<LateRequestCase> {};

TEST_P(RelayLateRequests, AreSentAgainOnANewConnectionToTheNewRelay) {
    const auto& c = GetParam();
    constexpr std::string_view kTarget = "/again?x=1";
    HttpConnection window(port());
    window.send_request("GET", "/first", authority());
    ASSERT_TRUE(window.read_response());
    const std::weak_ptr<const RelayState> stopped_state = relay->shared;
    const std::string request = "GET " + std::string(kTarget) + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
    if (c.sent_before_the_stop) {
        window.send(request.substr(0, c.sent_before_the_stop));
        ASSERT_TRUE(eventually([&] { return unread_by_relay(window) == 0; }, kEventLimit));
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    window.try_send(request.substr(c.sent_before_the_stop));

    std::string raw;
    const error_code ending = read_to_the_end(window, raw, kEventLimitMs);
    if (c.sent_before_the_stop || !raw.empty()) {
        const auto redirect = parse_response(raw);
        ASSERT_TRUE(redirect) << "no whole answer; the window read \"" << raw << "\", then " << describe(ending);
        const Response& res = redirect->first;
        EXPECT_EQ(res.result_int(), 307u);
        EXPECT_EQ(values(res, "location"), std::vector<std::string>{std::string(kTarget)});
        EXPECT_EQ(values(res, "connection"), std::vector<std::string>{"close"});
        EXPECT_EQ(values(res, "cache-control"), std::vector<std::string>{"no-store"});
        EXPECT_TRUE(res.body().empty()) << res.body();
        EXPECT_EQ(redirect->second, raw.size()) << "more came after the redirect: " << raw.substr(redirect->second);
        EXPECT_EQ(ending, asio::error::eof) << "after the redirect the window read " << describe(ending);
    } else {
        EXPECT_TRUE(ending == asio::error::eof || ending == asio::error::connection_reset)
            << "the window read nothing, then " << describe(ending);
    }
    EXPECT_FALSE(scripted_bastion.has_request(kTarget)) << "the request reached the stopped relay's bastion";
    window.socket().close();

    auto again = get(kTarget);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body(), "ok");
    EXPECT_TRUE(successor.has_request(kTarget)) << "sent again, the request did not reach the new relay's bastion";
    EXPECT_FALSE(scripted_bastion.has_request(kTarget));
    EXPECT_TRUE(eventually([&] { return stopped_state.expired(); }, kEventLimit))
        << "the stopped relay's state outlives its last connection";
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayLateRequests, ::testing::ValuesIn(kLateRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr::relay::testing
