// WHATWG URL parsing for absolute URLs (there is never a base URL in Vyr), the host parser with its IPv4, IPv6
// and IDNA steps, the URL serialiser and the query setter built on them.
//
// Input is UTF-8 bytes. Every byte of a multi-byte sequence is at or above 0x80, and every percent-encode set holds
// all of those, so the state machine walks bytes where the standard walks code points; ill-formed UTF-8 is first
// turned into U+FFFD, as a webview would have done before handing us the string.
#include "vyr/relay/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vyr::relay {
namespace {

// Returned by the at() lookups outside the input; being negative it equals no byte and fails every
// ASCII class test, so each state sees the end of input as a case of its own.
constexpr int kEof = -1;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alphanumeric(int c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only A to Z change; every other value, including bytes from 0x80 up, passes through unchanged.
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }
// Callers check for a hex digit first: 'B' lowers to 'b' and gives 11, '7' gives 7.
int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }
bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// ---------------------------------------------------------------------------------------------------------------
// UTF-8 decoding with replacement, and percent-encoding.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Replaces each ill-formed part of `bytes` with U+FFFD the way the Encoding Standard's UTF-8 decoder does (one
// replacement per maximal invalid subsequence); well-formed sequences are copied as they are. No BOM is removed.
std::string to_scalar_values(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // lower and upper bound only the first continuation byte and are reset after it, so just
        // the leads E0, ED, F0 and F4 narrow the range, which rules out overlong forms, surrogates
        // and values past U+10FFFF.
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Example: E2 82 41 needs two continuation bytes but 41 breaks after one, so one U+FFFD is
        // written and 41 is then copied as ASCII.
        std::size_t seen = 0;
        std::size_t j = i + 1;
        while (seen < needed && j < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[j]);
            if (b < lower || b > upper) break;
            lower = 0x80;
            upper = 0xBF;
            ++seen;
            ++j;
        }
        if (seen == needed) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += kReplacement;  // the byte that broke the sequence is looked at again as a lead
        }
        i = j;
    }
    return out;
}

// path holds every byte of query plus ?^`{}, and userinfo every byte of path plus more; fragment
// and special_query stand apart from that chain.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
    // Bytes below 0x20, DEL and every byte of a multi-byte UTF-8 sequence are in all six sets.
    if (c < 0x20 || c > 0x7E) return true;
    const auto any_of = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return any_of(" \"<>`");
        case EncodeSet::query: return any_of(" \"#<>");
        case EncodeSet::special_query: return any_of(" \"#<>'");
        case EncodeSet::path: return any_of(" \"#<>?^`{}");
        case EncodeSet::userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Encodes with upper-case hex, so byte 0xC3 becomes %C3; bytes outside the set are copied.
void append_percent_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_encode_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

std::string percent_encode(std::string_view in, EncodeSet set) {
    std::string out;
    for (const char c : in) append_percent_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// A '%' not followed by two hex digits stays literal: "%41" gives 'A', while "%4g" and a final
// "%4" are kept as they are. The result may be ill-formed UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) && is_ascii_hex_digit(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Schemes.

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Non-special schemes and file give nullopt, which no parsed port equals, so the port state never
// drops a port written for them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Hosts.

bool is_forbidden_host_code_point(unsigned char c) {
    // '%' and '.' are not forbidden here; opaque hosts keep them, and the domain set below adds
    // '%'.
    return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Always returns at least one part and keeps empty ones: "a..b." gives a, empty, b, empty. Callers
// rely on back() existing.
std::vector<std::string_view> split_on_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = in.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(in.substr(start));
            return parts;
        }
        parts.push_back(in.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 part: decimal, octal after a leading "0", hexadecimal after "0x". Values saturate well above 2^32 so a
// long run of digits still counts as too large rather than wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    // Empty input, such as the text between two dots, is not a number; a bare "0x" strips to empty
    // and reads as zero.
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    // 2^40 is above every limit parse_ipv4 checks, the largest being 2^32, and keeps value * radix
    // + digit far inside 64 bits, since 2^40 * 16 + 15 cannot overflow.
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char c : in) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = std::min(value * radix + digit, kSaturated);
    }
    return value;
}

