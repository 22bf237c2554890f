// A window's request bytes, fed any bytes, through the relay server's head check and the head it sends the
// bastion.
// - The check decides the same whether the bytes arrive as many at once as the read buffer holds or a few at a
//   time, but for a head that never ends: the parser may find a fault in it at once, or only once it has
//   ended, so it may be refused or closed at once, or closed when the window leaves. A head both faulty (or
//   HTTP/2's preface) and longer than kHeadLimit is refused as too long, or refused or closed for its fault,
//   whichever the parser meets first.
// - A head it serves is one the server can serve: HTTP/1.0 or 1.1, a target of visible bytes within its
//   limit, at most kMaxRequestFields fields, and a body whose framing the message rules, worked out here from
//   the fields, admit and give; a whole head it refuses is one of none of these.
// - The bastion's head keeps the method, carries a target that the URL parser reads on the bastion's origin at
//   the path and query the window asked for, Host last and only once with the bastion's authority, no Referer,
//   each Origin replaced, each Cookie rewritten by the cookie rules, every other field as it came;
//   written out and read again by the bastion's side, it gives the same fields, and the body is read as the
//   relay sends it.
#include <algorithm>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <sstream>

#include "check.hpp"
#include "cookie_rules.hpp"
#include "heads.hpp"
#include "vyr/relay/forwarding.hpp"
#include "vyr/relay/url.hpp"

namespace {

using namespace vyr::relay;
using vyr::fuzz::by_name;
using vyr::fuzz::Values;

constexpr std::string_view kAuthority = "bastion.example:8443";

// What the server decided, and the head it read when it serves one.
struct Decision {
    RequestHeadReader::State state;
    unsigned refusal = 0;
    bool ran_out = false;  // the bytes ended before the reader decided
    Framing framing;
    std::size_t head_size = 0;
    Values fields;
    std::string method, target;
    unsigned version = 0;

    bool operator==(const Decision&) const = default;
};

// Feeds the bytes `step` at a time at most into a read buffer of kReadBufferLimit, as the server does: what the
// reader has not used stays in front of the next bytes, and a reader that leaves the buffer full while it has
// not decided would stall the server's read.
Decision decide(std::string_view bytes, std::size_t step, RequestHeadReader& reader) {
    std::string buffer;
    std::size_t head_size = 0;
    for (std::size_t fed = 0; reader.state() == RequestHeadReader::State::Pending && fed < bytes.size();) {
        const std::string_view piece = bytes.substr(fed, std::min(step, kReadBufferLimit - buffer.size()));
        VYR_CHECK(!piece.empty());
        fed += piece.size();
        buffer += piece;
        const std::size_t used = reader.put(buffer);
        buffer.erase(0, used);
        head_size += used;
    }
    const bool ran_out = reader.state() == RequestHeadReader::State::Pending;
    if (ran_out) reader.put_eof();
    Decision out{reader.state(), reader.refusal(), ran_out};
    if (reader.state() == RequestHeadReader::State::Serve) {
        const auto& head = reader.parser().get();
        out.framing = reader.framing();
        out.head_size = head_size;
        out.fields = by_name(head);
        out.method = head.method_string();
        out.target = head.target();
        out.version = head.version();
    }
    return out;
}

bool beast_name_is(const http::fields::value_type& field, std::string_view name) {
    return boost::beast::iequals(field.name_string(), name);
}

bool sendable(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == value.npos; }

// The elements of a comma-separated list over all the values of one name, trimmed, the empty ones left out.
std::vector<std::string_view> list_elements(const std::vector<std::string>& values) {
    std::vector<std::string_view> out;
    for (const std::string_view value : values)
        for (std::size_t start = 0; start <= value.size();) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            if (const auto element = vyr::fuzz::trimmed(value.substr(start, comma - start)); !element.empty())
                out.push_back(element);
            start = comma + 1;
        }
    return out;
}

bool is_token(std::string_view text) {
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenMarks.find(c) == kTokenMarks.npos) return false;
    return !text.empty();
}

