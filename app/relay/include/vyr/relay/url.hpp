#pragma once
// Our own WHATWG URL parsing, limited to what Vyr needs: the authority of an absolute URL of a special
// scheme (http, https, ws, wss, ftp), and the query setter on a serialised URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::relay {

struct UrlAuthority {
    std::string scheme;                 // lower case
    std::string username;               // percent-encoded as serialised
    std::string password;
    std::string host;                   // serialised: lower-case ASCII domain, dotted IPv4, or [compressed IPv6]
    std::optional<std::uint16_t> port;  // none when absent, empty, or the scheme's default
    bool default_port_named = false;    // the scheme's default port was written out (e.g. ":0443")
};

// Parses an absolute URL (no base) whose scheme is special and not "file". Returns none when the standard's
// parser fails, and also when the scheme is missing, not special, or "file".
std::optional<UrlAuthority> parse_url_authority(std::string_view input);

// Parses an absolute URL of any scheme and gives its serialisation; none when the parser fails.
std::optional<std::string> parse_url_href(std::string_view input);

// The WHATWG "search" setter applied to a serialised URL: replaces the query (keeping the fragment);
// an empty value removes it. Returns the new serialisation.
std::string set_url_query(std::string_view href, std::string_view query);

}  // namespace vyr::relay
