#include "vyr/relay/cookies.hpp"

#include "http/text.hpp"

#include <cstdint>

namespace vyr::relay {
namespace {

// The "=" is part of each name so that a longer cookie name that merely starts with the session name is left alone.
constexpr std::string_view kWindowSession = "vyr_session=";
constexpr std::string_view kBastionSession = "__Host-vyr_session=";
constexpr std::string_view kSecure = "secure";
constexpr std::string_view kJoin = "; ";

// ASCII letters only: the six-letter attribute name, in any case; bytes beyond ASCII never fold.
bool is_secure_attribute(std::string_view piece) {
    if (piece.size() != kSecure.size()) return false;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kSecure[i]) return false;
    }
    return true;
}

// Writes the piece with a leading `from` (the cookie name and its "=") replaced by `to`; the value behind the
// "=" is copied as it is.
void append_renamed(std::string& out, std::string_view piece, std::string_view from, std::string_view to) {
    if (piece.starts_with(from)) {
        out += to;
        piece.remove_prefix(from.size());
    }
    out += piece;
}

// Splits a header value at every ';' (empty pieces included: n semicolons always give n + 1 pieces), trims each
// piece and hands it to `emit`, which appends it to the output or returns false to drop it. Kept pieces are
// joined with "; ".
template <typename Emit>
std::string rewrite_pieces(std::string_view value, Emit emit) {
    std::string out;
    out.reserve(value.size() + 16);
    bool any_kept = false;
    for (std::size_t start = 0;;) {
        const std::size_t semicolon = value.find(';', start);
        const std::string_view piece =
            detail::trim_unicode_space(value.substr(start, semicolon == std::string_view::npos ? value.npos : semicolon - start));
        const std::size_t mark = out.size();
        if (any_kept) out += kJoin;
        if (emit(out, piece)) any_kept = true;
        else out.resize(mark);
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return out;
}

// What a header value may hold: no control byte other than horizontal tab, and no DEL; bytes of 128 and above pass.
bool is_header_value(std::string_view text) {
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    return true;
}

}  // namespace

std::string rewrite_request_cookie(std::string_view value) {
    return rewrite_pieces(value, [](std::string& out, std::string_view piece) {
        append_renamed(out, piece, kWindowSession, kBastionSession);
        return true;
    });
}

std::optional<std::string> rewrite_set_cookie(std::string_view value) {
    // The window reaches the relay over plain HTTP, where a Secure cookie would never be sent back.
    std::string rewritten = rewrite_pieces(value, [](std::string& out, std::string_view piece) {
        if (is_secure_attribute(piece)) return false;
        append_renamed(out, piece, kBastionSession, kWindowSession);
        return true;
    });
    if (!is_header_value(rewritten)) return std::nullopt;
    return rewritten;
}

}  // namespace vyr::relay
