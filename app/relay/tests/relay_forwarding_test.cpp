// What the bastion receives for a window's request: the Host check, the rewritten and copied headers, the
// target and version, and the error pages for a bastion that cannot be reached or will not answer.

#include <cctype>

#include "relay_fixture.hpp"
#include "vyr/relay/framing.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay::testing {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;

// Lower-cases byte by byte; each char goes through unsigned char first, as std::tolower takes only
// unsigned char values or EOF, and bytes above 0x7F would otherwise arrive negative.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The recorded head as (lower-case name, value) pairs, in the order they arrived.
Headers lowered(const RecordedRequest& request) {
    // Only names are lowered and values stay as recorded; every pair is kept in arrival order,
    // duplicates included, so a comparison against it checks both the grouping and the order the
    // bastion saw.
    Headers out;
    for (const auto& [name, value] : request.headers) out.emplace_back(lower(name), value);
    return out;
}

using RelayForwarding = RelayFixture;

TEST_F(RelayForwarding, ForwardsAGetAndRewritesTheHost) {
    auto res = get("/hello?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "ok");
    const auto seen = recorded();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/hello?x=1");
    EXPECT_EQ(seen.values("host"), Values{bastion_authority()});
}

struct HostCase {
    std::string_view name;
    // Inserted verbatim after the request line; an empty string sends no Host line at all.
    std::string host_lines;  // {port} stands for the relay's port
    // True: a 200 and the bastion's own Host are expected. False: a 403 with kHostRefused and no
    // handshake at the bastion.
    bool forwarded;
    friend void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }
};

const HostCase kHostCases[] = {
    {"OwnAddressAndPort", "Host: 127.0.0.1:{port}\r\n", true},
    {"FirstOfTwoRight", "Host: 127.0.0.1:{port}\r\nHost: localhost\r\n", true},
    {"FirstOfTwoWrong", "Host: localhost\r\nHost: 127.0.0.1:{port}\r\n", false},
    {"Localhost", "Host: localhost:{port}\r\n", false},
    {"AddressWithoutPort", "Host: 127.0.0.1\r\n", false},
    {"PortWithLeadingZero", "Host: 127.0.0.1:0{port}\r\n", false},
    {"Ipv6Loopback", "Host: [::1]:{port}\r\n", false},
    {"TrailingDot", "Host: 127.0.0.1.:{port}\r\n", false},
    {"NonAsciiAfterTheAuthority", "Host: 127.0.0.1:{port}\xc3\xa9\r\n", false},
    {"Missing", "", false},
    {"Empty", "Host: \r\n", false},
};

class RelayHostCheck : public RelayFixture, public ::testing::WithParamInterface<HostCase> {};

