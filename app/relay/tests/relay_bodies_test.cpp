// Bodies through the relay: every framing the bastion may use, bodies far larger than memory should hold,
// and a bastion that breaks off in the middle or resets while it is sent a body.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_fixture.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay::testing {
namespace {

using Values = std::vector<std::string>;

struct FramingCase {
    std::string_view name;
    std::string_view request_line;
    Reply reply;
    std::string_view body;
    Values transfer_encoding;  // as the window sees it
    bool connection_stays;
    friend void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }
};

const FramingCase kFramingCases[] = {
    {"Fixed", "GET / HTTP/1.1", Reply{.body = "fixed body"}, "fixed body", {}, true},
    {"Chunked", "GET / HTTP/1.1", Reply{.body_kind = Reply::Body::Chunked, .chunks = {"ab", "cde", "f"}}, "abcdef",
     {"chunked"}, true},
    // A body the bastion ends by closing reaches an HTTP/1.1 window chunked, so the window's connection stays.
    {"UntilCloseToHttp11", "GET / HTTP/1.1", Reply{.body_kind = Reply::Body::UntilClose, .body = "until the end"},
     "until the end", {"chunked"}, true},
    {"UntilCloseToHttp10", "GET / HTTP/1.0", Reply{.body_kind = Reply::Body::UntilClose, .body = "until the end"},
     "until the end", {}, false},
    {"Head", "HEAD / HTTP/1.1", Reply{.headers = {{"Content-Length", "1234"}}, .body_kind = Reply::Body::None}, "", {},
     true},
    {"NoContent", "DELETE / HTTP/1.1", Reply{.status = 204, .body_kind = Reply::Body::None}, "", {}, true},
    {"NotModified", "GET / HTTP/1.1",
     Reply{.status = 304, .headers = {{"ETag", "\"v1\""}}, .body_kind = Reply::Body::None}, "", {}, true},
};

class RelayBodyFraming : public RelayFixture, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(RelayBodyFraming, PassesTheBodyOnAndKeepsTheConnectionWhenItCan) {
    const auto& c = GetParam();
    bastion.set_responder([&](const RecordedRequest& req) { return req.target == "/next" ? Reply{} : c.reply; });
    HttpConnection connection(port());
    const bool head = c.request_line.starts_with("HEAD");
    connection.send(std::string(c.request_line) + "\r\nHost: " + authority() + "\r\n\r\n");
    auto res = connection.read_response(std::chrono::seconds(10), head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.reply.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ(values(*res, "transfer-encoding"), c.transfer_encoding);
    if (head) {
        EXPECT_EQ(values(*res, "content-length"), Values{"1234"});
    }

    if (c.connection_stays) {
        connection.send("GET /next HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
        auto next = connection.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body(), "ok");
    } else {
        EXPECT_TRUE(connection.closed_by_peer());
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, RelayBodyFraming, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::uint64_t kLargeBody = std::uint64_t{1} << 30;
constexpr std::int64_t kMemoryBoundKib = 64 * 1024;
constexpr std::uint64_t kSampleEvery = 64 << 20;

// The byte at `offset` of the bastion's huge body: its 256 KiB block of a, b, c... over and over.
char huge_body_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % (256 * 1024) % 26); }

class RelayLargeBodies : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        ASSERT_TRUE(get("/warm-up"));  // threads, TLS and allocator pools exist before the baseline
        baseline = resident_kib();
    }
    void sample() { peak = std::max(peak, resident_kib()); }
    void report(std::string_view what) {
        std::cout << what << ": resident " << baseline / 1024 << " MiB before, peak " << peak / 1024
                  << " MiB while streaming " << (kLargeBody >> 20) << " MiB\n";
        RecordProperty("baseline_kib", std::to_string(baseline));
        RecordProperty("peak_kib", std::to_string(peak));
    }

    std::int64_t baseline = 0;
    std::int64_t peak = 0;
};

