// A window's request bytes, fed any bytes, through the relay server's head check and the head it sends the
// bastion.
// - The check decides the same whether the bytes arrive at once or a few at a time, but for a head that never
//   ends: the parser may find a fault in it at once, or only once it has ended, so it may be refused or closed
//   at once, or closed when the window leaves.
// - A head it serves is one the server can serve: HTTP/1.0 or 1.1, a target of visible bytes within its
//   limit, at most kMaxRequestFields fields, and a body whose framing the rules admit.
// - The bastion's head keeps the method, carries a target it can read, Host last and only once with the
//   bastion's authority, no Referer, each Origin replaced, each Cookie rewritten, every other field as it came;
//   written out and read again by the bastion's side, it gives the same fields, and the body is read as the
//   relay sends it.
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "check.hpp"
#include "heads.hpp"
#include "vyr/relay/cookies.hpp"
#include "vyr/relay/forwarding.hpp"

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

// Feeds the bytes `step` at a time, as the server does: what the reader has not used stays in front of the
// next bytes.
Decision decide(std::string_view bytes, std::size_t step, RequestHeadReader& reader) {
    std::string buffer;
    std::size_t head_size = 0;
    for (std::size_t fed = 0; reader.state() == RequestHeadReader::State::Pending && fed < bytes.size();) {
        const std::string_view piece = bytes.substr(fed, step);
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

void check_served(const http::request_header<>& head, const Framing& framing) {
    VYR_CHECK(head.version() == 10 || head.version() == 11);
    VYR_CHECK(!head.target().empty() && head.target().size() <= kMaxTargetLength);
    for (const unsigned char c : head.target()) VYR_CHECK(c >= 0x21 && c <= 0x7E);
    VYR_CHECK(static_cast<std::size_t>(std::distance(head.begin(), head.end())) <= kMaxRequestFields);
    VYR_CHECK(request_framing(head) == framing);
    VYR_CHECK(framing.length != BodyLength::UntilClose);

    const auto upstream = build_upstream_request(head, kAuthority);
    if (!upstream && upstream.error() == RequestRefusal::FieldTooLong) {
        // Refused only when a field the relay rewrites would outgrow what a head can hold.
        bool too_long = framing.codings.size() > kMaxFieldPart;
        for (const auto& field : head)
            if (beast_name_is(field, "cookie"))
                too_long = too_long || rewrite_request_cookie(is_visible_text(field.value()) ? field.value() : "").size() >
                                           kMaxFieldPart;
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
    VYR_CHECK(upstream->target() == upstream_target(head.target()));
    VYR_CHECK(upstream->target().starts_with('/') || upstream->target() == "*");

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
        cookies.emplace_back(vyr::fuzz::trimmed(rewrite_request_cookie(is_visible_text(value) ? value : "")));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vyr::fuzz::as_text(data, size);
    RequestHeadReader at_once;
    const Decision whole = decide(bytes, bytes.size() + 1, at_once);
    RequestHeadReader in_pieces;
    const Decision pieces = decide(bytes, 1 + size % 7, in_pieces);
    const Decision& decided = pieces.ran_out ? whole : pieces;
    VYR_CHECK(pieces == whole ||
              (pieces.ran_out != whole.ran_out && decided.state != RequestHeadReader::State::Serve));
    if (whole.state == RequestHeadReader::State::Serve) check_served(at_once.parser().get(), whole.framing);
    return 0;
}
