/*
 * Turns a typed bastion address into a host and port, writes a target back as authority or origin
 * text, and formats SHA-256 fingerprints. parse_target trims the text, refuses empty or plain-HTTP
 * input, parses it as an https URL, strips brackets from the host and picks the port. The pinned
 * fingerprint and the one seen in a handshake meet through normalize_fingerprint, which reduces
 * both to bare uppercase hex.
 */
#include "vyr/relay/target.hpp"

#include "http/text.hpp"
#include "vyr/relay/url.hpp"

namespace vyr::relay {
namespace {

constexpr std::string_view kEmpty = "adresse vide";
constexpr std::string_view kPlainHttp = "Vyr doit être joint en HTTPS (https://…)";
constexpr std::string_view kInvalid = "adresse invalide";

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kDefaultBastionPort = 8443;

}  // namespace

std::expected<BastionTarget, std::string> parse_target(std::string_view address) {
    const std::string_view trimmed = detail::trim_unicode_space(address);
    if (trimmed.empty()) return std::unexpected(std::string(kEmpty));
    if (trimmed.starts_with("http://")) return std::unexpected(std::string(kPlainHttp));

    const std::string url = trimmed.starts_with("https://") ? std::string(trimmed) : "https://" + std::string(trimmed);
    auto parsed = parse_url_authority(url);
    if (!parsed || parsed->host.empty()) return std::unexpected(std::string(kInvalid));

    std::string_view host = parsed->host;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);

    // The parser hides an explicit 443 as the scheme's default. A port written as 443 (leading zeros too)
    // asks for it, and so does a ":443" typed anywhere else in the text.
    const bool asks_for_443 = parsed->default_port_named || trimmed.find(":443") != std::string_view::npos;
    // For example, "host" gives 8443, "host:443" gives 443 (the parser reports no port, but the
    // 443 was named), and "host:9000" gives 9000.
    const std::uint16_t port = parsed->port ? *parsed->port : asks_for_443 ? kHttpsPort : kDefaultBastionPort;
    return BastionTarget{std::string(host), port};
}

std::string target_authority(const BastionTarget& target) {
    std::string authority =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    // 443 is left out as https's default; host "::1" with port 8443 gives "[::1]:8443".
    if (target.port != kHttpsPort) authority += ":" + std::to_string(target.port);
    return authority;
}

std::string target_origin(const BastionTarget& target) { return "https://" + target_authority(target); }

std::string normalize_fingerprint(std::string_view text) {
    std::string out;
    out.reserve(64);
    // Colons, spaces and any other characters are dropped, so "ab:Cd" becomes "ABCD", the same
    // form display_fingerprint's text normalizes to.
    for (char c : text) {
        if (c >= '0' && c <= '9') out += c;
        else if (c >= 'A' && c <= 'F') out += c;
        else if (c >= 'a' && c <= 'f') out += static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string display_fingerprint(const unsigned char (&digest)[32]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // 32 bytes give 64 hex digits plus 31 colons, 95 characters.
    out.reserve(95);
    for (std::size_t i = 0; i < 32; ++i) {
        if (i) out += ':';
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace vyr::relay
