#pragma once
// What the cookie rewriters are to give, worked out by hand from the rules rather than by the relay's code:
// the value split at every ';' (n semicolons, n + 1 pieces), each piece trimmed of Unicode white space, the
// session cookie's name swapped, the pieces kept joined with "; ". The window's side keeps every piece; the
// bastion's side drops each Secure attribute and gives nothing when the result holds a control byte.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::fuzz {

inline constexpr std::string_view kWindowSession = "vyr_session=";
inline constexpr std::string_view kBastionSession = "__Host-vyr_session=";

inline std::vector<std::string_view> split_on_semicolons(std::string_view value) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = value.find(';', start);
        out.push_back(value.substr(start, end == value.npos ? value.npos : end - start));
        if (end == value.npos) return out;
        start = end + 1;
    }
}

// The characters with the Unicode White_Space property, in UTF-8.
inline constexpr std::string_view kUnicodeSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The size of the character of the table that `piece` starts (or ends) with, or zero; most bytes begin (or end)
// none of them.
inline std::size_t space_in_front(std::string_view piece) {
    if (piece.empty() || std::string_view("\t\n\v\f\r \xC2\xE1\xE2\xE3").find(piece.front()) == piece.npos) return 0;
    for (const auto space : kUnicodeSpaces)
        if (piece.starts_with(space)) return space.size();
    return 0;
}
inline std::size_t space_behind(std::string_view piece) {
    if (piece.empty() || (std::string_view("\t\n\v\f\r ").find(piece.back()) == piece.npos &&
                          static_cast<unsigned char>(piece.back()) < 0x80))
        return 0;
    for (const auto space : kUnicodeSpaces)
        if (piece.ends_with(space)) return space.size();
    return 0;
}

inline std::string_view trim_unicode_spaces(std::string_view piece) {
    while (const std::size_t size = space_in_front(piece)) piece.remove_prefix(size);
    while (const std::size_t size = space_behind(piece)) piece.remove_suffix(size);
    return piece;
}

inline bool is_secure_attribute(std::string_view piece) {
    constexpr std::string_view kSecure = "secure";
    if (piece.size() != kSecure.size()) return false;
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (!(piece[i] == kSecure[i] || piece[i] == kSecure[i] - 32)) return false;
    return true;
}

inline std::string renamed(std::string_view piece, std::string_view from, std::string_view to) {
    return piece.starts_with(from) ? std::string(to) + std::string(piece.substr(from.size())) : std::string(piece);
}

inline std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += (&piece == pieces.data() ? "" : "; ") + piece;
    return out;
}

inline std::string expected_request_cookie(std::string_view value) {
    std::vector<std::string> out;
    for (const auto piece : split_on_semicolons(value))
        out.push_back(renamed(trim_unicode_spaces(piece), kWindowSession, kBastionSession));
    return joined(out);
}

inline std::optional<std::string> expected_set_cookie(std::string_view value) {
    std::vector<std::string> out;
    for (const auto piece : split_on_semicolons(value)) {
        const auto trimmed = trim_unicode_spaces(piece);
        if (!is_secure_attribute(trimmed)) out.push_back(renamed(trimmed, kBastionSession, kWindowSession));
    }
    std::string result = joined(out);
    for (const char c : result)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    return result;
}

}  // namespace vyr::fuzz
