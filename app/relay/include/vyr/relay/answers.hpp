#pragma once
// The answers the relay gives itself: short plain texts and the French error page.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "vyr/relay/error.hpp"

namespace vyr::relay {

using LocalResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kSettingsPath = "/__vyr_app/settings";

// Status with a text/plain UTF-8 body; no other header.
LocalResponse text_response(unsigned status, std::string_view text);

// The 502 page for a failure to reach the bastion.
LocalResponse error_page(const RelayError& error);

// & < > " replaced by their entities, in that order; nothing else touched.
std::string html_escape(std::string_view text);

}  // namespace vyr::relay
