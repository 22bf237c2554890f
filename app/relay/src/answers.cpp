/*
 * Builds the relay's own HTTP answers: plain-text replies, and a 502 HTML page shown in place of a
 * page the relay could not fetch. The error page is one fixed head plus a card from fill_page,
 * with a retry link to "/" and a link to the settings path. For a certificate mismatch, the card
 * shows the new fingerprint between two fixed halves; any other error shows its error_text. All
 * text that comes from an error goes through html_escape before it is put into the page.
 */
#include "vyr/relay/answers.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace vyr::relay {
namespace http = boost::beast::http;
namespace {

// Beast numbers HTTP versions as major * 10 + minor, so 11 is HTTP/1.1.
constexpr int kHttp11 = 11;

// Everything of the page up to the card: the document start, the title and the style sheet, one line each.
constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>Vyr</title>\n"
    "<style>\n"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0e1116;color:#e6e9ef;"
    "font-family:system-ui,sans-serif;padding:16px;box-sizing:border-box}\n"
    ".c{max-width:520px;background:#161b22;border:1px solid #2a313c;border-radius:10px;padding:28px}\n"
    "h1{font-size:19px;margin:0 0 12px;color:#ff7b72} p{line-height:1.55;margin:0 0 18px}\n"
    "code{font-size:12px;color:#5fb3a1;word-break:break-all}\n"
    "a{display:inline-block;margin-right:10px;padding:10px 14px;border-radius:8px;text-decoration:none;"
    "font-weight:600}\n"
    ".p{background:#5fb3a1;color:#0b1714} .s{border:1px solid #2a313c;color:#e6e9ef}\n"
    "</style>\n";

constexpr std::string_view kCertChangedTitle = "Certificat du serveur différent";
constexpr std::string_view kUnreachableTitle = "Serveur Vyr injoignable";

// The fingerprint goes between the two halves, inside the first <code> element.
constexpr std::string_view kCertChangedBefore =
    "Le serveur présente un certificat qui n'est pas celui que vous avez validé. Il peut s'agir d'un certificat "
    "régénéré (changement d'adresse IP, réinstallation) ou d'une tentative d'interception. La connexion a été "
    "bloquée.<br><br>Nouvelle empreinte : <code>";
constexpr std::string_view kCertChangedAfter =
    "</code><br><br>Vérifiez-la sur le serveur avec <code>sudo -u vyr vyr tls info</code> avant de l'accepter "
    "depuis les réglages.";

// The next search starts after the inserted text, so a replacement that contains `from` is not
// scanned again: in "a&b" with "&amp;", the match at 1 becomes "a&amp;b" and the search goes on
// from 1 + 5 = 6, where there is no match.
void replace_all(std::string& text, char from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, 1, to);
    }
}

// Title and paragraph go into the HTML unchanged, so callers pass them already escaped.
std::string fill_page(std::string_view title, std::string_view paragraph) {
    std::string page(kPageHead);
    page += "<div class=\"c\"><h1>";
    page += title;
    page += "</h1><p>";
    page += paragraph;
    page += "</p>\n<a class=\"p\" href=\"";
    page += kSettingsPath;
    page += "\">Réglages</a><a class=\"s\" href=\"/\">Réessayer</a></div></html>";
    return page;
}

}  // namespace

LocalResponse text_response(unsigned status, std::string_view text) {
    // No content-length here: the server frames the body when it writes the response.
    LocalResponse response{static_cast<http::status>(status), kHttp11};
    response.insert("content-type", "text/plain; charset=utf-8");
    response.body() = std::string(text);
    return response;
}

LocalResponse error_page(const RelayError& error) {
    std::string page;
    // For a mismatch, error.text is shown as the new fingerprint rather than going through
    // error_text.
    if (error.kind == RelayError::Kind::CertMismatch) {
        std::string paragraph(kCertChangedBefore);
        paragraph += html_escape(error.text);
        paragraph += kCertChangedAfter;
        page = fill_page(kCertChangedTitle, paragraph);
    } else {
        page = fill_page(kUnreachableTitle, html_escape(error_text(error)));
    }

    // Every error page is a 502, and no-store tells the browser not to keep it.
    LocalResponse response{http::status::bad_gateway, kHttp11};
    response.insert("content-type", "text/html; charset=utf-8");
    response.insert("cache-control", "no-store");
    response.body() = std::move(page);
    return response;
}

// For example, "<a&b>" becomes "&lt;a&amp;b&gt;".
std::string html_escape(std::string_view text) {
    // Ampersands first, so the entities the later passes write are not escaped again.
    std::string out(text);
    replace_all(out, '&', "&amp;");
    replace_all(out, '<', "&lt;");
    replace_all(out, '>', "&gt;");
    replace_all(out, '"', "&quot;");
    return out;
}

}  // namespace vyr::relay