TEST_F(RelayLargeBodies, StreamsADownloadWithoutHoldingIt) {
    bastion.set_responder([](const RecordedRequest&) { return Reply{.body_kind = Reply::Body::Huge, .size = kLargeBody}; });
    HttpConnection connection(port());
    connection.send_request("GET", "/download", authority());
    std::uint64_t offset = 0, next_sample = 0;
    bool intact = true;
    auto res = connection.read_response_streamed([&](std::string_view chunk) {
        for (const char c : chunk) intact = intact && c == huge_body_byte(offset++);
        if (offset >= next_sample) {
            sample();
            next_sample += kSampleEvery;
        }
    });
    sample();
    report("download");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->complete);
    EXPECT_EQ(res->body_size, kLargeBody);
    EXPECT_TRUE(intact);
    expect_memory_within(peak - baseline, kMemoryBoundKib);
}

TEST_F(RelayLargeBodies, StreamsAnUploadWithoutHoldingIt) {
    HttpConnection connection(port());
    connection.send("POST /upload HTTP/1.1\r\nHost: " + authority() + "\r\nContent-Length: " +
                    std::to_string(kLargeBody) + "\r\n\r\n");
    std::string block(256 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = huge_body_byte(i);
    for (std::uint64_t sent = 0; sent < kLargeBody; sent += block.size()) {
        connection.send(block);
        if (sent % kSampleEvery == 0) sample();
    }
    auto res = connection.read_response(std::chrono::seconds(60));
    sample();
    report("upload");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    const auto seen = recorded();
    EXPECT_EQ(seen.body_size, kLargeBody);
    EXPECT_EQ(seen.body, block.substr(0, seen.body.size()));
    expect_memory_within(peak - baseline, kMemoryBoundKib);
}

using RelayBodies = RelayFixture;

TEST_F(RelayBodies, EndsTheWindowsConnectionWhenTheBastionBreaksOffMidBody) {
    bastion.set_responder([](const RecordedRequest& req) {
        if (req.target != "/broken") return Reply{};
        return Reply{.body = std::string(200'000, 'x'), .misbehaviour = Reply::Misbehaviour::ResetMidBody};
    });
    HttpConnection broken(port());
    broken.send_request("GET", "/broken", authority());
    std::uint64_t received = 0;
    auto res = broken.read_response_streamed([&](std::string_view chunk) { received += chunk.size(); });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->head.result_int(), 200u);
    EXPECT_FALSE(res->complete);
    EXPECT_LT(received, 200'000u);

    auto other = get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body(), "ok");
}

// A bastion that resets its connection while the window's body is still on its way: the relay's writes to
// it fail with a broken pipe, which ends that exchange and nothing else. (A write that raised SIGPIPE would
// end the whole program, this test with it.)
TEST_F(RelayBodies, OutlivesABastionThatResetsWhileTheBodyIsSent) {
    namespace asio = boost::asio;
    test::TlsServer resetting({.certificate = cert}, [](test::TlsStream& stream) -> asio::awaitable<void> {
        char head[1024];
        co_await stream.async_read_some(asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);  // a reset, not an end
        stream.next_layer().close(ignored);
    });
    stop_relay(std::move(*relay));
    relay.reset();
    start(BastionTarget{"127.0.0.1", resetting.port()});

    HttpConnection upload(port());
    upload.send("POST /upload HTTP/1.1\r\nHost: " + authority() + "\r\nContent-Length: " +
                std::to_string(std::uint64_t{1} << 30) + "\r\n\r\n");
    const std::string block(256 * 1024, 'u');
    for (int i = 0; i < 4096 && upload.try_send(block); ++i) {
    }
    // The window hears of it: the error page, then the end of the connection once it stops sending (the relay
    // drops what still comes for a while, so that the window reads the page before the connection ends).
    auto answer = upload.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 502u);
    EXPECT_TRUE(upload.closed_by_peer(std::chrono::seconds(20)));

    auto next = get("/after");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 502u);
}

}  // namespace
}  // namespace vyr::relay::testing
