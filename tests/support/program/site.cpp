/*
 * Turns each request the bastion records into a Reply chosen by path alone. The replies are an
 * HTML page and its script, a JSON view of the session cookie received, login and logout redirects
 * that set or clear that cookie, a WebSocket echo, and small, attachment and very large bodies.
 * Nothing is kept between requests: a session exists only as a cookie value, drawn at random by
 * new_session and read back by session_of. respond is the entry point; it wraps answer and adds a
 * Connection: close header for clients that asked to close.
 */
#include "site.hpp"

#include <openssl/rand.h>

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>

namespace vyr::test::site {
namespace {

// The page holds no script of its own: the policy admits only scripts from the site.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<title>Bastion d'essai Vyr</title>
<script src="/app.js" defer></script>
</head>
<body>
<h1>Bastion d'essai Vyr</h1>
<dl>
<dt>Session vue par le bastion</dt><dd id="session">…</dd>
<dt>En-tête Cookie reçu par le bastion</dt><dd id="cookie">…</dd>
<dt>Message envoyé sur la WebSocket</dt><dd id="sent">…</dd>
<dt>Écho reçu</dt><dd id="echo">…</dd>
</dl>
<p><a href="/login">Nouvelle session</a> · <a href="/logout">Fin de session</a> · <a href="/download">Télécharger un fichier</a></p>
</body>
</html>
)html";

// Sets no cookie itself: it asks the bastion which session its next request carried, then opens a WebSocket
// on the page's own origin and shows the echo. body[data-state] becomes "done" or "error" at the end.
constexpr std::string_view kScript = R"js(const show = (id, text) => { document.getElementById(id).textContent = text; };

async function whoami() {
  const answer = await fetch("/whoami", { cache: "no-store" });
  if (!answer.ok) throw new Error(`/whoami: ${answer.status}`);
  const seen = await answer.json();
  show("session", seen.session ?? "(aucune)");
  show("cookie", seen.cookie ?? "(aucun)");
}

function echo() {
  const url = new URL("/ws", location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  const message = `bonjour ${Math.random().toString(36).slice(2)}`;
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    socket.onopen = () => { show("sent", message); socket.send(message); };
    socket.onmessage = (event) => { show("echo", event.data); socket.close(); resolve(); };
    socket.onerror = () => reject(new Error(`WebSocket ${url} failed`));
  });
}

(async () => {
  try {
    await whoami();
    await echo();
    document.body.dataset.state = "done";
  } catch (error) {
    document.body.dataset.error = String(error);
    document.body.dataset.state = "error";
  }
})();
)js";

// Body of /download, sent as a fixed-length attachment.
constexpr std::string_view kDownload = "Fichier d'essai du bastion Vyr.\n";
// Size of /huge in MiB when the query gives none; answer shifts it left by 20 to get bytes.
constexpr std::uint64_t kDefaultHugeMib = 100;

// 16 random bytes as 32 lowercase hex digits, high nibble first: a byte 0xa5 becomes "a5". It
// throws rather than handing out a predictable session.
std::string new_session() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// `extra` goes after the fixed attributes; logout passes "; Max-Age=0" with an empty value so the
// browser drops the cookie.
std::string session_cookie(std::string_view value, std::string_view extra = {}) {
    return std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; Secure; HttpOnly; SameSite=Lax" +
           std::string(extra);
}

