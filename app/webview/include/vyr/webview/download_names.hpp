#pragma once
// The names downloads are saved under.

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::webview {

// The longest file name the system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// While a download runs, the engine writes it under its final name with this added.
inline constexpr std::string_view kPartialDownloadSuffix = ".wkdownload";
// An extension longer than this is no real one: it is shortened with the rest of the name.
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

// The name of the `n`th candidate for a download that the page calls `suggested` (its last path component):
// "name.ext" for 0, then "name (n).ext". A name too long for the engine's partial file is shortened before the
// number, keeping its extension and cutting only between whole UTF-8 characters.
std::string download_file_name(std::string_view suggested, int n);

}  // namespace vyr::webview
