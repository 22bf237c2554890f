#pragma once
// How one request is rewritten for the bastion and its answer for the window. Pure functions on heads.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::relay {

namespace http = boost::beast::http;

// A header map as the relay reads it: names in lower case, grouped by name in the order each name first
// appeared, the values of one name in their order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
HeaderList header_map(const http::fields& fields);

// Bytes 0x20-0x7E and tab only: the values the relay treats as text.
bool is_visible_text(std::string_view value);

// The path-and-query of a request target as sent on: origin form whole, absolute form from its path on (a
// query without a path behind "/"), "/" for an empty result and for the authority form, "*" unchanged.
std::string upstream_target(std::string_view target);
// The path of a request target, without its query.
std::string_view target_path(std::string_view target);

// Why a request cannot go on. The window gets 400 for either: its head was within the limits as it sent it.
enum class RequestRefusal {
    Invalid,       // a part cannot be sent, or the body's framing is at fault
    FieldTooLong,  // a rewritten field would be longer than a head can hold
};

// The request head for the bastion: same method, HTTP/1.1, Host and Referer dropped, each Origin replaced,
// each Cookie rewritten, every other header copied, Host last. Transfer-Encoding and Content-Length say how
// the body goes on (several Transfer-Encoding fields become one list).
std::expected<http::request_header<>, RequestRefusal> build_upstream_request(const http::request_header<>& incoming,
                                                                            std::string_view target_authority);

struct RewrittenAnswer {
    http::response_header<> head;
    bool tunnel = false;  // a 101 to a request that asked for an upgrade: both sides are to be joined
};

// The error page's description of a 101 to a request that asked for no upgrade: HTTP cannot go on over it.
inline constexpr std::string_view kUnrequestedSwitch = "changement de protocole (101) que la requête n'a pas demandé";

// The bastion's answer head for the window: HSTS removed, Set-Cookie rewritten, the page policy's
// connect-src opened to the relay's web-socket origin. Fails with the error page's description for a 101
// the window did not ask for, and for a field that the rewriting would make longer than a head can hold.
std::expected<RewrittenAnswer, std::string_view> rewrite_response(const http::response_header<>& answer,
                                                                  bool browser_upgrade,
                                                                  std::string_view local_authority);

}  // namespace vyr::relay