TEST_P(RelayHostCheck, ForwardsOnlyRequestsNamingTheRelayFirst) {
    // {port} becomes the decimal port, so PortWithLeadingZero reads "0" followed by those digits.
    const std::string lines = fill(GetParam().host_lines, "{port}", std::to_string(port()));
    HttpConnection connection(port());
    // The head is sent as raw text so duplicate, empty or missing Host lines reach the relay
    // exactly as the table writes them.
    connection.send("GET /page HTTP/1.1\r\n" + lines + "\r\n");
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    if (GetParam().forwarded) {
        EXPECT_EQ(res->result_int(), 200u);
        EXPECT_EQ(recorded().values("host"), Values{bastion_authority()});
    } else {
        EXPECT_EQ(res->result_int(), 403u);
        EXPECT_EQ(res->body(), kHostRefused);
        EXPECT_EQ(values(*res, "content-type"), Values{"text/plain; charset=utf-8"});
        // A refused Host must be answered before the relay opens any TLS connection to the
        // bastion.
        EXPECT_EQ(bastion.handshakes(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, RelayHostCheck, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's origin and referer name the relay; the bastion must see its own origin and no referer.
TEST_F(RelayForwarding, DropsTheRefererAndReplacesEveryOrigin) {
    // The Origin the bastion must receive: https with the bastion's authority, whatever origin the
    // window gave.
    const std::string own = "https://" + bastion_authority();
    const std::string window = "http://" + authority();
    const struct {
        Headers sent;
        Values origins;
    } cases[] = {
        {{{"Referer", window + "/page"}}, {}},
        {{{"Origin", window}, {"Referer", window + "/a"}, {"Referer", window + "/b"}}, {own}},
        {{{"Origin", "null"}}, {own}},
        {{{"Origin", window}, {"Origin", "https://elsewhere.invalid"}}, {own, own}},
    };
    // Each case is a new connection, while the bastion keeps every request of the test, so case i
    // waits for the (i+1)-th request and reads that last one. With two Origin fields, both are
    // replaced and the count is kept.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(get("/", cases[i].sent));
        const auto seen = recorded(i + 1);
        EXPECT_EQ(seen.values("origin"), cases[i].origins);
        EXPECT_TRUE(seen.values("referer").empty());
    }
}

// Each Cookie field is rewritten on its own and keeps its place. vyr_session gains the __Host-
// prefix, and pieces are trimmed and rejoined with "; ". For example, " a=1 ;vyr_session=def"
// becomes "a=1; __Host-vyr_session=def". No Cookie field sent means none forwarded.
TEST_F(RelayForwarding, RewritesEachCookieHeaderOnItsOwn) {
    const struct {
        Headers sent;
        Values forwarded;
    } cases[] = {
        {{{"Cookie", "vyr_session=abc; theme=dark"}, {"Cookie", " a=1 ;vyr_session=def"}},
         {"__Host-vyr_session=abc; theme=dark", "a=1; __Host-vyr_session=def"}},
        // A value that is not plain text goes on as an empty cookie header, in its place.
        {{{"Cookie", "vyr_session=\xc3\xa9t\xc3\xa9"}, {"Cookie", "b=2"}}, {"", "b=2"}},
        {{}, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(get("/", cases[i].sent));
        EXPECT_EQ(recorded(i + 1).values("cookie"), cases[i].forwarded);
    }
}

// A head within the limits whose rewrite for the bastion would hold a field longer than a head may is invalid as
// a request to forward: the relay answers it with its own text, before any bastion connection. A head over the
// limits as the window sent it keeps its empty 431.
struct OutgrownCase {
    std::string_view name;
    // Sent as raw text once {host} is filled, so heads with repeated or oversized fields arrive
    // unchanged.
    std::string request;  // {host} stands for the relay's authority
    unsigned status;
    // Empty: the relay's bare 431, whose content type is then not checked.
    std::string_view body;
    friend void PrintTo(const OutgrownCase& c, std::ostream* out) { *out << c.name; }
};

// 40,000 ';' are within the limit as sent, but each grows to "; ", doubling the field. Likewise,
// 40,000 'g' and 30,000 'z' plus ", chunked" fit as two fields but not as one joined field. One
// byte over kMaxFieldPart as sent already gets the 431.
const OutgrownCase kOutgrownCases[] = {
    // Each ';' goes on as "; ".
    {"CookieWidenedBySpaces", "GET / HTTP/1.1\r\nHost: {host}\r\nCookie: " + std::string(40'000, ';') + "\r\n\r\n",
     400, kInvalidRequest},
    // The codings of two fields go on joined in one.
    {"CodingsOfTwoFieldsJoined",
     "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: " + std::string(40'000, 'g') +
         "\r\nTransfer-Encoding: " + std::string(30'000, 'z') + ", chunked\r\n\r\n0\r\n\r\n",
     400, kInvalidRequest},
    {"CookieTooLongAsSent", "GET / HTTP/1.1\r\nHost: {host}\r\nCookie: " + std::string(kMaxFieldPart + 1, 'c') + "\r\n\r\n",
     431, ""},
};

class RelayOutgrownFields : public RelayFixture, public ::testing::WithParamInterface<OutgrownCase> {};

TEST_P(RelayOutgrownFields, AreRefusedBeforeAnyBastionConnection) {
    const auto& c = GetParam();
    HttpConnection connection(port());
    connection.send(fill(c.request, "{host}", authority()));
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    // A content type is expected only when the relay answers with its own text.
    if (!c.body.empty()) {
        EXPECT_EQ(values(*res, "content-type"), Values{"text/plain; charset=utf-8"});
    }
    // Zero handshakes show the refusal came before any bastion connection, for the 400s and the
    // 431 alike.
    EXPECT_EQ(bastion.handshakes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Heads, RelayOutgrownFields, ::testing::ValuesIn(kOutgrownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Connection-level, framing and invented headers are the window's business with the bastion: they go on as
// they came, grouped by name in the order each name first appeared, with the bastion's host last.
TEST_F(RelayForwarding, CopiesOtherHeadersUnchangedAndPutsTheHostLast) {
    // The framing lines come last in the sent head, so their expected pairs go after the other
    // copied fields and before the rewritten host.
    const struct {
        std::string framing;  // framing header lines and body, as sent
        Headers expected_framing;
        std::string body;
    } cases[] = {
        {"Content-Length: 5\r\n\r\nhello", {{"content-length", "5"}}, "hello"},
        {"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", {{"transfer-encoding", "chunked"}}, "abcde"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        HttpConnection connection(port());
        // Host comes second and the two X-Vyr-Test lines are apart. The expected head puts both
        // X-Vyr-Test values first, as that name appeared first, and moves Host to the end with the
        // bastion's authority. Connection, Keep-Alive, Upgrade, TE and Proxy-Authorization pass
        // unchanged.
        connection.send("POST /form HTTP/1.1\r\n"
                        "X-Vyr-Test: one\r\n"
                        "Host: " + authority() + "\r\n"
                        "Accept-Encoding: gzip, br\r\n"
                        "Connection: keep-alive, X-Vyr-Test\r\n"
                        "Keep-Alive: timeout=5\r\n"
                        "Upgrade: vyr-test/1\r\n"
                        "TE: trailers\r\n"
                        "Proxy-Authorization: Basic dnlyOnZ5cg==\r\n"
                        "X-Vyr-Test: two\r\n" +
                        cases[i].framing);
        auto res = connection.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200u);

        const auto seen = recorded(i + 1);
        Headers expected = {{"x-vyr-test", "one"},
                            {"x-vyr-test", "two"},
                            {"accept-encoding", "gzip, br"},
                            {"connection", "keep-alive, X-Vyr-Test"},
                            {"keep-alive", "timeout=5"},
                            {"upgrade", "vyr-test/1"},
                            {"te", "trailers"},
                            {"proxy-authorization", "Basic dnlyOnZ5cg=="}};
        // Inserted after the fixed list, matching where the framing fields stood in the sent head.
        expected.insert(expected.end(), cases[i].expected_framing.begin(), cases[i].expected_framing.end());
        expected.emplace_back("host", bastion_authority());
        EXPECT_EQ(lowered(seen), expected);
        EXPECT_EQ(seen.body, cases[i].body);
    }
}

// An HTTP/1.0 request also goes on as 1.1. An absolute-form target keeps only path and query, with
// an empty path becoming "/". CONNECT's authority form becomes "/". Dot segments and percent
// escapes stay as sent, and unknown methods pass through.
TEST_F(RelayForwarding, SendsMethodAndTargetAsReceivedOverHttp11) {
    const struct {
        std::string request_line;
        std::string_view method;
        std::string_view target;
    } cases[] = {
        {"GET /a%20b/../c?x=%2F&y HTTP/1.0", "GET", "/a%20b/../c?x=%2F&y"},
        {"GET http://elsewhere.invalid:8080/p/q?r=1 HTTP/1.1", "GET", "/p/q?r=1"},
        {"GET http://elsewhere.invalid HTTP/1.1", "GET", "/"},
        {"GET http://elsewhere.invalid?q=1 HTTP/1.1", "GET", "/?q=1"},
        {"OPTIONS * HTTP/1.1", "OPTIONS", "*"},
        {"CONNECT elsewhere.invalid:443 HTTP/1.1", "CONNECT", "/"},
        {"PROPFIND /dav/ HTTP/1.1", "PROPFIND", "/dav/"},
        {"BREW /pot HTTP/1.1", "BREW", "/pot"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].request_line);
        HttpConnection connection(port());
        connection.send(cases[i].request_line + "\r\nHost: " + authority() + "\r\n\r\n");
        ASSERT_TRUE(connection.read_response());
        // Requests accumulate at the bastion across iterations, so case i reads the (i+1)-th one.
        const auto seen = recorded(i + 1);
        EXPECT_EQ(seen.method, cases[i].method);
        EXPECT_EQ(seen.target, cases[i].target);
        EXPECT_EQ(seen.version, 11u);
    }
}

// The Host and Origin the bastion gets carry its authority as it must be written for its address and port.
struct AuthorityCase {
    // An authority needs brackets for IPv6 and drops the port when it is 443, the HTTPS default,
    // as the DefaultHttpsPort row expects.
    std::string_view name;
    std::string address;
    std::uint16_t port;            // 0: a port the system picks
    std::string_view authority;    // {port} stands for the bastion's port
    friend void PrintTo(const AuthorityCase& c, std::ostream* out) { *out << c.name; }
};

const AuthorityCase kAuthorityCases[] = {
    {"Ipv4", "127.0.0.1", 0, "127.0.0.1:{port}"},
    {"Ipv6", "::1", 0, "[::1]:{port}"},
    {"DefaultHttpsPort", "127.0.0.2", 443, "127.0.0.2"},
};

class RelayBastionAuthority : public RelayFixture, public ::testing::WithParamInterface<AuthorityCase> {};

TEST_P(RelayBastionAuthority, NamesTheBastionInHostAndOrigin) {
    const auto& c = GetParam();
    std::unique_ptr<HttpBastion> other;
    try {
        other = std::make_unique<HttpBastion>(cert, HttpBastion::Responder{}, 2, c.address, c.port);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "cannot listen on " << c.address << " port " << c.port << ": " << e.what();
    }
    // The relay from SetUp is stopped and a new one started toward the other bastion; TearDown
    // then stops that one.
    stop_relay(std::move(*relay));
    start(BastionTarget{c.address, other->port()});
    const std::string expected = fill(std::string(c.authority), "{port}", std::to_string(other->port()));

    // The window's origin is sent so the test can check it is replaced by the bastion's, in the
    // same written form as Host.
    ASSERT_TRUE(get("/", {{"Origin", "http://" + authority()}}));
    ASSERT_TRUE(other->wait_for_requests(1));
    const auto seen = other->requests().at(0);
    EXPECT_EQ(seen.values("host"), Values{expected});
    EXPECT_EQ(seen.values("origin"), Values{"https://" + expected});
}

INSTANTIATE_TEST_SUITE_P(Addresses, RelayBastionAuthority, ::testing::ValuesIn(kAuthorityCases),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Fault { Refused, NotTls, CertificateChanged, ClosedWithoutAnswer, AnswerHeadTooLarge };

struct FaultCase {
    std::string_view name;
    Fault fault;
    std::string_view title;
    std::string_view paragraph_start;  // {fingerprint} stands for the certificate the bastion now shows
    friend void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }
};

// paragraph_start is matched as a prefix right after "<h1>title</h1><p>". Only Refused carries the
// system's full error text, and ClosedWithoutAnswer and AnswerHeadTooLarge share the same prefix.
const FaultCase kFaultCases[] = {
    {"Refused", Fault::Refused, "Serveur Vyr injoignable",
     "serveur injoignable : Connection refused (os error 111)"},
    {"NotTls", Fault::NotTls, "Serveur Vyr injoignable", "échec de la connexion sécurisée : "},
    {"CertificateChanged", Fault::CertificateChanged, "Certificat du serveur différent",
     "Le serveur présente un certificat qui n'est pas celui que vous avez validé."},
    {"ClosedWithoutAnswer", Fault::ClosedWithoutAnswer, "Serveur Vyr injoignable", "serveur injoignable : "},
    {"AnswerHeadTooLarge", Fault::AnswerHeadTooLarge, "Serveur Vyr injoignable", "serveur injoignable : "},
};

class RelayBastionFaults : public RelayFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RelayBastionFaults, AnswerWithTheErrorPageAndKeepServing) {
    const auto& c = GetParam();
    // All three are made for every case, though each is used by one, so whichever is used lives
    // until the test ends.
    test::RefusedPort refused;
    auto plain = test::plain_text_server();
    const auto changed = Certificate::generate();
    switch (c.fault) {
        case Fault::Refused:
            // Refused and NotTls need a different target, so the relay is restarted. The other
            // faults change the fixture's bastion in place.
            stop_relay(std::move(*relay));
            start(BastionTarget{"127.0.0.1", refused.port()});
            break;
        case Fault::NotTls:
            stop_relay(std::move(*relay));
            start(BastionTarget{"127.0.0.1", plain->port()});
            break;
        case Fault::CertificateChanged:
            // The relay pinned cert.fingerprint when it started, so a freshly generated
            // certificate no longer matches it.
            bastion.set_certificate(changed);
            break;
        case Fault::ClosedWithoutAnswer:
            bastion.set_responder([](const RecordedRequest&) {
                return Reply{.misbehaviour = Reply::Misbehaviour::CloseWithoutAnswer};
            });
            break;
        case Fault::AnswerHeadTooLarge:
            bastion.set_responder([](const RecordedRequest&) {
                // A single 70,000-byte field makes the bastion's answer head too large for the
                // relay to accept.
                return Reply{.headers = {{"X-Long", std::string(70'000, 'v')}}};
            });
            break;
    }

    HttpConnection connection(port());
    connection.send_request("GET", "/", authority());
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502u);
    EXPECT_EQ(values(*res, "content-type"), Values{"text/html; charset=utf-8"});
    EXPECT_EQ(values(*res, "cache-control"), Values{"no-store"});
    std::string paragraph(c.paragraph_start);
    EXPECT_NE(res->body().find("<h1>" + std::string(c.title) + "</h1><p>" + paragraph), std::string::npos)
        << res->body();
    // Only this page shows the newly presented fingerprint, taken from the certificate set above.
    if (c.fault == Fault::CertificateChanged) {
        EXPECT_NE(res->body().find("Nouvelle empreinte : <code>" + changed.fingerprint + "</code>"), std::string::npos);
    }

    // The same connection goes on, and so does the relay.
    connection.send_request("GET", "/__vyr_app/settings", authority());
    // With Refused or NotTls no bastion can answer, so the 200 for the settings page comes from
    // the relay itself. It arrives on the same connection that just got the 502.
    auto next = connection.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayBastionFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Interim answers other than 101 are the bastion's business with the relay: the window gets the final one.
TEST_F(RelayForwarding, PassesOnlyTheFinalAnswerAfterInterimOnes) {
    // RawEcho is used so the bastion sends a 103 head with a Link field, then a raw 100 Continue,
    // then the final 200. The window must see only the 200 and its body, with no Link field
    // carried over from the 103.
    bastion.set_responder([](const RecordedRequest&) {
        return Reply{.status = 103,
                     .headers = {{"Link", "</style.css>; rel=preload"}},
                     .body_kind = Reply::Body::None,
                     .misbehaviour = Reply::Misbehaviour::RawEcho,
                     .after_head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"};
    });
    HttpConnection connection(port());
    connection.send_request("GET", "/", authority());
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "final");
    EXPECT_TRUE(values(*res, "link").empty());
}

// Sending and waiting for the answer have no time limit: the window's request stays open with the bastion's.
TEST_F(RelayForwarding, LeavesTheRequestWaitingForABastionThatNeverAnswers) {
    // The bastion records the request but never replies.
    bastion.set_responder([](const RecordedRequest&) { return Reply{.misbehaviour = Reply::Misbehaviour::NeverAnswer}; });
    HttpConnection connection(port());
    connection.send_request("GET", "/slow", authority());
    ASSERT_TRUE(bastion.wait_for_requests(1));
    // After 1.5 s there is still no answer, and the relay has not closed the window's connection
    // either.
    EXPECT_FALSE(connection.read_response(1500ms));
    EXPECT_FALSE(connection.closed_by_peer(100ms));

    // Others are served meanwhile.
    bastion.set_responder({});
    // A new connection is served while the first request still waits, so one silent bastion
    // request does not stall the relay.
    auto other = get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->result_int(), 200u);
}

}  // namespace
}  // namespace vyr::relay::testing
