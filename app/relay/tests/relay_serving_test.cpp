// How the relay serves a window connection: keep-alive and order, the date header, the interim 100 answer,
// and the heads it refuses by itself.

#include <cctype>

#include "relay_fixture.hpp"

namespace vyr::relay::testing {
namespace {

using namespace std::chrono_literals;

using RelayServing = RelayFixture;

// `more` must hold whole fields, each ending in CRLF. For example, head_of("GET / HTTP/1.1", "h")
// gives "GET / HTTP/1.1\r\nHost: h\r\n\r\n".
std::string head_of(std::string_view request_line, std::string_view host, const std::string& more = "") {
    return std::string(request_line) + "\r\nHost: " + std::string(host) + "\r\n" + more + "\r\n";
}

TEST_F(RelayServing, AnswersPipelinedRequestsOneAfterTheOtherInOrder) {
    // The bastion answers with the target as the body, so each answer can be matched to its
    // request.
    bastion.set_responder([](const RecordedRequest& req) { return Reply{.body = req.target}; });
    HttpConnection connection(port());
    // Both heads go out in one write, so the relay holds the second request before it has answered
    // the first.
    connection.send(head_of("GET /one HTTP/1.1", authority()) + head_of("GET /two HTTP/1.1", authority()));
    for (const std::string_view expected : {"/one", "/two"}) {
        auto res = connection.read_response();
        ASSERT_TRUE(res) << expected;
        EXPECT_EQ(res->body(), expected);
    }
    // The bastion must also have received exactly two requests, in the order they were sent.
    const auto requests = bastion.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/one");
    EXPECT_EQ(requests[1].target, "/two");
}

// "Sun, 06 Nov 1994 08:49:37 GMT": A for a letter, 9 for a digit, anything else as it stands.
bool is_imf_fixdate(std::string_view date) {
    // Each character is checked against its shape slot. For example, "Sun" fits "Aaa" because S is
    // uppercase and u and n are lowercase.
    constexpr std::string_view kShape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
    // Checking the length first keeps kShape[i] within bounds for every i.
    if (date.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < date.size(); ++i) {
        // The value goes through unsigned char because passing a negative char to isupper, islower
        // or isdigit is undefined.
        const unsigned char c = date[i];
        const bool fits = kShape[i] == 'A' ? std::isupper(c) : kShape[i] == 'a' ? std::islower(c)
                        : kShape[i] == '9' ? std::isdigit(c) : c == kShape[i];
        if (!fits) return false;
    }
    return true;
}

TEST_F(RelayServing, AddsADateWhereTheAnswerHasNoneAndKeepsTheBastionsOwn) {
    const std::string kept = "Sat, 01 Jan 2000 00:00:00 GMT";
    // Only /dated gets a Date from the bastion; every other target gets a reply without one.
    bastion.set_responder([&](const RecordedRequest& req) {
        Reply reply;
        if (req.target == "/dated") reply.headers = {{"Date", kept}};
        return reply;
    });

    auto dated = get("/dated");
    ASSERT_TRUE(dated);
    EXPECT_EQ(values(*dated, "date"), std::vector<std::string>{kept});

    // The relay's own answers and the bastion's undated ones get the current time.
    for (auto res : {get("/undated"), test::http_get(port(), "/", "localhost")}) {
        ASSERT_TRUE(res);
        const auto dates = values(*res, "date");
        ASSERT_EQ(dates.size(), 1u);
        EXPECT_TRUE(is_imf_fixdate(dates[0])) << dates[0];
        // A date different from the bastion's fixed 2000 one shows the relay did not reuse it.
        EXPECT_NE(dates[0], kept);
    }
}

// What a request head must stay within, at the limit and one past it.
struct LimitCase {
    std::string_view name;
    // The head is built from the host because the relay's authority is only known once it is
    // listening.
    std::function<std::string(const std::string& host)> head;
    unsigned status;  // 200: forwarded and answered by the bastion
    friend void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }
};

// fields(3) gives "X-Field-0: 0\r\nX-Field-1: 1\r\nX-Field-2: 2\r\n".
std::string fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return out;
}

