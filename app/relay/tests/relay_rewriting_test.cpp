// What the window receives of the bastion's answer: no HSTS, cookies for the loopback origin, and a page
// policy that lets the page open web sockets through the relay.

#include "relay_fixture.hpp"

namespace vyr::relay::testing {
namespace {

using Values = std::vector<std::string>;

// Each call to answer_with replaces the bastion's responder, so every test sets up exactly one
// answer and then reads the relay's rewritten version of it.
class RelayRewriting : public RelayFixture {
protected:
    // The window's view of an answer with `headers` and `status`.
    Response answer_with(Headers headers, unsigned status = 200) {
        // The lambda copies headers and status, so it stays valid after answer_with returns and
        // gives the same reply to any later request.
        bastion.set_responder([=](const RecordedRequest&) { return Reply{.status = status, .headers = headers}; });
        auto res = get("/");
        EXPECT_TRUE(res);
        // On failure the expectation above already records it, and an empty Response is returned
        // so the checks that follow fail on values instead of touching a missing one.
        return res.value_or(Response{});
    }
};

TEST_F(RelayRewriting, RemovesEveryHstsHeaderAndKeepsTheRest) {
    // A success and an error status are both run, to show that HSTS removal does not depend on the
    // status.
    for (const unsigned status : {200u, 404u}) {
        SCOPED_TRACE(status);
        // The two HSTS fields differ only in letter case and must both go, while the fields on
        // either side of them keep their order and values.
        auto res = answer_with({{"Strict-Transport-Security", "max-age=63072000"},
                                {"X-Frame-Options", "DENY"},
                                {"strict-transport-security", "max-age=1; includeSubDomains"},
                                {"Cache-Control", "no-cache"}},
                               status);
        EXPECT_EQ(res.result_int(), status);
        EXPECT_TRUE(values(res, "strict-transport-security").empty());
        EXPECT_EQ(values(res, "x-frame-options"), Values{"DENY"});
        EXPECT_EQ(values(res, "cache-control"), Values{"no-cache"});
        // The reply sets no body, so the default body comes through unchanged.
        EXPECT_EQ(res.body(), "ok");
    }
}

TEST_F(RelayRewriting, RewritesSetCookieForTheWindowAndDropsValuesThatAreNotText) {
    // The first cookie loses Secure and its __Host- prefix, and the second holds non-ASCII bytes
    // and is dropped. The third loses "secure" whatever its case and however tightly it follows
    // ";", and the fourth holds nothing but Secure and becomes an empty value.
    auto res = answer_with({{"Set-Cookie", "__Host-vyr_session=abc123; Path=/; Secure; HttpOnly; SameSite=Lax"},
                            {"Set-Cookie", "lang=fr\xc3\xa9; Path=/"},
                            {"Set-Cookie", "theme=dark; secure;Max-Age=60"},
                            {"Set-Cookie", "  SECURE  "}});
    EXPECT_EQ(values(res, "set-cookie"),
              (Values{"vyr_session=abc123; Path=/; HttpOnly; SameSite=Lax", "theme=dark; Max-Age=60", ""}));
}

// One case pairs the Content-Security-Policy values the bastion sends with the ones the window
// must receive.
struct PolicyCase {
    std::string_view name;
    Values sent;
    Values received;  // {ws} stands for " ws://" and the relay's authority
    // gtest prints only the case name, not the value lists.
    friend void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }
};

// Only a lowercase connect-src whose first source is 'self' is extended, and only its first
// occurrence. When the first policy is text, the later policy headers are dropped; when it is not,
// all of them pass unchanged.
const PolicyCase kPolicyCases[] = {
    {"ConnectSelfFollowedByMore", {"default-src 'self'; connect-src 'self' https://x.invalid; img-src *"},
     {"default-src 'self'; connect-src 'self'{ws} https://x.invalid; img-src *"}},
    {"ConnectSelfAlone", {"connect-src 'self'"}, {"connect-src 'self'{ws}"}},
    {"ConnectSelfTwice", {"connect-src 'self'; connect-src 'self'"}, {"connect-src 'self'{ws}; connect-src 'self'"}},
    {"AnotherSourceFirst", {"connect-src https://x.invalid 'self'"}, {"connect-src https://x.invalid 'self'"}},
    {"OtherLetterCase", {"Connect-Src 'self'"}, {"Connect-Src 'self'"}},
    {"NoConnectSrc", {"default-src 'none'"}, {"default-src 'none'"}},
    {"TwoPoliciesFirstExtended", {"connect-src 'self'", "img-src 'self'"}, {"connect-src 'self'{ws}"}},
    {"TwoPoliciesNothingReplaced", {"img-src 'self'", "connect-src 'self'"}, {"img-src 'self'"}},
    {"FirstNotText", {"connect-src 'self' https://\xc3\xa9.invalid", "connect-src 'self'"},
     {"connect-src 'self' https://\xc3\xa9.invalid", "connect-src 'self'"}},
};

class RelayPolicy : public RelayRewriting, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(RelayPolicy, OpensTheFirstConnectSelfToTheRelaysWebSockets) {
    Headers headers;
    // Each sent value becomes its own header field, so the two-value cases carry two
    // Content-Security-Policy fields.
    for (const auto& value : GetParam().sent) headers.emplace_back("Content-Security-Policy", value);
    // The report-only policy is never touched.
    headers.emplace_back("Content-Security-Policy-Report-Only", "connect-src 'self'");
    auto res = answer_with(headers);

    Values expected;
    for (const auto& value : GetParam().received) expected.push_back(fill(value, "{ws}", " ws://" + authority()));
    EXPECT_EQ(values(res, "content-security-policy"), expected);
    EXPECT_EQ(values(res, "content-security-policy-report-only"), Values{"connect-src 'self'"});
}

// Each instance is named after its case, so a failure reads as
// Policies/RelayPolicy.ConnectSelfAlone and not by index.
INSTANTIATE_TEST_SUITE_P(Policies, RelayPolicy, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr::relay::testing
