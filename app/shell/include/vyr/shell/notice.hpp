#pragma once
// The short message shown at the bottom of the page when a download ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::shell {

std::string download_message(bool success, const std::optional<std::filesystem::path>& path);

// A function expression called at once: adds the message as text in a fixed box at the bottom centre of the
// page, and removes it 5000 ms later. It declares nothing in the page's global scope.
std::string download_notice_script(std::string_view message);

}  // namespace vyr::shell
