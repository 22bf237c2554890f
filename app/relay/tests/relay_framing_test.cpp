// Message framing and read limits under hostile peers, both ways: what delimits a body, what the receiver
// of a forwarded message reads, and what a peer that never stops can make the relay hold.

#include <stop_token>
#include <thread>

#include "relay_fixture.hpp"
#include "vyr/relay/forwarding.hpp"
#include "vyr/relay/framing.hpp"

namespace vyr::relay::testing {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;

// A request the window hides in a body: it must never reach the bastion as a request of its own.
std::string smuggled(const std::string& host) { return "GET /smuggled HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

struct RequestCase {
    std::string_view name;
    std::string_view head;  // {host} stands for the relay's authority; the head's own blank line included
    std::string_view body;  // sent right behind the head; {smuggled} stands for a request hidden in it
    unsigned status;        // 400: refused and closed before the bastion hears of it
    Values transfer_encoding;  // 200: as the bastion receives them
    Values content_length;
    std::string_view received_body;
    friend void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }
};

const RequestCase kRequestCases[] = {
    // Read with no body, its body would be the next request.
    {"CodingNotEndingInChunked", "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip\r\n\r\n", "{smuggled}",
     400},
    {"ChunkedNotLast", "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "{smuggled}",
     400},
    {"ChunkedAndLength",
     "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     "0\r\n\r\n{smuggled}", 400},
    // The order Beast's parser alone lets through, reading the length.
    {"CodingThenLength", "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
     "{smuggled}", 400},
    {"ChunkedInHttp10", "POST / HTTP/1.0\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
     "0\r\n\r\n{smuggled}", 400},
    // Two fields are one list: the bastion gets it as one, with the body chunked as it says.
    {"CodingsOverTwoFields",
     "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, {"gzip, chunked"}, {}, "abcde"},
    {"LengthListOfOneValue", "POST / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5, 5\r\n\r\n", "hello", 200, {},
     {"5"}, "hello"},
};

class RelayRequestFraming : public RelayFixture, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RelayRequestFraming, TheBastionReadsExactlyTheWindowsBodyOrNothing) {
    const auto& c = GetParam();
    HttpConnection connection(port());
    connection.send(fill(std::string(c.head), "{host}", authority()) +
                    fill(std::string(c.body), "{smuggled}", smuggled(authority())));
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 400) {
        EXPECT_TRUE(res->body().empty());
        EXPECT_TRUE(connection.closed_by_peer());
        EXPECT_EQ(bastion.handshakes(), 0);
        return;
    }
    const auto seen = recorded();
    EXPECT_EQ(seen.values("transfer-encoding"), c.transfer_encoding);
    EXPECT_EQ(seen.values("content-length"), c.content_length);
    EXPECT_EQ(seen.body, c.received_body);

    // The body ended where the window meant it to: the next request is the next one the bastion sees.
    connection.send_request("GET", "/next", authority());
    ASSERT_TRUE(connection.read_response());
    EXPECT_EQ(recorded(2).target, "/next");
}

INSTANTIATE_TEST_SUITE_P(Framings, RelayRequestFraming, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
    std::string_view name;
    std::string_view request_line;
    std::string_view answer;  // the bastion's bytes; it closes behind them
    unsigned status;
    Values transfer_encoding;      // as the window receives them
    std::string_view body;         // 502: the start of the page's description
    bool connection_stays;
    Values content_length = {};  // as the window receives them, but for the error page
    friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

const AnswerCase kAnswerCases[] = {
    {"CodingsOverTwoFields", "GET / HTTP/1.1",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     200, {"gzip, chunked"}, "abcde", true},
    // Not chunked last: the body ends when the bastion closes, and goes on chunked once more.
    {"CodingNotEndingInChunked", "GET / HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabcde", 200,
     {"gzip, chunked"}, "abcde", true},
    // An HTTP/1.0 window knows no transfer coding: its answer ends when the relay closes.
    {"ChunkedToHttp10", "GET / HTTP/1.0",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, {}, "abcde", false},
    {"CodingsToHttp10", "GET / HTTP/1.0",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 200, {}, "abcde", false},
    {"CodingAndLength", "GET / HTTP/1.1",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", 502, {},
     "réponse mal délimitée (Transfer-Encoding et Content-Length ensemble)", true},
    {"ChunkedFromHttp10", "GET / HTTP/1.1",
     "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 502, {},
     "réponse mal délimitée (Transfer-Encoding en HTTP/1.0)", true},
    // A status that never has a body carries no framing field either, whatever the bastion put in it.
    {"NoContentWithALength", "GET / HTTP/1.1", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, {}, "",
     true},
    // HTTP cannot go on over a switch the window did not ask for.
    {"UnrequestedSwitch", "GET / HTTP/1.1", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 502, {},
     kUnrequestedSwitch, true},
};

class RelayAnswerFraming : public RelayFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RelayAnswerFraming, TheWindowReadsExactlyTheBastionsBody) {
    const auto& c = GetParam();
    bastion.set_responder([&](const RecordedRequest& req) {
        if (req.target == "/next") return Reply{};
        return Reply{.misbehaviour = Reply::Misbehaviour::Raw, .after_head = std::string(c.answer)};
    });
    HttpConnection connection(port());
    connection.send(std::string(c.request_line) + "\r\nHost: " + authority() + "\r\n\r\n");
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(values(*res, "transfer-encoding"), c.transfer_encoding);
    if (c.status == 502) {
        EXPECT_NE(res->body().find("<p>serveur injoignable : " + std::string(c.body) + "</p>"), std::string::npos)
            << res->body();
    } else {
        EXPECT_EQ(res->body(), c.body);
        EXPECT_EQ(values(*res, "content-length"), c.content_length);
    }

