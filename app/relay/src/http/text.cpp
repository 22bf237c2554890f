/*
 * Trims Unicode White_Space from both ends of a UTF-8 view, walking in with ICU's U8_NEXT and back
 * with U8_PREV; the result is a subview that borrows the caller's buffer.
 */
#include "http/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vyr::relay::detail {
namespace {

// The ICU macros yield a negative value for ill-formed bytes, which fails this test.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    for (std::int32_t next = 0; begin < length; begin = next) {
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white_space(c)) break;
    }
    std::int32_t end = length;
    for (std::int32_t prev = end; end > begin; end = prev) {
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!is_white_space(c)) break;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace vyr::relay::detail
