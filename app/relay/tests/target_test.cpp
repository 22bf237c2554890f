#include <gtest/gtest.h>

#include "vyr/relay/error.hpp"
#include "vyr/relay/target.hpp"

namespace vyr::relay {
namespace {

constexpr std::string_view kEmpty = "adresse vide";
constexpr std::string_view kHttp = "Vyr doit être joint en HTTPS (https://…)";
constexpr std::string_view kInvalid = "adresse invalide";

struct TargetCase {
    std::string_view input;
    std::string_view host;    // empty when a failure is expected
    std::uint16_t port;
    std::string_view origin;  // or the failure text
};

const TargetCase kTargetCases[] = {
    // Empty after trimming White_Space, ASCII or not.
    {"", "", 0, kEmpty},
    {" \t \u00a0\u3000 ", "", 0, kEmpty},
    // Plain HTTP is refused only in lower case; capitals become a host name "http".
    {"http://bastion.example", "", 0, kHttp},
    {"  http://bastion.example", "", 0, kHttp},
    {"HTTP://bastion.example", "http", 8443, "https://http:8443"},
    // Default and explicit ports.
    {"bastion.example", "bastion.example", 8443, "https://bastion.example:8443"},
    {"bastion.example:443", "bastion.example", 443, "https://bastion.example"},
    {"bastion.example:0443", "bastion.example", 443, "https://bastion.example"},
    {"bastion.example:8443", "bastion.example", 8443, "https://bastion.example:8443"},
    {"https://bastion.example:9000/", "bastion.example", 9000, "https://bastion.example:9000"},
    {"bastion.example:", "bastion.example", 8443, "https://bastion.example:8443"},
    {"bastion.example:0", "bastion.example", 0, "https://bastion.example:0"},
    {"bastion.example:65535", "bastion.example", 65535, "https://bastion.example:65535"},
    {"bastion.example:65536", "", 0, kInvalid},
    {"bastion.example:8x", "", 0, kInvalid},
    // ":443" anywhere in the text selects 443 when the parser names no port.
    {"bastion.example/a:443", "bastion.example", 443, "https://bastion.example"},
    {"user:443@bastion.example", "bastion.example", 443, "https://bastion.example"},
    {"bastion.example:8443/x:443", "bastion.example", 8443, "https://bastion.example:8443"},
    // IPv6 needs brackets; the target keeps the address without them.
    {"[::1]", "::1", 8443, "https://[::1]:8443"},
    {"[2001:DB8:0:0:0:0:0:1]:9443", "2001:db8::1", 9443, "https://[2001:db8::1]:9443"},
    {"https://[::1]:443", "::1", 443, "https://[::1]"},
    {"::1", "", 0, kInvalid},
    // IPv4 forms are normalised by the URL parser.
    {"10.0.0.5", "10.0.0.5", 8443, "https://10.0.0.5:8443"},
    {"0x7f.1", "127.0.0.1", 8443, "https://127.0.0.1:8443"},
    // What surrounds the host is dropped; case folds; inner tab and newlines vanish.
    {"https://u:p@Bastion.Example:9443/path?q=1#frag", "bastion.example", 9443, "https://bastion.example:9443"},
    {"BASTION.example", "bastion.example", 8443, "https://bastion.example:8443"},
    {"bas\ttion.exa\nmple\r", "bastion.example", 8443, "https://bastion.example:8443"},
    {"\u00a0 bastion.example \u2003", "bastion.example", 8443, "https://bastion.example:8443"},
    {"bas tion.example", "", 0, kInvalid},
    {"https://", "", 0, kInvalid},
    {"user@", "", 0, kInvalid},
    // International names come out in their ASCII form.
    {"bücher.example", "xn--bcher-kva.example", 8443, "https://xn--bcher-kva.example:8443"},
};

TEST(ParseTarget, Table) {
    for (const auto& c : kTargetCases) {
        SCOPED_TRACE(testing::Message() << "input: \"" << c.input << "\"");
        auto got = parse_target(c.input);
        if (c.host.empty()) {
            ASSERT_FALSE(got.has_value()) << got->host;
            EXPECT_EQ(got.error(), c.origin);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(target_origin(*got), c.origin);
    }
}

TEST(TargetAuthority, BracketsAndDefaultPort) {
    EXPECT_EQ(target_authority({"bastion.example", 443}), "bastion.example");
    EXPECT_EQ(target_authority({"::1", 8443}), "[::1]:8443");
    EXPECT_EQ(target_authority({"::1", 443}), "[::1]");
    EXPECT_EQ(target_authority({"10.0.0.5", 0}), "10.0.0.5:0");
}

TEST(NormalizeFingerprint, KeepsHexDigitsUpperCased) {
    const std::string display =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    const std::string digits = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    EXPECT_EQ(normalize_fingerprint(display), digits);
    EXPECT_EQ(normalize_fingerprint("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"), digits);
    EXPECT_EQ(normalize_fingerprint("ab cd ef 01-23 45"), "ABCDEF012345");
    // A label in front keeps its hex letters, so it no longer matches.
    EXPECT_EQ(normalize_fingerprint("SHA256 Fingerprint=AB:CD"), "A256FEABCD");
    EXPECT_EQ(normalize_fingerprint("ü:xyz:é"), "");
    EXPECT_EQ(normalize_fingerprint(""), "");
}

TEST(ErrorText, Templates) {
    EXPECT_EQ(error_text(RelayError::cert_mismatch("AA:BB")),
              "le certificat du serveur a changé (nouvelle empreinte : AA:BB)");
    EXPECT_EQ(error_text(RelayError::cert_mismatch("")), "le certificat du serveur a changé (nouvelle empreinte : )");
    EXPECT_EQ(error_text(RelayError::unreachable("délai dépassé")), "serveur injoignable : délai dépassé");
    EXPECT_EQ(error_text(RelayError::tls_failed("<b>&")), "échec de la connexion sécurisée : <b>&");
}

}  // namespace
}  // namespace vyr::relay
