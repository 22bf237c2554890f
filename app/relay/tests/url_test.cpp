#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/relay/url.hpp"

namespace vyr::relay {
namespace {

using nlohmann::json;

// The WHATWG conformance data, which the repository keeps in testdata/url/.
std::optional<json> load_test_data(std::string_view name) {
    const std::filesystem::path path = std::filesystem::path(VYR_URL_TESTDATA) / name;
    std::ifstream file(path);
    if (!file) return std::nullopt;
    return json::parse(file);
}

#define LOAD(var, name)                    \
    const auto var = load_test_data(name); \
    ASSERT_TRUE(var) << "no URL test data at " << VYR_URL_TESTDATA << "/" << name

// A string quoted and escaped for failure messages (ill-formed UTF-8 shows as U+FFFD).
std::string json_text(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The input as the parser sees it: outer C0 controls and spaces trimmed, tabs and newlines removed.
std::string cleaned(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The lower-case scheme of an absolute URL and what follows its ":", or none.
struct SchemeSplit {
    std::string scheme;
    std::string rest;
};

std::optional<SchemeSplit> split_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return std::nullopt;
    }
    SchemeSplit split{"", std::string(url.substr(colon + 1))};
    for (const char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        split.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return split;
}

bool is_authority_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// A case of urltestdata.json that parse_url_authority must agree with: an absolute URL of a special scheme other
// than file, whose base is absent or plays no part because the input names its own scheme and authority.
bool has_own_authority(const json& test) {
    const auto input = split_scheme(cleaned(test.at("input").get<std::string>()));
    if (!input || !is_authority_scheme(input->scheme)) return false;
    if (test.at("base").is_null()) return true;
    const auto base = split_scheme(test.at("base").get<std::string>());
    if (!base || base->scheme != input->scheme) return true;
    return input->rest.size() >= 2 && is_slash(input->rest[0]) && is_slash(input->rest[1]);
}

std::string port_text(const std::optional<std::uint16_t>& port) { return port ? std::to_string(*port) : ""; }

TEST(UrlTestData, AuthorityOfEveryAbsoluteSpecialUrl) {
    LOAD(data, "urltestdata.json");
    int applicable = 0;
    int failures_expected = 0;
    for (const auto& test : *data) {
        if (!test.is_object() || !has_own_authority(test)) continue;  // strings are comments
        ++applicable;
        const auto input = test.at("input").get<std::string>();
        SCOPED_TRACE("input " + json_text(input) + ", base " + test.at("base").dump());
        const auto parsed = parse_url_authority(input);
        if (test.value("failure", false)) {
            ++failures_expected;
            EXPECT_FALSE(parsed.has_value()) << "parsed to host " << json_text(parsed->host);
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << "expected host " << test.at("hostname");
        EXPECT_EQ(parsed->scheme + ":", test.at("protocol").get<std::string>());
        EXPECT_EQ(parsed->username, test.at("username").get<std::string>());
        EXPECT_EQ(parsed->password, test.at("password").get<std::string>());
        EXPECT_EQ(parsed->host, test.at("hostname").get<std::string>());
        EXPECT_EQ(port_text(parsed->port), test.at("port").get<std::string>());
    }
    RecordProperty("applicable", applicable);
    std::cout << applicable << " applicable cases, " << failures_expected << " of them failures\n";
    EXPECT_GT(applicable, 0);
}

// The query setter parses whatever URL it is given, of any scheme: every URL of the data that stands alone must
// come back whole but for its query.
TEST(UrlTestData, QuerySetterKeepsTheRestOfEveryUrl) {
    LOAD(data, "urltestdata.json");
    for (const auto& test : *data) {
        if (!test.is_object() || !test.at("base").is_null()) continue;
        const auto input = test.at("input").get<std::string>();
        SCOPED_TRACE("input " + json_text(input));
        if (test.value("failure", false)) {
            EXPECT_EQ(set_url_query(input, "q"), input) << "a URL that does not parse is left as it is";
            continue;
        }
        // In a serialised URL the first "#" starts the fragment and the first "?" before it the query.
        const auto href = test.at("href").get<std::string>();
        const auto fragment = href.find('#');
        const auto before_fragment = std::string_view(href).substr(0, fragment);
        const auto rest = std::string_view(href).substr(before_fragment.size());
        const auto without_query = before_fragment.substr(0, before_fragment.find('?'));
        EXPECT_EQ(set_url_query(input, "?a b#c"), std::string(without_query) + "?a%20b%23c" + std::string(rest));
        EXPECT_EQ(set_url_query(input, ""), std::string(without_query) + std::string(rest));
    }
}

TEST(UrlSetterData, Search) {
    LOAD(data, "setters_tests.json");
    const auto& tests = data->at("search");
    ASSERT_FALSE(tests.empty());
    for (const auto& test : tests) {
        const auto href = test.at("href").get<std::string>();
        const auto value = test.at("new_value").get<std::string>();
        SCOPED_TRACE("href " + json_text(href) + ", new value " + json_text(value));
        EXPECT_EQ(set_url_query(href, value), test.at("expected").at("href").get<std::string>());
    }
}

// Cases the WHATWG data leaves out and Vyr relies on.
struct AuthorityCase {
    std::string_view input;
    std::optional<std::string_view> host;  // none: the parse fails
    std::string_view port = "";
};

const AuthorityCase kAuthorityCases[] = {
    // UTS #46 checks that browsers leave off: hyphens at the ends of a label and in its third and fourth places.
    {"https://-bastion-.example/", "-bastion-.example"},
    {"https://ab--cd.example/", "ab--cd.example"},
    // The Bidi rule: a left-to-right label may not hold a right-to-left letter; a right-to-left label is fine.
    {"https://a\u05D0.example/", std::nullopt},
    {"https://\u05D0\u05D1.example/", "xn--4dbc.example"},
    // Joiners: ZWNJ after a virama is kept (not mapped away as transitional processing would), ZWJ with no
    // virama before it fails.
    {"https://\u0915\u094D\u200C\u0937.example/", "xn--11b2ezcs70k.example"},
    {"https://a\u200Db.example/", std::nullopt},
    // Of two equal runs of zero pieces the first is compressed; a single zero piece never is.
    {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
    {"http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},
    // IPv4 parts past 64 bits must not wrap round to small numbers.
    {"http://18446744073709551617/", std::nullopt},
    {"http://0x10000000000000001/", std::nullopt},
    {"http://1.2.3.0400000000000000000000001/", std::nullopt},
    // The largest port, and one past it.
    {"http://h:65535/", "h", "65535"},
    {"http://h:65536/", std::nullopt},
    // Bytes that are not UTF-8 read as U+FFFD, which no host may hold.
    {"https://bastion\xFF.example/", std::nullopt},
    {"https://bastion%FF.example/", std::nullopt},
};

TEST(UrlAuthority, CasesVyrReliesOn) {
    for (const auto& test : kAuthorityCases) {
        SCOPED_TRACE("input " + json_text(test.input));
        const auto parsed = parse_url_authority(test.input);
        if (!test.host) {
            EXPECT_FALSE(parsed.has_value()) << "parsed to host " << json_text(parsed->host);
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->host, *test.host);
        EXPECT_EQ(port_text(parsed->port), test.port);
    }
}

TEST(UrlAuthority, DnsLengthsAreNotChecked) {
    const std::string long_label(64, 'a');
    std::string long_domain;
    for (int i = 0; i < 40; ++i) long_domain += "label" + std::to_string(i) + ".";
    ASSERT_GT(long_domain.size(), 253U);
    for (const auto& host : {long_label + ".example", long_domain + "example"}) {
        const auto parsed = parse_url_authority("https://" + host + "/");
        ASSERT_TRUE(parsed.has_value()) << host;
        EXPECT_EQ(parsed->host, host);
    }
}

TEST(UrlAuthority, IllFormedUtf8InCredentialsBecomesReplacementCharacters) {
    const auto parsed = parse_url_authority("https://\xFF\xC3:\xE2\x82@bastion.example/");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->username, "%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(parsed->password, "%EF%BF%BD");
}

struct QueryCase {
    std::string_view href;
    std::string_view query;
    std::string_view expected;
};

const QueryCase kQueryCases[] = {
    // The local page's home URL, with its settings flag set, replaced and removed.
    {"vyr-app://localhost/index.html", "settings=1", "vyr-app://localhost/index.html?settings=1"},
    {"vyr-app://localhost/index.html?tab=2#top", "settings=1", "vyr-app://localhost/index.html?settings=1#top"},
    {"vyr-app://localhost/index.html?settings=1", "", "vyr-app://localhost/index.html"},
    // A quote is encoded in the query of a special URL only.
    {"https://bastion.example/", "a'b", "https://bastion.example/?a%27b"},
    {"vyr-app://localhost/", "a'b", "vyr-app://localhost/?a'b"},
    // Not an absolute URL: there is nothing to set a query on.
    {"index.html", "settings=1", "index.html"},
};

TEST(UrlQuerySetter, CasesVyrReliesOn) {
    for (const auto& test : kQueryCases) {
        EXPECT_EQ(set_url_query(test.href, test.query), test.expected) << test.href << " + " << test.query;
    }
}

}  // namespace
}  // namespace vyr::relay