// Strips only spaces and tabs, the whitespace that separates cookie pairs and Connection tokens.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The session value the request carried, from any of its Cookie headers.
std::optional<std::string> session_of(const RecordedRequest& request) {
    // Each Cookie header is split on ';' and every piece trimmed; the first piece that starts with
    // the name and '=' wins, across headers in order. "a=1; <name>=ab" gives "ab", while "<name>="
    // gives an empty but present value, so "/" sets no new cookie for it.
    const std::string prefix = std::string(kSessionCookie) + "=";
    for (const auto& header : request.values("cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            const auto semicolon = rest.find(';');
            const auto piece = trim(rest.substr(0, semicolon));
            if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    return std::nullopt;
}

// Every text reply is marked no-store so the browser fetches /whoami afresh on each load; the
// Reply keeps the Fixed body kind, sent with Content-Length.
Reply text(unsigned status, std::string body, std::string_view type = "text/plain; charset=utf-8") {
    return Reply{.status = status,
                 .headers = {{"Content-Type", std::string(type)}, {"Cache-Control", "no-store"}},
                 .body = std::move(body)};
}

// A 303 with an empty body back to "/", carrying the cookie to set or clear.
Reply see_other(std::string cookie) {
    Reply reply = text(303, "");
    reply.headers.emplace_back("Location", "/");
    reply.headers.emplace_back("Set-Cookie", std::move(cookie));
    return reply;
}

// "mib=5" gives 5; an absent key or a value with no leading digits gives the fallback, since
// from_chars leaves value untouched when it fails. Digits followed by anything else, as in
// "mib=12x", give 12.
std::uint64_t query_number(std::string_view query, std::string_view name, std::uint64_t fallback) {
    const std::string key = std::string(name) + "=";
    const auto at = query.find(key);
    if (at == std::string_view::npos) return fallback;
    std::uint64_t value = fallback;
    const char* first = query.data() + at + key.size();
    std::from_chars(first, query.data() + query.size(), value);
    return value;
}

// Each Connection header is split on commas and each token compared case-insensitively, so
// "keep-alive, Close" counts.
bool asks_to_close(const RecordedRequest& request) {
    for (const auto& value : request.values("connection"))
        for (auto token : std::views::split(std::string_view(value), ','))
            if (boost::beast::iequals(trim(std::string_view(token.begin(), token.end())), "close")) return true;
    return false;
}

Reply answer(const RecordedRequest& request) {
    const std::string_view target = request.target;
    // "/?x" splits into path "/" and query "x"; with no '?', substr up to npos keeps the whole
    // target as the path and the query is empty.
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

    if (path == "/") {
        Reply page = text(200, std::string(kPage), "text/html; charset=utf-8");
        page.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
        page.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
        // The cookie is set only when none came in, so reloading the page keeps the session that
        // /whoami then reports.
        if (!session_of(request)) page.headers.emplace_back("Set-Cookie", session_cookie(new_session()));
        return page;
    }
    if (path == "/app.js") return text(200, std::string(kScript), "text/javascript; charset=utf-8");
    if (path == "/whoami") {
        const auto session = session_of(request);
        const auto cookies = request.values("cookie");
        // Both keys are always present: JSON null stands for no session or no Cookie header, which
        // the script shows as "(aucune)" and "(aucun)".
        nlohmann::json seen = {{"session", nullptr}, {"cookie", nullptr}};
        if (session) seen["session"] = *session;
        if (!cookies.empty()) seen["cookie"] = cookies.front();
        return text(200, seen.dump(), "application/json");
    }
    if (path == "/login") return see_other(session_cookie(new_session()));
    if (path == "/logout") return see_other(session_cookie("", "; Max-Age=0"));
    if (path == "/ws") {
        const auto upgrade = request.values("upgrade");
        // Only the first Upgrade value is checked, case-insensitively; anything else gets 426.
        if (upgrade.empty() || !boost::beast::iequals(upgrade.front(), "websocket"))
            return text(426, "WebSocket attendue.\n");
        // A head-only 101; the WebSocketEcho behaviour completes the upgrade and echoes every
        // message.
        return Reply{.status = 101, .body_kind = Reply::Body::None, .misbehaviour = Reply::Misbehaviour::WebSocketEcho};
    }
    if (path == "/ping") return text(200, "pong\n");
    if (path == "/download") {
        Reply file = text(200, std::string(kDownload));
        file.headers.emplace_back("Content-Disposition", "attachment; filename=\"vyr-essai.txt\"");
        return file;
    }
    if (path == "/huge") {
        Reply huge{.status = 200,
                   .headers = {{"Content-Type", "application/octet-stream"}},
                   .body_kind = Reply::Body::Huge,
                   .size = query_number(query, "mib", kDefaultHugeMib) << 20};
        return huge;
    }
    // A bodiless 204 instead of a 404 for the icon browsers ask for on their own.
    if (path == "/favicon.ico") return Reply{.status = 204, .body_kind = Reply::Body::None};
    return text(404, "Introuvable.\n");
}

}  // namespace

// A request that asks to close gets "Connection: close", as any HTTP/1.1 server answers it, so that its
// client opens a new connection (and makes a new TLS handshake) for the next request.
Reply respond(const RecordedRequest& request) {
    Reply reply = answer(request);
    // Added after all the headers answer chose, whatever the path.
    if (asks_to_close(request)) reply.headers.emplace_back("Connection", "close");
    return reply;
}

}  // namespace vyr::test::site
