// Both cookie rewriters, fed any bytes.
// - The window's side never drops a piece: as many ';'-separated pieces come out as went in, each trimmed and
//   found in its own input piece, none still named with the window's session name.
// - The bastion's side drops nothing but the Secure attribute, and a value it gives never holds a control byte
//   (tab aside); a value of visible text always gives one.
// - Both are stable: rewriting their own result changes nothing.
#include <string>
#include <vector>

#include "check.hpp"
#include "vyr/relay/cookies.hpp"
#include "vyr/relay/forwarding.hpp"

namespace {

using vyr::relay::rewrite_request_cookie;
using vyr::relay::rewrite_set_cookie;

constexpr std::string_view kWindowSession = "vyr_session=";
constexpr std::string_view kBastionSession = "__Host-vyr_session=";

std::vector<std::string_view> pieces(std::string_view value) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = value.find(';', start);
        out.push_back(value.substr(start, end == value.npos ? value.npos : end - start));
        if (end == value.npos) return out;
        start = end + 1;
    }
}

// The output's pieces, without the space the join puts in front of every piece after the first.
std::vector<std::string_view> joined_pieces(std::string_view value) {
    std::vector<std::string_view> out = pieces(value);
    for (std::size_t i = 1; i < out.size(); ++i) {
        VYR_CHECK(out[i].starts_with(' '));
        out[i].remove_prefix(1);
    }
    return out;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_trimmed(std::string_view piece) {
    return piece.empty() || (!is_ascii_space(piece.front()) && !is_ascii_space(piece.back()));
}

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Within ASCII, white space is exactly tab to carriage return and space.
bool is_secure_piece(std::string_view piece) {
    while (!piece.empty() && is_ascii_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_ascii_space(piece.back())) piece.remove_suffix(1);
    if (piece.size() != 6) return false;
    for (std::size_t i = 0; i < 6; ++i)
        if ((piece[i] | 0x20) != "secure"[i]) return false;
    return true;
}

// `out` is `in` trimmed, perhaps with its leading session name `from` replaced by `to`.
bool comes_from(std::string_view out, std::string_view in, std::string_view from, std::string_view to) {
    if (out.starts_with(to)) {
        const std::string renamed = std::string(from) + std::string(out.substr(to.size()));
        if (in.find(renamed) != in.npos) return true;
    }
    return in.find(out) != in.npos;
}

void check_request_side(std::string_view value) {
    const std::string rewritten = rewrite_request_cookie(value);
    const auto in = pieces(value);
    const auto out = joined_pieces(rewritten);
    VYR_CHECK(out.size() == in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        VYR_CHECK(is_trimmed(out[i]));
        VYR_CHECK(!out[i].starts_with(kWindowSession));
        VYR_CHECK(comes_from(out[i], in[i], kWindowSession, kBastionSession));
    }
    VYR_CHECK(rewrite_request_cookie(rewritten) == rewritten);
}

void check_response_side(std::string_view value) {
    const auto rewritten = rewrite_set_cookie(value);
    if (vyr::relay::is_visible_text(value)) VYR_CHECK(rewritten.has_value());
    if (!rewritten) return;
    VYR_CHECK(!vyr::fuzz::has_control_byte(*rewritten));
    VYR_CHECK(rewrite_set_cookie(*rewritten) == rewritten);

    const auto out = joined_pieces(*rewritten);
    for (const auto piece : out) {
        VYR_CHECK(is_trimmed(piece));
        VYR_CHECK(!piece.starts_with(kBastionSession));
    }
    if (!is_ascii(value)) return;  // beyond ASCII, which pieces are Secure depends on Unicode white space
    std::vector<std::string_view> kept;
    for (const auto piece : pieces(value))
        if (!is_secure_piece(piece)) kept.push_back(piece);
    if (kept.empty()) {
        VYR_CHECK(rewritten->empty());
        return;
    }
    VYR_CHECK(out.size() == kept.size());
    for (std::size_t i = 0; i < out.size(); ++i) VYR_CHECK(comes_from(out[i], kept[i], kBastionSession, kWindowSession));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value = vyr::fuzz::as_text(data, size);
    check_request_side(value);
    check_response_side(value);
    return 0;
}
