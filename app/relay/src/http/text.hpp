#pragma once
// Small text helpers shared inside the relay.

#include <string_view>

namespace vyr::relay::detail {

// Strips characters with the Unicode White_Space property from both ends of a UTF-8 text. Bytes that are
// not valid UTF-8 stop the walk, so they are kept.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vyr::relay::detail
