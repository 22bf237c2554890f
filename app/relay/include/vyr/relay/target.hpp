#pragma once
// The bastion's address as the user typed it, and the two forms of a certificate fingerprint.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyr::relay {

struct BastionTarget {
    std::string host;  // as the URL parser serialises it; an IPv6 address without brackets
    std::uint16_t port = 0;

    friend bool operator==(const BastionTarget&, const BastionTarget&) = default;
};

// Reads a typed address ("bastion.example", "10.0.0.5:9443", "https://[::1]") into a target.
// Fails with one of three French texts: "adresse vide", the HTTPS reminder, "adresse invalide".
std::expected<BastionTarget, std::string> parse_target(std::string_view address);

// Host (bracketed when it holds ':') and ":port" unless the port is 443: the Host header towards the bastion.
std::string target_authority(const BastionTarget& target);

// "https://" + authority: the normalised address the page shows and server.json keeps.
std::string target_origin(const BastionTarget& target);

// Keeps the hexadecimal digits of a text, upper-cased: the one comparison form of fingerprints.
std::string normalize_fingerprint(std::string_view text);

// SHA-256 digest in display form: 32 upper-case hex pairs joined by ':' (95 characters).
std::string display_fingerprint(const unsigned char (&digest)[32]);

}  // namespace vyr::relay
