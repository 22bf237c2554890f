// Placeholder until the WHATWG host parser lands.
#include "vyr/relay/url.hpp"

namespace vyr::relay {
std::optional<UrlAuthority> parse_url_authority(std::string_view) { return std::nullopt; }
std::string set_url_query(std::string_view href, std::string_view) { return std::string(href); }
}  // namespace vyr::relay
