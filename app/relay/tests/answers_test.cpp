/*
 * Tests for the relay's own answers: the error page, the HTML escaping its text goes through, and
 * plain text answers. error_page renders each error kind, and the result is compared whole against
 * a page rebuilt here line by line. The expected paragraph is written already escaped, so any
 * change of markup, wording or escaping shows as a mismatch. Header checks compare the full
 * ordered list of fields, so an added, missing or reordered field fails as well as a wrong value.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/relay/answers.hpp"

namespace vyr::relay {
namespace {

namespace http = boost::beast::http;

using Fields = std::vector<std::pair<http::field, std::string>>;

// Lists a response's header fields in their stored order, so comparing against a vector catches an
// extra, missing or reordered field, not only a wrong value.
Fields fields_of(const LocalResponse& response) {
    Fields fields;
    for (const auto& f : response.base()) fields.emplace_back(f.name(), std::string(f.value()));
    return fields;
}

// The page written out line by line, as a reader of the served source sees it.
std::string expected_page(std::string_view title, std::string_view paragraph) {
    // The title and paragraph go in as given, with no escaping here, so each case must supply them
    // already escaped.
    const std::string lines[] = {
        R"(<!doctype html><html lang="fr"><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">)",
        "<title>Vyr</title>",
        "<style>",
        "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0e1116;color:#e6e9ef;font-family:system-ui,sans-serif;padding:16px;box-sizing:border-box}",
        ".c{max-width:520px;background:#161b22;border:1px solid #2a313c;border-radius:10px;padding:28px}",
        "h1{font-size:19px;margin:0 0 12px;color:#ff7b72} p{line-height:1.55;margin:0 0 18px}",
        "code{font-size:12px;color:#5fb3a1;word-break:break-all}",
        "a{display:inline-block;margin-right:10px;padding:10px 14px;border-radius:8px;text-decoration:none;font-weight:600}",
        ".p{background:#5fb3a1;color:#0b1714} .s{border:1px solid #2a313c;color:#e6e9ef}",
        "</style>",
        R"(<div class="c"><h1>)" + std::string(title) + "</h1><p>" + std::string(paragraph) + "</p>",
        R"(<a class="p" href="/__vyr_app/settings">Réglages</a><a class="s" href="/">Réessayer</a></div></html>)",
    };
    // Lines are joined by a single newline with none at the end: the twelve lines give eleven
    // newlines.
    std::string page;
    for (const auto& line : lines) {
        if (!page.empty()) page += '\n';
        page += line;
    }
    return page;
}

// The fingerprint is placed inside the code element untouched; the case with markup passes its
// escaped form.
std::string cert_changed_paragraph(std::string_view code) {
    return "Le serveur présente un certificat qui n'est pas celui que vous avez validé. Il peut s'agir d'un "
           "certificat régénéré (changement d'adresse IP, réinstallation) ou d'une tentative d'interception. La "
           "connexion a été bloquée.<br><br>Nouvelle empreinte : <code>" +
           std::string(code) +
           "</code><br><br>Vérifiez-la sur le serveur avec <code>sudo -u vyr vyr tls info</code> avant de "
           "l'accepter depuis les réglages.";
}

constexpr std::string_view kCertTitle = "Certificat du serveur différent";
constexpr std::string_view kDownTitle = "Serveur Vyr injoignable";
constexpr std::string_view kFingerprint =
    "3F:A0:11:9C:DE:42:07:B8:55:E1:6A:D3:90:0C:7B:2E:F4:18:A9:63:CB:05:72:9D:E8:4F:31:B6:0A:C7:5D:82";

// One error kind with the title and paragraph its page must carry; name labels a failing case
// through SCOPED_TRACE.
struct PageCase {
    const char* name;
    RelayError error;
    std::string_view title;
    std::string paragraph;
};

// Expected paragraphs are written out escaped. For "<b>AA</b>&\"'" the page must show
// &lt;b&gt;AA&lt;/b&gt;&amp;&quot; followed by a bare apostrophe. An empty fingerprint still
// yields the whole paragraph, with an empty code element.
const PageCase kPageCases[] = {
    {"cert mismatch", RelayError::cert_mismatch(std::string(kFingerprint)), kCertTitle,
     cert_changed_paragraph(kFingerprint)},
    {"cert mismatch without a certificate", RelayError::cert_mismatch(""), kCertTitle, cert_changed_paragraph("")},
    {"cert mismatch with markup", RelayError::cert_mismatch("<b>AA</b>&\"'"), kCertTitle,
     cert_changed_paragraph("&lt;b&gt;AA&lt;/b&gt;&amp;&quot;'")},
    {"unreachable", RelayError::unreachable("Connection refused (os error 111)"), kDownTitle,
     "serveur injoignable : Connection refused (os error 111)"},
    {"tls failed", RelayError::tls_failed("handshake"), kDownTitle, "échec de la connexion sécurisée : handshake"},
    {"markup and ampersand shown as text, apostrophe kept", RelayError::unreachable("<script>l'hôte & co</script>"),
     kDownTitle, "serveur injoignable : &lt;script&gt;l'hôte &amp; co&lt;/script&gt;"},
    {"an already escaped text is escaped again", RelayError::tls_failed("&lt;x&gt; &amp; \"q\""), kDownTitle,
     "échec de la connexion sécurisée : &amp;lt;x&amp;gt; &amp;amp; &quot;q&quot;"},
};

TEST(ErrorPage, ExactPageForEachKind) {
    for (const auto& c : kPageCases) {
        SCOPED_TRACE(c.name);
        const LocalResponse response = error_page(c.error);
        EXPECT_EQ(response.body(), expected_page(c.title, c.paragraph));
    }
}

// Every kind answers 502 over HTTP/1.1 with exactly two fields, the content type first, then
// no-store. Nothing else, such as a date or a content length, is in the response at this stage.
TEST(ErrorPage, BadGatewayWithHtmlTypeThenNoStore) {
    for (const auto& c : kPageCases) {
        SCOPED_TRACE(c.name);
        const LocalResponse response = error_page(c.error);
        EXPECT_EQ(response.result(), http::status::bad_gateway);
        EXPECT_EQ(response.version(), 11);
        const Fields expected = {{http::field::content_type, "text/html; charset=utf-8"},
                                 {http::field::cache_control, "no-store"}};
        EXPECT_EQ(fields_of(response), expected);
    }
}

// Exactly four characters are replaced wherever they occur, including the ampersand that starts an
// entity already present.
TEST(HtmlEscape, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e"},
        {"&&<<>>\"\"", "&amp;&amp;&lt;&lt;&gt;&gt;&quot;&quot;"},
        {"&lt;&amp;&quot;", "&amp;lt;&amp;amp;&amp;quot;"},
        // Apostrophes, control characters and text beyond ASCII are untouched.
        {"l'accès\t\x01…", "l'accès\t\x01…"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(html_escape(input), expected);
    }
}

// Unlike the error page, a text answer keeps the status it is given and carries a single content
// type field, with no cache control.
TEST(TextResponse, StatusBodyAndOnlyContentType) {
    const std::pair<unsigned, std::string_view> cases[] = {
        {403, "Hôte refusé par le relais Vyr."},
        {200, "Retour aux réglages…"},
        {400, "Requête invalide."},
        // Passed through as given: no escaping, no check.
        {200, "<b>&</b>"},
        {200, ""},
    };
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(text);
        const LocalResponse response = text_response(status, text);
        EXPECT_EQ(response.result_int(), status);
        EXPECT_EQ(response.version(), 11);
        EXPECT_EQ(response.body(), text);
        const Fields expected = {{http::field::content_type, "text/plain; charset=utf-8"}};
        EXPECT_EQ(fields_of(response), expected);
    }
}

}  // namespace
}  // namespace vyr::relay
