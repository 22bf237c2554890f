#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "vyr/relay/cookies.hpp"

namespace vyr::relay {
namespace {

using namespace std::string_view_literals;

struct RequestCase {
    std::string_view input;
    std::string_view expected;
};

const RequestCase kRequestCases[] = {
    // The session cookie among others: pieces trimmed, renamed, joined by "; ".
    {"theme=dark ;  vyr_session=abc123 ;\tlang=fr", "theme=dark; __Host-vyr_session=abc123; lang=fr"},
    {"vyr_session=abc123", "__Host-vyr_session=abc123"},
    {"vyr_session=", "__Host-vyr_session="},
    {"vyr_session=a=b==; vyr_session=2", "__Host-vyr_session=a=b==; __Host-vyr_session=2"},
    // Already prefixed: no second prefix.
    {"__Host-vyr_session=abc", "__Host-vyr_session=abc"},
    // Longer names, a space before "=", other letter case, no "=" at all: not the session cookie.
    {"vyr_session_old=1; vyr_sessionx=2; vyr_session =3", "vyr_session_old=1; vyr_sessionx=2; vyr_session =3"},
    {"Vyr_Session=abc; VYR_SESSION=def; vyr_session", "Vyr_Session=abc; VYR_SESSION=def; vyr_session"},
    // Secure is only dropped on the way back to the window.
    {"a=1; Secure", "a=1; Secure"},
    {"secure", "secure"},
    // Empty pieces are kept wherever they stand.
    {"a=1;;b=2", "a=1; ; b=2"},
    {"a=1;", "a=1; "},
    {";a=1", "; a=1"},
    {";", "; "},
    {"", ""},
    {" \t ", ""},
    // A comma separates nothing, so the session name after it does not start a piece.
    {"x=1,vyr_session=2", "x=1,vyr_session=2"},
    // Unicode White_Space goes at the ends of each piece; inside a piece it stays, as do other characters.
    {"\u00a0vyr_session=v\u3000; b=\u2003x\u0085", "__Host-vyr_session=v; b=\u2003x"},
    {"a=\u00e9\u200b ;\v\fb=1\r\n", "a=\u00e9\u200b; b=1"},
    // Invalid UTF-8 at the ends is not white space and stays.
    {"\xff a=1 \xc2", "\xff a=1 \xc2"},
};

TEST(RewriteRequestCookie, Table) {
    for (const auto& c : kRequestCases) {
        SCOPED_TRACE(testing::Message() << "input: \"" << c.input << "\"");
        EXPECT_EQ(rewrite_request_cookie(c.input), c.expected);
    }
}

struct SetCookieCase {
    std::string_view input;
    std::optional<std::string_view> expected;  // none: not acceptable as a header value
};

const SetCookieCase kSetCookieCases[] = {
    // The bastion's session cookie comes back under the window's name, attributes in order, without Secure.
    {"__Host-vyr_session=tok; Path=/; Secure; HttpOnly; SameSite=Lax",
     "vyr_session=tok; Path=/; HttpOnly; SameSite=Lax"},
    {"  __Host-vyr_session=a=b ;secure;path=/app", "vyr_session=a=b; path=/app"},
    // Secure alone, in any case and with any white space around it, leaves the empty value, which is present.
    {"Secure", ""},
    {"  sEcUrE\t", ""},
    {"SECURE\u00a0", ""},
    {"Secure;", ""},
    {"", ""},
    {"a=1; Secure;", "a=1; "},
    {";Secure;", "; "},
    {"a=1;;b=2", "a=1; ; b=2"},
    // Only the six-letter word alone is an attribute to drop, wherever the piece stands.
    {"a=1; Secure=yes; Secures; Se cure; secure ", "a=1; Secure=yes; Secures; Se cure"},
    {"Secure; a=1", "a=1"},
    // Other spellings of the session name, and the window-side name, pass unchanged.
    {"__host-vyr_session=x", "__host-vyr_session=x"},
    {"__Host-VYR_SESSION=x", "__Host-VYR_SESSION=x"},
    {"__Host-vyr_session_v2=x; __Host-vyr_session =y", "__Host-vyr_session_v2=x; __Host-vyr_session =y"},
    {"vyr_session=x; Path=/", "vyr_session=x; Path=/"},
    // Commas in a date separate nothing.
    {"id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Secure", "id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
    // Header value check: tab inside and bytes of 128 and above pass; other control bytes and DEL do not.
    {"a=\tb; Domain=bastion.example", "a=\tb; Domain=bastion.example"},
    {"\u00e9=\u00fc; Secure", "\u00e9=\u00fc"},
    {"a=1\n", "a=1"},
    {"a\nb=1", std::nullopt},
    {"a=\x01; Path=/", std::nullopt},
    {"a=\x1f", std::nullopt},
    {"a=b\x7f", std::nullopt},
    {"a=1\0b"sv, std::nullopt},
};

TEST(RewriteSetCookie, Table) {
    for (const auto& c : kSetCookieCases) {
        SCOPED_TRACE(testing::Message() << "input: \"" << c.input << "\"");
        const std::optional<std::string> got = rewrite_set_cookie(c.input);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : std::string("(none)"));
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

}  // namespace
}  // namespace vyr::relay
