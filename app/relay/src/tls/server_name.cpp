// Which host names go out as the TLS server name.

#include <boost/asio/ip/address.hpp>

#include "vyr/relay/connect.hpp"

namespace vyr::relay {

bool tls_server_name(std::string_view host, bool& is_dns) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        is_dns = false;
        return true;
    }
    // A DNS name as TLS accepts it: at most 253 characters; dot-separated labels of 1 to 63 letters, digits,
    // hyphens and underscores, none starting or ending with a hyphen; the last label not all digits; one
    // final dot allowed.
    is_dns = true;
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || host.size() > 253) return false;
    bool last_all_digits = false;
    while (true) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-' && c != '_') return false;
            last_all_digits = last_all_digits && digit;
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return !last_all_digits;
}

}  // namespace vyr::relay
