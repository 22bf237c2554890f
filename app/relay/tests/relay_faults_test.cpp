// Whole exchanges under faults, over real sockets: an answer given while the window is still sending, a window
// that walks away, a bastion that cuts a body short, and how the relay ends its bastion connections.

#include <thread>

#include "relay_fixture.hpp"
#include "scripted_bastion.hpp"
#include "sockets.hpp"
#include "vyr/relay/answers.hpp"
#include "vyr/relay/framing.hpp"

namespace vyr::relay::testing {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::size_t kEarlyBody = 2 * 1024 * 1024;

// A page policy within the field limit that the relay's web-socket source would push past it.
std::string policy_at_the_limit() {
    const std::string sought = "connect-src 'self'";
    return sought + "; img-src " + std::string(kMaxFieldPart - sought.size() - 10, 'i');
}

Act scripted(std::string_view target) {
    if (target == "/early-refusal")
        return {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: " + std::to_string(kEarlyBody) +
                "\r\nConnection: close\r\n\r\n" + std::string(kEarlyBody, 'r')};
    if (target == "/early-policy")
        return {"HTTP/1.1 200 OK\r\nContent-Security-Policy: " + policy_at_the_limit() +
                "\r\nContent-Length: 0\r\n\r\n"};
    if (target == "/silent") return {""};
    if (target == "/held") return {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld", Act::Then::Drain, true};
    if (target == "/cut-chunked") return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Act::Then::Cut};
    if (target == "/cut-until-close") return {"HTTP/1.1 200 OK\r\n\r\nhello", Act::Then::Cut};
    if (target == "/cut-length") return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", Act::Then::Cut};
    return {std::string(kOk)};
}

class RelayFaults : public RelayFixture {
protected:
    void SetUp() override { start(BastionTarget{"127.0.0.1", scripted_bastion.port()}); }

