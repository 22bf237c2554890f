#pragma once
// Joins texts and numbers into one string (the standard library here has no std::format yet).

#include <sstream>
#include <string>

namespace vyr::webview::detail {

template <class... Parts>
std::string concat(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return std::move(out).str();
}

}  // namespace vyr::webview::detail
