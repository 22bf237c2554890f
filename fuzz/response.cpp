// A bastion's answer head, fed any bytes, read as the relay reads it and rewritten for the window.
// - Per header name, the window gets exactly what the rules leave: no strict-transport-security; each set-cookie
//   of visible text rewritten, in order, none with a control byte; one content-security-policy, opened to the
//   relay's web-socket origin, when the first was visible text; every other value as the bastion sent it.
// - The status and reason pass; a tunnel starts only for a 101 to a window that asked to upgrade.
// - The rewritten head is sendable: written out and read again, it gives the same fields.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "check.hpp"
#include "exchange.hpp"
#include "vyr/relay/cookies.hpp"
#include "vyr/relay/forwarding.hpp"

namespace {

using namespace vyr::relay;
namespace http = boost::beast::http;

constexpr std::string_view kLocalAuthority = "127.0.0.1:41234";
constexpr std::string_view kPolicySought = "connect-src 'self'";

std::optional<http::response_header<>> read_head(std::string_view bytes) {
    detail::ResponseParser parser;
    parser.header_limit(detail::kHeadLimit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.is_header_done()) return std::nullopt;
    return parser.get().base();
}

// Values name by name, each as HTTP reads it: without white space at either end, which the wire does not keep.
using Values = std::map<std::string, std::vector<std::string>>;

std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

Values by_name(const http::fields& fields) {
    Values out;
    for (const auto& field : fields) {
        std::string name(field.name_string());
        for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        out[name].emplace_back(trimmed(field.value()));
    }
    return out;
}

void trim_values(Values& values) {
    for (auto& [name, list] : values)
        for (auto& value : list) value = trimmed(value);
}

// What the window is to get, name by name.
Values expected_for(const http::response_header<>& answer) {
    Values out = by_name(answer);
    out.erase("strict-transport-security");
    if (const auto cookies = out.find("set-cookie"); cookies != out.end()) {
        std::vector<std::string> kept;
        for (const auto& value : cookies->second)
            if (is_visible_text(value))
                if (auto rewritten = rewrite_set_cookie(value)) kept.push_back(std::move(*rewritten));
        if (kept.empty()) out.erase(cookies);
        else cookies->second = std::move(kept);
    }
    if (const auto policy = out.find("content-security-policy");
        policy != out.end() && is_visible_text(policy->second.front())) {
        std::string first = policy->second.front();
        if (const auto at = first.find(kPolicySought); at != first.npos)
            first.insert(at + kPolicySought.size(), " ws://" + std::string(kLocalAuthority));
        policy->second = {first};
    }
    trim_values(out);
    return out;
}

void check_rewrite(const http::response_header<>& answer, bool browser_upgrade) {
    const RewrittenAnswer out = rewrite_response(answer, browser_upgrade, kLocalAuthority);
    VYR_CHECK(out.tunnel == (answer.result_int() == 101 && browser_upgrade));
    VYR_CHECK(out.head.result_int() == answer.result_int());
    VYR_CHECK(out.head.reason() == answer.reason());

    const Values fields = by_name(out.head);
    VYR_CHECK(fields == expected_for(answer));
    if (const auto cookies = fields.find("set-cookie"); cookies != fields.end())
        for (const auto& value : cookies->second) VYR_CHECK(!vyr::fuzz::has_control_byte(value));

    std::ostringstream written;
    written << out.head;
    const auto again = read_head(written.str());
    VYR_CHECK(again.has_value());
    VYR_CHECK(again->result_int() == out.head.result_int());
    // An empty reason goes out as the status's usual one.
    const std::string_view reason = out.head.reason().empty()
                                        ? http::obsolete_reason(static_cast<http::status>(out.head.result_int()))
                                        : out.head.reason();
    VYR_CHECK(again->reason() == reason);
    VYR_CHECK(by_name(*again) == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = read_head(vyr::fuzz::as_text(data, size));
    if (!answer) return 0;
    check_rewrite(*answer, false);
    check_rewrite(*answer, true);
    return 0;
}