    ScriptedBastion scripted_bastion{cert, scripted};
};

// The window goes on sending a large upload while the relay answers; it reads the answer in full as it comes.
struct SendingCase {
    std::string_view name;
    std::string_view target;
    bool host_refused;
    std::string extra_headers;  // {cookie}: a request cookie that rewriting would push past the field limit
    unsigned status;
    std::size_t body_size;          // of the answer as the window reads it (0: any)
    std::string_view description;   // 502: the page's description
    std::string_view text;          // the relay's own plain-text answer, whole
    friend void PrintTo(const SendingCase& c, std::ostream* out) { *out << c.name; }
};

const SendingCase kSendingCases[] = {
    {"BastionRefusesEarly", "/early-refusal", false, "", 413, kEarlyBody, "", ""},
    {"EarlyAnswerOutgrowsTheFieldLimit", "/early-policy", false, "", 502, 0, kAnswerFieldTooLong, ""},
    {"HostRefused", "/", true, "", 403, 0, "", kHostRefused},
    // The head was within the limits as the window sent it: a rewrite that cannot go on is an invalid request.
    {"RequestCookieOutgrowsTheFieldLimit", "/", false, "Cookie: {cookie}\r\n", 400, 0, "", kInvalidRequest},
};

// What the window sends behind the head, a piece at a time: less than the relay drops while it lingers, far
// more than the socket buffers hold, and less than the length the head announced.
constexpr std::size_t kUploadPiece = 64 * 1024;
constexpr std::size_t kUploadPieces = 128;  // 8 MiB
constexpr std::uint64_t kAnnouncedUpload = 1ull << 30;

class RelayAnswersWhileTheWindowSends : public RelayFaults, public ::testing::WithParamInterface<SendingCase> {};

TEST_P(RelayAnswersWhileTheWindowSends, TheWindowReadsTheWholeAnswerAndTheRelayStillServes) {
    const auto& c = GetParam();
    HttpConnection connection(port());
    const std::string cookie(40'000, ';');
    connection.send("POST " + std::string(c.target) + " HTTP/1.1\r\nHost: " +
                    (c.host_refused ? std::string("localhost") : authority()) + "\r\n" +
                    fill(c.extra_headers, "{cookie}", cookie) +
                    "Content-Length: " + std::to_string(kAnnouncedUpload) + "\r\n\r\n");
    std::jthread sender([&connection] {
        const std::string piece(kUploadPiece, 'u');
        for (std::size_t i = 0; i < kUploadPieces && connection.try_send(piece); ++i) {
        }
    });
    auto res = connection.read_response();
    ASSERT_TRUE(res) << "the answer did not arrive whole";
    EXPECT_EQ(res->result_int(), c.status);
    if (c.body_size) {
        EXPECT_EQ(res->body().size(), c.body_size);
    }
    if (!c.description.empty()) {
        EXPECT_NE(res->body().find("serveur injoignable : " + html_escape(c.description)), std::string::npos)
            << res->body().substr(0, 2000);
    }
    if (!c.text.empty()) {
        EXPECT_EQ(res->body(), c.text);
    }
    sender.join();
    connection.shutdown_send();
    EXPECT_TRUE(connection.closed_by_peer());

    auto next = get("/next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200u);
    EXPECT_EQ(next->body(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayAnswersWhileTheWindowSends, ::testing::ValuesIn(kSendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A body the bastion cuts short never reaches the window as complete: its connection ends with a reset.
struct CutCase {
    std::string_view name;
    std::string_view target;
    std::string_view version;
};

const CutCase kCutCases[] = {
    {"ChunkedToHttp11", "/cut-chunked", "HTTP/1.1"},
    {"ChunkedToHttp10", "/cut-chunked", "HTTP/1.0"},
    {"UntilCloseToHttp11", "/cut-until-close", "HTTP/1.1"},
    {"UntilCloseToHttp10", "/cut-until-close", "HTTP/1.0"},
    {"LengthToHttp10", "/cut-length", "HTTP/1.0"},
};

TEST_F(RelayFaults, ABodyCutShortReachesTheWindowAsAReset) {
    for (const auto& c : kCutCases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(port());
        connection.send("GET " + std::string(c.target) + " " + std::string(c.version) + "\r\nHost: " + authority() +
                        "\r\n\r\n");
        std::string received;
        EXPECT_EQ(read_to_the_end(connection, received), asio::error::connection_reset);
        EXPECT_NE(received.find("hello"), std::string::npos) << received;
    }
}

// How the bastion saw the relay end its connection.
TEST_F(RelayFaults, AWindowThatLeavesBeforeTheAnswerEndsTheBastionConnection) {
    HttpConnection connection(port());
    connection.send_request("GET", "/silent", authority());
    ASSERT_TRUE(eventually([&] { return scripted_bastion.has_request("/silent"); }));
    connection.socket().close();
    EXPECT_TRUE(eventually([&] { return scripted_bastion.ending_of("/silent").has_value(); }));
}

// The window sends its next request while the one before still waits for its answer: the relay reads it
// meanwhile, as it watches the window, and answers it after the first.
TEST_F(RelayFaults, ARequestSentWhileTheOneBeforeWaitsIsKeptAndAnsweredAfterIt) {
    HttpConnection connection(port());
    connection.send_request("GET", "/held", authority());
    ASSERT_TRUE(eventually([&] { return scripted_bastion.has_request("/held"); }));
    connection.send_request("GET", "/next", authority());
    ASSERT_TRUE(eventually([&] { return unread_by_relay(connection) == 0; }))
        << "the window of a waiting request is not read";
    scripted_bastion.release();
    for (const std::string_view body : {"held", "ok"}) {
        auto res = connection.read_response();
        ASSERT_TRUE(res) << "no answer with " << body;
        EXPECT_EQ(res->body(), body);
    }
}

TEST_F(RelayFaults, TheBastionGetsATlsCloseAfterASoundExchange) {
    auto res = get("/sound");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
    ASSERT_TRUE(eventually([&] { return scripted_bastion.ending_of("/sound").has_value(); }));
    // A TLS close reads as the end of the stream; a bare TCP end as a truncation.
    EXPECT_EQ(*scripted_bastion.ending_of("/sound"), asio::error::eof);
}

}  // namespace
}  // namespace vyr::relay::testing