bool is_chunked(std::string_view coding) {
    return coding.size() == 7 && std::equal(coding.begin(), coding.end(), "chunked",
                                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The framing a served head's fields give by the message rules, or none when the rules refuse them: a body
// length in Content-Length (one decimal number, repeated at most), or transfer codings in HTTP/1.1 ending in
// the only chunked, never both.
std::optional<Framing> framing_by_the_rules(Values fields, unsigned version) {
    const auto& te = fields["transfer-encoding"];
    const auto& cl = fields["content-length"];
    if (!te.empty()) {
        const auto codings = list_elements(te);
        if (!cl.empty() || version != 11 || codings.empty() || !is_chunked(codings.back())) return std::nullopt;
        Framing out{BodyLength::Chunked, 0, {}};
        for (std::size_t i = 0; i < codings.size(); ++i) {
            if (!is_token(codings[i]) || (is_chunked(codings[i]) && i + 1 != codings.size())) return std::nullopt;
            out.codings += (i ? ", " : "") + std::string(codings[i]);
        }
        return out;
    }
    if (cl.empty()) return Framing{};
    std::optional<std::uint64_t> length;
    for (const auto& value : cl)
        if (value.empty()) return std::nullopt;
    for (const auto element : list_elements(cl)) {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), value);
        if (ec != std::errc() || end != element.data() + element.size() || (length && *length != value))
            return std::nullopt;
        length = value;
    }
    if (!length) return std::nullopt;
    return Framing{BodyLength::Fixed, *length, {}};
}

// The path and query of a URL as the URL parser reads it, its fragment left out; none when it does not read
// it as a URL of a special scheme.
std::optional<std::string> path_and_query(const std::string& url) {
    const auto href = parse_url_href(url);
    if (!href || !parse_url_authority(url)) return std::nullopt;
    const std::size_t path = href->find('/', href->find("://") + 3);
    return href->substr(path, href->find('#') - path);
}

// An absolute URI (RFC 3986) with an authority that is not empty and no fragment, the absolute form HTTP
// knows: one both HTTP and the URL parser read alike.
bool is_absolute_form(std::string_view target) {
    constexpr std::string_view kMarks = "-._~:/?[]@!$&'()*+,;=%";
    for (const char c : target)
        if (!std::isalnum(static_cast<unsigned char>(c)) && kMarks.find(c) == kMarks.npos) return false;
    const std::size_t colon = target.find(':');
    if (colon == 0 || colon == target.npos || !std::isalpha(static_cast<unsigned char>(target.front())) ||
        target.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
            target.npos)
        return false;
    const std::size_t authority = colon + 3;
    return target.substr(colon, 3) == "://" && authority < target.size() && target[authority] != '/' &&
           target[authority] != '?';
}

// The bastion reads the target it gets on its own origin, at the path and query the window asked for: the
// origin form on the relay's origin, the absolute form on its own.
void check_target_sent(std::string_view came, std::string_view sent) {
    if (came == "*") {
        VYR_CHECK(sent == "*");
        return;
    }
    const std::string bastion = "https://" + std::string(kAuthority);
    const auto at_bastion = parse_url_authority(bastion + std::string(sent));
    VYR_CHECK(at_bastion && at_bastion->host + ":" + std::to_string(at_bastion->port.value_or(0)) == kAuthority);
    const auto asked = came.starts_with('/') ? path_and_query("http://127.0.0.1:41234" + std::string(came))
                       : is_absolute_form(came) ? path_and_query(std::string(came))
                                                : std::nullopt;
    if (asked) VYR_CHECK(path_and_query(bastion + std::string(sent)) == asked);
}