// Decides whether the host must go to the IPv4 parser. One trailing dot is ignored, so "1.2.3.4."
// looks at "4". A last part of digits counts even when too large; otherwise it counts only if it
// parses, so "example.0x1" goes to parse_ipv4 and then fails there on "example".
bool ends_in_a_number(std::string_view in) {
    auto parts = split_on_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
    auto parts = split_on_dots(in);
    // One trailing dot is dropped as in ends_in_a_number; a second leaves an empty part, which
    // fails to parse.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part except the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills all the bytes the others left: 32 bits alone, 8 bits after three others.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view in) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    // Index of the first piece after "::", kept so those pieces can be moved to the end.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // Giving "::" a piece index of its own makes it stand for at least one zero piece: seven
        // pieces and "::" still fill eight.
        compress = ++piece_index;
    }
    while (at(p) != kEof) {
        if (piece_index == 8) return std::nullopt;
        // Each piece consumes its own trailing ':', so a ':' seen here is the second of a "::".
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read; a fifth then matches neither '.', ':' nor the end, and
        // fails below.
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address takes the last two pieces.
            if (length == 0) return std::nullopt;
            // Steps back to reread the digits just read as hex as the first decimal number.
            p -= length;
            // The IPv4 part fills two pieces, so it must start at piece 6 or earlier.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Each pair of numbers fills one piece, high byte first: 192.168 gives 0xC0A8.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The IPv4 part must close the address; four numbers have already advanced piece_index
            // by two.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' at the end, as in "1:2:", fails.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Move the pieces after "::" to the end.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6Address& address) {
    std::optional<std::size_t> compress;
    // Starting at 1 means a lone zero piece is never compressed, and the strict > keeps the first
    // of equal runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            compress = i;
            best_length = j - i;
        }
        // Jumps past a run of zeros, or one step past a non-zero piece.
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // At index 0 both colons are written here; elsewhere the ':' after the previous piece
            // supplies the first. A run reaching the end then leaves the loop, as in "1::".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xF;
            // Leading zero nibbles are skipped, but the last nibble is always written: 0x0db8
            // gives "db8", 0 gives "0".
            if (nibble != 0 || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

struct UidnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened once, on first use, by a static whose initialisation is thread-safe, and closed at exit;
// if opening fails it stays null and every domain then fails.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? idna : nullptr);
    }();
    return instance.get();
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off: ICU checks both anyway, so their error bits are
// dropped here, as browsers do.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    // First guess at the output size; an overflow reports the length needed, and the buffer is
    // resized and the call retried once. A second overflow ends as failure.
    std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // Any ICU failure, or an error bit other than the ignored ones, such as a bidi or ContextJ
        // error, rejects the domain.
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        if (out.empty()) return std::nullopt;
        const auto forbidden = [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); };
        // The ASCII result is checked against the forbidden domain set, which catches bytes such
        // as '%' or '/' that percent-decoding may have brought in.
        if (std::ranges::any_of(out, forbidden)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Used for non-special schemes: no decoding, IDNA or IPv4 step. Forbidden bytes fail; controls and
// non-ASCII are percent-encoded, and the rest, '%' included, is kept.
std::optional<std::string> parse_opaque_host(std::string_view in) {
    if (std::ranges::any_of(in, [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    return percent_encode(in, EncodeSet::c0_control);
}

// Returns the host as serialised.
std::optional<std::string> parse_host(std::string_view in, bool is_opaque) {
    if (in.starts_with('[')) {
        // Brackets must enclose the whole host; "[::1" fails, and so does any text after ']'.
        if (!in.ends_with(']')) return std::nullopt;
        const auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (is_opaque) return parse_opaque_host(in);
    const auto ascii = domain_to_ascii(to_scalar_values(percent_decode(in)));
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii;
}

// ---------------------------------------------------------------------------------------------------------------
// URL records.

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised
    std::optional<std::uint16_t> port;
    bool default_port_named = false;  // the input wrote the scheme's default port, which `port` omits
    // When set, the serialiser writes opaque_path and ignores path.
    bool has_opaque_path = false;
    std::string opaque_path;
    // Segments are stored percent-encoded; the serialiser writes each one behind a '/'.
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const { return is_special_scheme(scheme); }
};

// Accepts "C|" as well as "C:"; the path state rewrites a first segment to the ':' form.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    path_or_authority,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The basic URL parser with no base URL and no state override. A relative reference has no base to resolve
// against, so it fails like any other unparsable input.
std::optional<Url> parse_url(std::string_view raw) {
    // Order matters: ill-formed UTF-8 becomes U+FFFD, then C0 controls and spaces go from both
    // ends, then tabs and newlines are removed everywhere, even inside the URL.
    std::string input = to_scalar_values(raw);
    const auto first = std::ranges::find_if_not(input, [](char c) { return is_c0_control_or_space(c); });
    input.erase(input.begin(), first);
    while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.back()))) input.pop_back();
    std::erase_if(input, is_tab_or_newline);

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;  // may step back before the start, hence signed
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    // Moves on to `next` on a slash; anything else is the first code point of the path.
    const auto next_unless_path = [&](State next) {
        if (at(p) == '/' || at(p) == '\\') {
            state = next;
        } else {
            state = State::path;
            --p;
        }
    };

    // Each pass handles the byte at p; a state that steps p back makes the next pass reread that
    // byte in its new state. The end is handled as kEof, and again by every state that steps back
    // on it, before the loop stops.
    for (;; ++p) {
        const int c = at(p);
        // Read on each pass, since the scheme is only known after its ':'.
        const bool special = url.is_special();
        // Where the authority, and a path segment, end.
        const bool slash = c == '/' || (special && c == '\\');
        const bool authority_end = c == kEof || slash || c == '?' || c == '#';
        switch (state) {
            case State::scheme_start:
                if (!is_ascii_alpha(c)) return std::nullopt;
                // Scheme letters are lowered as they are read: "HTTP:" gives http.
                buffer += ascii_lower(c);
                state = State::scheme;
                break;

            case State::scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    url.scheme = std::exchange(buffer, {});
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        // No slash after the scheme, as in "mailto:a@b", makes the rest an opaque
                        // path.
                        url.has_opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                // Two slashes are skipped together; otherwise the byte is reread, and
                // special_authority_ignore_slashes swallows any run of '/' and '\', so
                // "http:example.com" and "http:\\h" still reach the authority.
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Every "@" but the last belongs to the credentials; the first ":" splits them.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (const char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_percent_encoded(password_token_seen ? url.password : url.username,
                                               static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (authority_end) {
                    // A '@' with nothing after it fails. Otherwise p steps back to the byte after
                    // the last '@', or to the start of the authority, so the host state rereads
                    // it.
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                // Inside brackets a ':' belongs to the IPv6 address, not the port.
                if ((c == ':' && !inside_brackets) || authority_end) {
                    // A port needs a host before it; special URLs need one in any case.
                    const bool port_follows = c == ':';
                    if (buffer.empty() && (port_follows || special)) return std::nullopt;
                    url.host = parse_host(buffer, !special);
                    if (!url.host) return std::nullopt;
                    buffer.clear();
                    if (port_follows) {
                        state = State::port;
                    } else {
                        state = State::path_start;
                        // The terminator is reread by path_start.
                        --p;
                    }
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (authority_end) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        url.port = static_cast<std::uint16_t>(port);
                        if (url.port == default_port(url.scheme)) {
                            url.port.reset();
                            url.default_port_named = true;
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    // Any other byte, as in "h:8a", fails.
                    return std::nullopt;
                }
                break;

            // With no base, "file:", "file:/" and "file://" only differ in whether a host may follow.
            case State::file:
                // A file URL always gets a host, empty unless file_host sets one.
                url.host = "";
                next_unless_path(State::file_slash);
                break;

            case State::file_slash:
                next_unless_path(State::file_host);
                break;

            case State::file_host:
                if (authority_end) {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // "file://C:/" names a drive, not a host: the path state takes the buffer as it is.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::path_start;
                    } else {
                        url.host = parse_host(buffer, false);
                        if (!url.host) return std::nullopt;
                        // localhost is stored as the empty host.
                        if (url.host == "localhost") url.host = "";
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (!slash) --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (authority_end) {
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    // Bytes outside the path set, including '%', are kept, so existing escapes
                    // stay as written.
                    append_percent_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so that it survives their removal.
                    url.opaque_path += at(p + 1) == '?' || at(p + 1) == '#' ? "%20" : " ";
                } else if (c != kEof) {
                    // Only controls and non-ASCII are encoded; all other bytes stay as written.
                    append_percent_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == kEof) {
                    *url.query += percent_encode(buffer, special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                if (c != kEof) {
                    // Fragment bytes are encoded one at a time as they arrive.
                    append_percent_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
                }
                break;
        }
        if (p >= size) break;
    }
    return url;
}

std::string serialize_url(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        // Credentials appear only when one is non-empty, and ':' only with a password; a written
        // default port was already dropped, so it never appears.
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    if (url.has_opaque_path) {
        out += url.opaque_path;
    } else {
        // Without a host, a path starting with an empty segment would read back as an authority.
        if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
        for (const auto& segment : url.path) out += "/" + segment;
    }
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace

// Accepts only http, https, ws, wss and ftp. Each of these gets a host or fails in the host state,
// so host is always set here.
std::optional<UrlAuthority> parse_url_authority(std::string_view input) {
    auto url = parse_url(input);
    if (!url || !url->is_special() || url->scheme == "file") return std::nullopt;
    return UrlAuthority{
        .scheme = std::move(url->scheme),
        .username = std::move(url->username),
        .password = std::move(url->password),
        .host = std::move(*url->host),
        .port = url->port,
        .default_port_named = url->default_port_named,
    };
}

// Returns the href as this parser normalises it, or nullopt for input it cannot parse, relative
// references included.
std::optional<std::string> parse_url_href(std::string_view input) {
    auto url = parse_url(input);
    if (!url) return std::nullopt;
    return serialize_url(*url);
}

std::string set_url_query(std::string_view href, std::string_view query) {
    auto url = parse_url(href);
    if (!url) return std::string(href);  // nothing to set a query on
    // An empty query removes the '?' altogether; with no fragment after it, trailing spaces of an
    // opaque path would end the href, so they are dropped.
    if (query.empty()) {
        url->query.reset();
        if (url->has_opaque_path && !url->fragment) {
            while (url->opaque_path.ends_with(' ')) url->opaque_path.pop_back();
        }
    } else {
        // One leading '?' is dropped, so "?" alone sets an empty query and keeps a bare '?',
        // unlike "" which removes it. The value gets the parser's UTF-8 repair and tab and newline
        // removal, but no stripping at the ends.
        if (query.starts_with('?')) query.remove_prefix(1);
        std::string value = to_scalar_values(query);
        std::erase_if(value, is_tab_or_newline);
        url->query = percent_encode(value, url->is_special() ? EncodeSet::special_query : EncodeSet::query);
    }
    return serialize_url(*url);
}

}  // namespace vyr::relay
