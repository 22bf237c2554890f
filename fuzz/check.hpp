#pragma once
// What every harness shares: a property check that stops the run with the failed condition, so that libFuzzer
// keeps the input that broke it, and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vyr::fuzz {

[[noreturn]] inline void property_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// What no header value may hold: a control byte other than tab, or DEL.
inline bool has_control_byte(std::string_view text) {
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

// What the relay treats as text in a header value: bytes 0x20 to 0x7E, and tab.
inline bool is_visible_text(std::string_view text) {
    for (const char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace vyr::fuzz

#define VYR_CHECK(condition) \
    ((condition) ? void() : ::vyr::fuzz::property_failed(#condition, __FILE__, __LINE__))
