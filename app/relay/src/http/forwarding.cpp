// Rewriting of request and answer heads between the window's loopback origin and the bastion.

#include "vyr/relay/forwarding.hpp"

#include <boost/beast/core/string.hpp>

#include "vyr/relay/cookies.hpp"
#include "vyr/relay/framing.hpp"

namespace vyr::relay {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Header values and targets the wire cannot carry.
bool sendable(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

constexpr std::string_view kPolicySought = "connect-src 'self'";

}  // namespace

// Beast keeps the fields of one name together, in their order, where the first of them stands (inserting a
// field places it after the last of its name), so one pass in Beast's order is the map: no field is looked
// at twice, however many there are.
HeaderList header_map(const http::fields& fields) {
    HeaderList out;
    out.reserve(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
    for (const auto& field : fields) {
        const bool same_name = !out.empty() && boost::beast::iequals(out.back().first, field.name_string());
        std::string name = same_name ? out.back().first : lower(field.name_string());
        out.emplace_back(std::move(name), std::string(field.value()));
    }
    return out;
}

bool is_visible_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string upstream_target(std::string_view target) {
    if (target.starts_with('/') || target == "*") return std::string(target);
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
        const auto path = target.find_first_of("/?", scheme_end + 3);
        if (path != std::string_view::npos && target[path] == '?') return "/" + std::string(target.substr(path));
        if (path != std::string_view::npos) return std::string(target.substr(path));
    }
    return "/";  // authority form (CONNECT), or an absolute form without path
}

std::string_view target_path(std::string_view target) {
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos && !target.starts_with('/')) {
        const auto path = target.find_first_of("/?", scheme_end + 3);
        target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
    return target.substr(0, target.find('?'));
}

std::expected<http::request_header<>, RequestRefusal> build_upstream_request(const http::request_header<>& incoming,
                                                                            std::string_view target_authority) {
    // The body goes on as the relay reads it, so the head must announce it that way.
    const auto framing = request_framing(incoming);
    if (!framing) return std::unexpected(RequestRefusal::Invalid);

    http::request_header<> out;
    out.method_string(incoming.method_string());
    const std::string target = upstream_target(incoming.target());
    if (!sendable(target)) return std::unexpected(RequestRefusal::Invalid);
    out.target(target);
    out.version(11);

    const std::string origin = "https://" + std::string(target_authority);
    for (const auto& [name, value] : header_map(incoming)) {
        if (name == "host" || name == "referer") continue;
        if (name == "origin") {
            if (!fits_field(name, origin)) return std::unexpected(RequestRefusal::FieldTooLong);
            out.insert(name, origin);  // the window's value, even the opaque "null", is never read
        } else if (name == "cookie") {
            // Each ';' may come out as "; ": a value within the limit can outgrow it.
            const std::string cookie = rewrite_request_cookie(is_visible_text(value) ? value : std::string_view());
            if (!fits_field(name, cookie)) return std::unexpected(RequestRefusal::FieldTooLong);
            out.insert(name, cookie);
        } else {
            if (!sendable(value)) return std::unexpected(RequestRefusal::Invalid);
            out.insert(name, value);
        }
    }
    if (!put_framing(out, framing_to_send(*framing, 1).framing, 1) || !fits_field("host", target_authority))
        return std::unexpected(RequestRefusal::FieldTooLong);
    out.insert("host", target_authority);
    return out;
}

std::expected<RewrittenAnswer, std::string_view> rewrite_response(const http::response_header<>& answer,
                                                                  bool browser_upgrade,
                                                                  std::string_view local_authority) {
    // Passed on, a switch nobody asked for leaves the window speaking HTTP over a connection that no longer
    // carries it.
    if (answer.result_int() == 101 && !browser_upgrade) return std::unexpected(kUnrequestedSwitch);
    RewrittenAnswer out;
    out.tunnel = answer.result_int() == 101;
    out.head.result(answer.result_int());
    out.head.reason(answer.reason());
    out.head.version(11);

    const HeaderList headers = header_map(answer);
    std::optional<std::string_view> first_policy;
    for (const auto& [name, value] : headers) {
        if (name == "content-security-policy") {
            first_policy = value;
            break;
        }
    }
    const bool rewrite_policy = first_policy && is_visible_text(*first_policy);

    std::vector<std::string> cookies;
    bool policy_written = false;
    for (const auto& [name, value] : headers) {
        if (name == "strict-transport-security") continue;
        if (name == "set-cookie") {
            if (!is_visible_text(value)) continue;
            if (auto rewritten = rewrite_set_cookie(value)) {
                // Each ';' may come out as "; ": a value within the limit can outgrow it.
                if (!fits_field(name, *rewritten)) return std::unexpected(kAnswerFieldTooLong);
                cookies.push_back(std::move(*rewritten));
            }
            continue;
        }
        if (name == "content-security-policy" && rewrite_policy) {
            if (policy_written) continue;  // the rewritten first value becomes the only one
            policy_written = true;
            std::string policy(value);
            if (const auto at = policy.find(kPolicySought); at != std::string::npos)
                policy.replace(at, kPolicySought.size(), std::string(kPolicySought) + " ws://" + std::string(local_authority));
            if (!fits_field(name, policy)) return std::unexpected(kAnswerFieldTooLong);
            out.head.insert(name, policy);
            continue;
        }
        out.head.insert(name, value);
    }
    for (auto& cookie : cookies) out.head.insert("set-cookie", cookie);
    return out;
}

}  // namespace vyr::relay
