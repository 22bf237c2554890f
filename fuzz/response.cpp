// A bastion's answer head, fed any bytes, read as the relay reads it and rewritten for the window.
// - Per header name, the window gets exactly what a table of the rules leaves: no strict-transport-security;
//   each set-cookie of visible text rewritten by the cookie rules worked out by hand, in order; one
//   content-security-policy, opened to the relay's web-socket origin, when the first was visible text; every
//   other value as the bastion sent it.
// - The head is read the same whether its bytes arrive as many at once as the read buffer holds or a few at a
//   time.
// - The status and reason pass; a tunnel starts only for a 101 to a window that asked to upgrade.
// - The rewritten head is sendable: framed for an HTTP/1.0 or 1.1 window, written out and read again, it gives
//   the same fields, and its body is read the way the relay sends it.
// The first byte of an input says whether the answer is to a HEAD request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "check.hpp"
#include "cookie_rules.hpp"
#include "heads.hpp"
#include "vyr/relay/forwarding.hpp"

namespace {

using namespace vyr::relay;
using vyr::fuzz::by_name;
using vyr::fuzz::Values;
namespace http = boost::beast::http;

constexpr std::string_view kLocalAuthority = "127.0.0.1:41234";
constexpr std::string_view kPolicySought = "connect-src 'self'";

// What each rule does to the values of one name, as the window is to get them.
enum class Rule {
    Keep,     // every value as the bastion sent it
    Drop,     // none
    Cookies,  // each value of visible text rewritten by the cookie rules, in order; the others dropped
    Policy,   // when the first value is visible text, it alone, opened to the relay's web-socket origin
};
struct NamedRule {
    std::string_view name;
    Rule rule;
};
constexpr NamedRule kRules[] = {
    {"strict-transport-security", Rule::Drop},
    {"set-cookie", Rule::Cookies},
    {"content-security-policy", Rule::Policy},
};

Rule rule_for(std::string_view name) {
    for (const auto& named : kRules)
        if (named.name == name) return named.rule;
    return Rule::Keep;
}

std::vector<std::string> expected_values(Rule rule, const std::vector<std::string>& values) {
    std::vector<std::string> out;
    switch (rule) {
    case Rule::Keep:
        return values;
    case Rule::Drop:
        return out;
    case Rule::Cookies:
        for (const auto& value : values)
            if (vyr::fuzz::is_visible_text(value))
                if (auto rewritten = vyr::fuzz::expected_set_cookie(value)) out.push_back(std::move(*rewritten));
        return out;
    case Rule::Policy: {
        if (!vyr::fuzz::is_visible_text(values.front())) return values;
        std::string first = values.front();
        if (const auto at = first.find(kPolicySought); at != first.npos)
            first.insert(at + kPolicySought.size(), " ws://" + std::string(kLocalAuthority));
        return {first};
    }
    }
    return out;
}

// What the window is to get, name by name.
Values expected_for(const http::response_header<>& answer) {
    Values out;
    for (const auto& [name, values] : by_name(answer)) {
        auto kept = expected_values(rule_for(name), values);
        for (auto& value : kept) value = vyr::fuzz::trimmed(value);
        if (!kept.empty()) out[name] = std::move(kept);
    }
    return out;
}

void check_rewrite(const http::response_header<>& answer, bool browser_upgrade) {
    const auto rewritten = rewrite_response(answer, browser_upgrade, kLocalAuthority);
    const bool unrequested_switch = answer.result_int() == 101 && !browser_upgrade;
    if (!rewritten) {
        // Refused only for a switch nobody asked for, or a field that the rewriting makes too long.
        bool too_long = false;
        for (const auto& [name, list] : expected_for(answer))
            for (const auto& value : list) too_long = too_long || value.size() > kMaxFieldPart;
        VYR_CHECK(rewritten.error() == kUnrequestedSwitch ? unrequested_switch : too_long);
        return;
    }
    VYR_CHECK(!unrequested_switch);
    const RewrittenAnswer& out = *rewritten;
    VYR_CHECK(out.tunnel == (answer.result_int() == 101 && browser_upgrade));
    VYR_CHECK(out.head.result_int() == answer.result_int());
    VYR_CHECK(out.head.reason() == answer.reason());

    const Values fields = by_name(out.head);
    VYR_CHECK(fields == expected_for(answer));
    if (const auto cookies = fields.find("set-cookie"); cookies != fields.end())
        for (const auto& value : cookies->second) VYR_CHECK(!vyr::fuzz::has_control_byte(value));
}

// The head as the window gets it, framed for its HTTP version, reads back with the same fields, and its body is
// read as the relay sends it.
void check_sent(const http::response_header<>& answer, const Framing& read, bool head_request, unsigned window_minor) {
    auto rewritten = rewrite_response(answer, answer.result_int() == 101, kLocalAuthority);
    if (!rewritten) return;
    http::response_header<> head = std::move(rewritten->head);
    const SentFraming sent = framing_to_send(read, window_minor);
    if (!put_answer_framing(head, sent.framing, window_minor)) return;
    if (window_minor == 0) VYR_CHECK(head.count(http::field::transfer_encoding) == 0);

    std::ostringstream written;
    written << head;
    ResponseParser again;
    again.skip(head_request);
    VYR_CHECK(vyr::fuzz::read_whole_head(again, written.str()));
    VYR_CHECK(again.get().result_int() == head.result_int());
    // An empty reason goes out as the status's usual one.
    const std::string_view reason = head.reason().empty()
                                        ? http::obsolete_reason(static_cast<http::status>(head.result_int()))
                                        : head.reason();
    VYR_CHECK(again.get().reason() == reason);
    VYR_CHECK(by_name(again.get()) == by_name(head));
    VYR_CHECK(body_framing(again, head_request) == sent.framing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says whether the answer is to a HEAD request; the rest is what the bastion sent.
    if (size == 0) return 0;
    const bool head_request = data[0] & 1;
    const std::string_view bytes = vyr::fuzz::as_text(data + 1, size - 1);
    ResponseParser parser;
    parser.skip(head_request);
    const bool whole = vyr::fuzz::read_head_in_pieces(parser, bytes, kReadBufferLimit);

    // However the bytes arrive, the same head is read, or none.
    ResponseParser in_pieces;
    in_pieces.skip(head_request);
    VYR_CHECK(vyr::fuzz::read_head_in_pieces(in_pieces, bytes, 1 + size % 7) == whole);
    if (!whole) return 0;
    const http::response_header<>& answer = parser.get();
    VYR_CHECK(in_pieces.get().result_int() == answer.result_int() && in_pieces.get().reason() == answer.reason());
    VYR_CHECK(by_name(in_pieces.get()) == by_name(answer));
    VYR_CHECK(body_framing(in_pieces, head_request) == body_framing(parser, head_request));

    check_rewrite(answer, false);
    check_rewrite(answer, true);
    if (const auto framing = body_framing(parser, head_request)) {
        check_sent(answer, *framing, head_request, 0);
        check_sent(answer, *framing, head_request, 1);
    }
    return 0;
}
