#pragma once
// The bastion's session cookie is "__Host-vyr_session" on the HTTPS side and "vyr_session" on the window's
// plain-HTTP loopback side; cookies the bastion sets lose their Secure attribute on the way to the window.

#include <optional>
#include <string>
#include <string_view>

namespace vyr::relay {

// One value of the window's Cookie header, as sent on to the bastion.
std::string rewrite_request_cookie(std::string_view value);

// One value of the bastion's Set-Cookie header, as handed to the window; none when the result is not
// acceptable as a header value.
std::optional<std::string> rewrite_set_cookie(std::string_view value);

}  // namespace vyr::relay