// A complete head of exactly `size` bytes, padded in fields of 50,000 bytes.
std::string head_of_size(const std::string& host, std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    // Padding stops once the head plus the closing CRLF reaches `size`.
    for (int i = 0; head.size() + 2 < size; ++i) {
        const std::string name = "X-Pad-" + std::to_string(i) + ": ";
        // room is what the next value may take after the closing CRLF, the field name and the
        // field's own CRLF. With size 100, a 40-byte head and a 10-byte name, room is 46, the head
        // grows to 98, and the final CRLF brings it to exactly 100.
        const std::size_t room = size - head.size() - 2 - name.size() - 2;
        head += name + std::string(std::min<std::size_t>(room, 50'000), 'p') + "\r\n";
    }
    return head + "\r\n";
}

std::string head_with_value_of(const std::string& host, std::size_t size) {
    return head_of("GET / HTTP/1.1", host, "X-Long: " + std::string(size, 'v') + "\r\n");
}

// This is the head size the cases below probe at and one past.
constexpr std::size_t kHeadLimit = 417'792;

const LimitCase kLimitCases[] = {
    // Host and 99 more: 100 fields.
    {"HundredFields", [](const std::string& host) { return head_of("GET / HTTP/1.1", host, fields(99)); }, 200},
    {"HundredAndOneFields", [](const std::string& host) { return head_of("GET / HTTP/1.1", host, fields(100)); }, 431},
    {"TargetOf65534Bytes",
     [](const std::string& host) { return head_of("GET /" + std::string(65'533, 't') + " HTTP/1.1", host); }, 200},
    {"TargetOf65535Bytes",
     [](const std::string& host) { return head_of("GET /" + std::string(65'534, 't') + " HTTP/1.1", host); }, 414},
    {"HeadEndingAtTheLimit", [](const std::string& host) { return head_of_size(host, kHeadLimit); }, 200},
    // The request line counts towards the head too.
    {"HeadWithALongLineNotEndedAtTheLimit",
     [](const std::string& host) {
         // The first five bytes, "GET /", are replaced by "GET /" plus 60,000 't', which lengthens
         // the request line and pushes the rest of the head beyond the cut. The cut then leaves
         // kHeadLimit bytes with no closing blank line.
         auto head = head_of_size(host, kHeadLimit + 4);
         head.replace(0, 5, "GET /" + std::string(60'000, 't'));
         return head.substr(0, kHeadLimit);
     },
     431},
    // The longest value a header holds, and one byte more.
    {"ValueOf65533Bytes", [](const std::string& host) { return head_with_value_of(host, 65'533); }, 200},
    {"ValueOf65534Bytes", [](const std::string& host) { return head_with_value_of(host, 65'534); }, 431},
    {"HeadNotEndedAtTheLimit",
     [](const std::string& host) {
         // A head 4 bytes over the limit, cut at the limit, loses exactly its last field's CRLF
         // and the closing blank line, so the relay sees the whole limit and no end.
         auto head = head_of_size(host, kHeadLimit + 4);
         return head.substr(0, kHeadLimit);
     },
     431},
};

class RelayHeadLimits : public RelayFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RelayHeadLimits, ServesHeadsWithinTheLimitsAndRefusesLarger) {
    const auto& c = GetParam();
    HttpConnection connection(port());
    // The relay's own authority is used as the host, so accepted cases reach the bastion.
    const std::string head = c.head(authority());
    connection.send(head);
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 200) {
        EXPECT_EQ(res->body(), "ok");
        const auto seen = recorded();
        // In the accepted target case, the request line held "/" plus 65,533 't', and the bastion
        // must receive all 65,534 bytes intact.
        if (c.name.starts_with("Target")) {
            EXPECT_EQ(seen.target.size(), 65'534u);
        }
        if (c.name == "HundredFields") {
            // The Host field plus the 99 X-Field fields make 100.
            EXPECT_EQ(seen.headers.size(), 100u);
        }
    } else {
        // A refusal has an empty body, closes the connection, and never opens a TLS connection to
        // the bastion.
        EXPECT_TRUE(res->body().empty());
        EXPECT_TRUE(connection.closed_by_peer());
        EXPECT_EQ(bastion.handshakes(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, RelayHeadLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    std::string_view name;
    std::string head;
    friend void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }
};

// Each head breaks one rule of the request line or the field syntax. The host "h" does not matter
// because each head is refused before the host is checked.
const MalformedCase kMalformed[] = {
    {"MethodWithASeparator", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"NoVersion", "GET /\r\nHost: h\r\n\r\n"},
    {"VersionNotHttp", "GET / HTTQ/1.1\r\nHost: h\r\n\r\n"},
    {"SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"FieldWithoutColon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n"},
    {"SpaceInFieldName", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n"},
    {"BareCarriageReturnInValue", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n"},
    {"ContentLengthNotANumber", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n"},
    {"TwoContentLengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
    {"HttpTwoRequestLine", "GET / HTTP/2.0\r\nHost: h\r\n\r\n"},
};

class RelayMalformedHeads : public RelayFixture, public ::testing::WithParamInterface<MalformedCase> {};

// Malformed heads follow the same contract as oversize ones, except that the status is 400.
TEST_P(RelayMalformedHeads, AreAnswered400ThenClosed) {
    HttpConnection connection(port());
    connection.send(GetParam().head);
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400u);
    EXPECT_TRUE(res->body().empty());
    EXPECT_TRUE(connection.closed_by_peer());
    EXPECT_EQ(bastion.handshakes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Heads, RelayMalformedHeads, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayServing, ClosesAnHttp2PrefaceWithoutAWord) {
    HttpConnection connection(port());
    // A connection starting with the HTTP/2 preface gets no answer at all, only a close.
    connection.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(connection.closed_by_peer());
    EXPECT_EQ(bastion.handshakes(), 0);
}

TEST_F(RelayServing, SendsContinueBeforeTheHeldBackBodyIsSent) {
    HttpConnection connection(port());
    connection.send(head_of("POST /upload HTTP/1.1", authority(), "Expect: 100-continue\r\nContent-Length: 5\r\n"));
    auto interim = connection.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100u);
    // The 100 arrives before the bastion has recorded any request, so the relay sends it on its
    // own.
    EXPECT_TRUE(bastion.requests().empty());

    connection.send("hello");
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    const auto seen = recorded();
    EXPECT_EQ(seen.body, "hello");
    // The body sent after the interim answer reaches the bastion, and the Expect field is
    // forwarded as it was.
    EXPECT_EQ(seen.values("expect"), std::vector<std::string>{"100-continue"});
}

// A request answered by the relay itself never has its body read, so it gets no invitation to send it.
TEST_F(RelayServing, SendsNoContinueForARequestItRefuses) {
    HttpConnection connection(port());
    connection.send(head_of("POST / HTTP/1.1", "localhost", "Expect: 100-continue\r\nContent-Length: 5\r\n"));
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    // The first answer read is the 403, not a 100, so no invitation came first.
    EXPECT_EQ(res->result_int(), 403u);
}

// A body the relay does not forward is never read, so what it holds must not be taken for the next request.
TEST_F(RelayServing, ClosesAfterAnsweringARequestWhoseBodyItDidNotRead) {
    // The body is a complete request. If the relay parsed it as the next request, the bastion
    // would see a connection.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
    // One case is refused with 403 and the other is answered by the relay itself at the settings
    // path, and the relay forwards neither body.
    const struct {
        std::string target;
        std::string host;
        unsigned status;
    } cases[] = {
        {"/", "localhost", 403},
        {"/__vyr_app/settings", authority(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpConnection connection(port());
        connection.send("POST " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                        "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
        auto res = connection.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), c.status);
        // The relay announces the close in the answer before closing.
        EXPECT_EQ(values(*res, "connection"), std::vector<std::string>{"close"});
        EXPECT_TRUE(connection.closed_by_peer());
    }
    // No bastion connection across both cases shows the smuggled request was never served.
    EXPECT_EQ(bastion.handshakes(), 0);
}

// The relay has no time limit of its own: a quiet connection, or one whose head stops halfway, stays open
// for as long as the window keeps it.
TEST_F(RelayServing, LeavesIdleAndHalfSentConnectionsOpen) {
    HttpConnection idle(port());
    idle.send(head_of("GET /first HTTP/1.1", authority()));
    ASSERT_TRUE(idle.read_response());
    HttpConnection halfway(port());
    const std::string head = head_of("GET /halfway HTTP/1.1", authority());
    halfway.send(head.substr(0, 20));

    // idle is watched for 1.5 s first; halfway is checked only afterwards, so it has stayed quiet
    // at least that long.
    EXPECT_FALSE(idle.closed_by_peer(1500ms));
    EXPECT_FALSE(halfway.closed_by_peer(100ms));

    idle.send(head_of("GET /again HTTP/1.1", authority()));
    auto again = idle.read_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result_int(), 200u);
    // The rest of the half-sent head completes it, and the relay answers as normal.
    halfway.send(head.substr(20));
    auto finished = halfway.read_response();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->result_int(), 200u);
}

}  // namespace
}  // namespace vyr::relay::testing