void check_served(const http::request_header<>& head, const Framing& framing) {
    VYR_CHECK(head.version() == 10 || head.version() == 11);
    VYR_CHECK(!head.target().empty() && head.target().size() <= kMaxTargetLength);
    for (const unsigned char c : head.target()) VYR_CHECK(c >= 0x21 && c <= 0x7E);
    VYR_CHECK(static_cast<std::size_t>(std::distance(head.begin(), head.end())) <= kMaxRequestFields);
    VYR_CHECK(framing_by_the_rules(by_name(head), head.version()) == framing);
    VYR_CHECK(framing.length != BodyLength::UntilClose);

    const auto upstream = build_upstream_request(head, kAuthority);
    if (!upstream && upstream.error() == RequestRefusal::FieldTooLong) {
        // Refused only when a field the relay rewrites would outgrow what a head can hold.
        bool too_long = framing.codings.size() > kMaxFieldPart;
        for (const auto& field : head)
            if (beast_name_is(field, "cookie"))
                too_long = too_long || vyr::fuzz::expected_request_cookie(vyr::fuzz::is_visible_text(field.value())
                                                                               ? std::string_view(field.value())
                                                                               : "")
                                               .size() > kMaxFieldPart;
        VYR_CHECK(too_long);
        return;
    }
    if (!upstream) {
        bool unsendable = false;
        for (const auto& field : head) unsendable = unsendable || !sendable(field.value());
        VYR_CHECK(unsendable);
        return;
    }
    VYR_CHECK(upstream->version() == 11);
    VYR_CHECK(upstream->method_string() == head.method_string());
    VYR_CHECK(upstream->target().starts_with('/') || upstream->target() == "*");
    check_target_sent(head.target(), upstream->target());

    // Field by field against what came from the window.
    Values sent = by_name(*upstream);
    Values came = by_name(head);
    VYR_CHECK(std::prev(upstream->end())->name_string() == "host");
    VYR_CHECK(sent["host"] == std::vector<std::string>{std::string(kAuthority)});
    VYR_CHECK(!sent.contains("referer"));
    const std::string origin = "https://" + std::string(kAuthority);
    VYR_CHECK(sent["origin"] == std::vector<std::string>(came["origin"].size(), origin));
    std::vector<std::string> cookies;
    for (const auto& value : came["cookie"])
        cookies.emplace_back(
            vyr::fuzz::trimmed(vyr::fuzz::expected_request_cookie(vyr::fuzz::is_visible_text(value) ? value : "")));
    VYR_CHECK(sent["cookie"] == cookies);
    for (const auto* name : {"host", "referer", "origin", "cookie", "transfer-encoding", "content-length"}) {
        sent.erase(name);
        came.erase(name);
    }
    VYR_CHECK(sent == came);

    // The bastion reads the head the relay wrote, and its body as the relay sends it. The relay's parser stands
    // in for the bastion's, but for its own field limit, which the added Host may pass.
    if (static_cast<std::size_t>(std::distance(upstream->begin(), upstream->end())) > kMaxRequestFields) return;
    std::ostringstream written;
    written << *upstream;
    RequestParser again;
    VYR_CHECK(vyr::fuzz::read_whole_head(again, written.str()));
    VYR_CHECK(by_name(again.get()) == by_name(*upstream));
    VYR_CHECK(body_framing(again) == framing_to_send(framing, 1).framing);
}

// A whole head refused after it was read is one the server cannot serve: a version other than HTTP/1.0 or
// 1.1, a target that is not visible bytes within its limit, or fields whose framing the message rules refuse.
void check_refused(const http::request_header<>& head) {
    if (head.version() != 10 && head.version() != 11) return;
    if (head.target().size() > kMaxTargetLength) return;
    for (const unsigned char c : head.target())
        if (c < 0x21 || c > 0x7E) return;
    VYR_CHECK(!framing_by_the_rules(by_name(head), head.version()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vyr::fuzz::as_text(data, size);
    RequestHeadReader at_once;
    const Decision whole = decide(bytes, kReadBufferLimit, at_once);
    RequestHeadReader in_pieces;
    const Decision pieces = decide(bytes, 1 + size % 7, in_pieces);
    const Decision& decided = pieces.ran_out ? whole : pieces;
    const bool neither_served_past_the_limit = pieces.state != RequestHeadReader::State::Serve &&
                                               whole.state != RequestHeadReader::State::Serve && size > kHeadLimit;
    VYR_CHECK(pieces == whole || neither_served_past_the_limit ||
              (pieces.ran_out != whole.ran_out && decided.state != RequestHeadReader::State::Serve));
    if (whole.state == RequestHeadReader::State::Serve) check_served(at_once.parser().get(), whole.framing);
    if (whole.state == RequestHeadReader::State::Refuse && at_once.parser().is_header_done())
        check_refused(at_once.parser().get());
    return 0;
}
