#pragma once
// How Vyr words a failed system call everywhere: the system's own message, then its number.

#include <cstring>
#include <string>

namespace vyr::runtime {

// "message (os error N)"
inline std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vyr::runtime