    if (c.connection_stays) {
        connection.send_request("GET", "/next", authority());
        auto next = connection.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body(), "ok");
    } else {
        EXPECT_TRUE(connection.closed_by_peer());
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, RelayAnswerFraming, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer head of exactly `size` bytes with a two-byte body, padded with fields of up to 50,000 bytes.
std::string answer_of_size(std::size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; head.size() + 2 < size; ++i) {
        const std::string name = "X-Pad-" + std::to_string(i) + ": ";
        const std::size_t room = size - head.size() - 2 - name.size() - 2;
        head += name + std::string(std::min<std::size_t>(room, 50'000), 'p') + "\r\n";
    }
    return head + "\r\nok";
}

constexpr int kManyFields = 24'000;

std::string answer_with_many_fields() {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < kManyFields; ++i) head += "X-F" + std::to_string(i) + ": v\r\n";
    return head + "\r\nok";
}

struct AnswerHeadCase {
    std::string_view name;
    std::function<std::string()> answer;
    std::size_t piece;  // bytes per TLS record
    unsigned status;
    friend void PrintTo(const AnswerHeadCase& c, std::ostream* out) { *out << c.name; }
};

const AnswerHeadCase kAnswerHeadCases[] = {
    {"EndingAtTheLimitInSmallRecords", [] { return answer_of_size(kHeadLimit); }, 100, 200},
    {"NotEndedAtTheLimitInSmallRecords", [] { return answer_of_size(kHeadLimit + 1); }, 100, 502},
    {"NotEndedAtTheLimitInOneWrite", [] { return answer_of_size(kHeadLimit + 1); }, 0, 502},
    // Distinct names, all within the limit: handling them is linear in their number.
    {"ManyFieldsWithinTheLimit", answer_with_many_fields, 1000, 200},
};

class RelayAnswerHeadLimit : public RelayFixture, public ::testing::WithParamInterface<AnswerHeadCase> {};

TEST_P(RelayAnswerHeadLimit, HoldsTheWholeHeadToTheLimitHoweverItArrives) {
    const auto& c = GetParam();
    const std::string answer = c.answer();
    bastion.set_responder([&](const RecordedRequest&) {
        return Reply{.misbehaviour = Reply::Misbehaviour::Raw, .after_head = answer, .piece = c.piece};
    });
    // Heads this large, in small records or of many fields, take seconds under ThreadSanitizer: the guard
    // against a hang leaves them room.
    test::HttpConnection connection(port());
    connection.send_request("GET", "/", authority(), {});
    auto res = connection.read_response(std::chrono::seconds(60));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 502) {
        EXPECT_NE(res->body().find("serveur injoignable : " + std::string(kAnswerHeadTooLong)), std::string::npos)
            << res->body().substr(0, 2000);
        return;
    }
    EXPECT_EQ(res->body(), "ok");
    if (c.name == "ManyFieldsWithinTheLimit") {
        Values names;
        for (const auto& field : *res)
            if (field.name_string().starts_with("x-f")) names.emplace_back(field.name_string());
        ASSERT_EQ(names.size(), std::size_t{kManyFields});
        EXPECT_EQ(names.front(), "x-f0");
        EXPECT_EQ(names.back(), "x-f" + std::to_string(kManyFields - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, RelayAnswerHeadLimit, ::testing::ValuesIn(kAnswerHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that sends a chunk-size line or trailers without end.
enum class Side { Window, Bastion };
enum class Flood { Extension, Trailers };

struct FloodCase {
    std::string_view name;
    Side side;
    Flood flood;
    friend void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }
};

const FloodCase kFloodCases[] = {
    {"WindowChunkExtension", Side::Window, Flood::Extension},
    {"WindowTrailers", Side::Window, Flood::Trailers},
    {"BastionChunkExtension", Side::Bastion, Flood::Extension},
    {"BastionTrailers", Side::Bastion, Flood::Trailers},
};

constexpr std::size_t kFloodBlock = 64 * 1024;
constexpr std::uint64_t kFloodBlocks = 512;  // 32 MiB
constexpr std::int64_t kFloodBoundKib = 16 * 1024;

// What follows the chunked head: the start of the flood, and one block of it, sent again and again.
std::pair<std::string, std::string> flood_bytes(Flood flood) {
    if (flood == Flood::Extension) return {"1;e=", std::string(kFloodBlock, 'e')};
    const std::string line = "X-T: " + std::string(1024 - 7, 't') + "\r\n";
    std::string block;
    while (block.size() < kFloodBlock) block += line;
    return {"3\r\nabc\r\n0\r\n", block};
}

class RelayFloods : public RelayFixture, public ::testing::WithParamInterface<FloodCase> {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        ASSERT_TRUE(get("/warm-up"));  // threads, TLS and allocator pools exist before the baseline
        baseline = resident_kib();
        sampler = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                peak = std::max(peak.load(), resident_kib());
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    std::int64_t baseline = 0;
    std::atomic<std::int64_t> peak = 0;
    std::jthread sampler;
};

TEST_P(RelayFloods, CutsThePeerOffWithFlatMemory) {
    const auto& c = GetParam();
    const auto [start, block] = flood_bytes(c.flood);
    HttpConnection connection(port());
    if (c.side == Side::Window) {
        connection.send("POST /flood HTTP/1.1\r\nHost: " + authority() + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        start);
        std::uint64_t sent = 0;
        while (sent < kFloodBlocks && connection.try_send(block)) ++sent;
        EXPECT_LT(sent, kFloodBlocks);
        // Whatever the bastion got of the body, it never got the flood.
        for (const auto& seen : bastion.requests()) EXPECT_LE(seen.body_size, 3u);
    } else {
        bastion.set_responder([&](const RecordedRequest& req) {
            if (req.target != "/flood") return Reply{};
            return Reply{.misbehaviour = Reply::Misbehaviour::Raw,
                         .after_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start,
                         .filler = block,
                         .repeat = kFloodBlocks};
        });
        connection.send_request("GET", "/flood", authority());
        auto res = connection.read_response_streamed([](std::string_view) {});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->head.result_int(), 200u);
        EXPECT_FALSE(res->complete);
        EXPECT_LE(res->body_size, 3u);
    }
    sampler.request_stop();
    sampler.join();
    std::cout << c.name << ": resident " << baseline / 1024 << " MiB before, peak " << peak / 1024 << " MiB\n";
    expect_memory_within(peak - baseline, kFloodBoundKib);

    auto still = get("/");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->result_int(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Floods, RelayFloods, ::testing::ValuesIn(kFloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr::relay::testing
