#pragma once
// What vyr-test-bastion serves: a small bastion site with a session cookie, a page that reads it back through
// its own requests, and a WebSocket echo.

#include "vyr/test/http_bastion.hpp"

namespace vyr::test::site {

// The bastion's session cookie, as a real bastion names it: the __Host- prefix demands Secure and Path=/.
inline constexpr std::string_view kSessionCookie = "__Host-vyr_session";

// The page's policy: everything from the page's own origin, nothing else. Through the relay, the page's
// WebSocket reaches ws://127.0.0.1:<port>, which the relay adds to connect-src.
inline constexpr std::string_view kPolicy = "default-src 'self'; connect-src 'self'";

// Answers every request of the site; safe to call from several threads.
Reply respond(const RecordedRequest& request);

}  // namespace vyr::test::site
