#pragma once
// Page security policy and command key: small pure pieces of the shell, kept apart so they can be tested alone.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::webview {

// The policy a shell page is served with: `policy` with "'self'" and `hashes` added to its script-src directive,
// which is appended when the policy has none.
std::string complete_policy(std::string_view policy, const std::vector<std::string>& hashes);

// Z85 text of bytes whose count is a multiple of 4 (5 characters per 4 bytes).
std::string z85_encode(std::span<const std::uint8_t> bytes);

// The per-launch command key: 16 bytes from the system's random source as 20 characters of Z85.
std::expected<std::string, std::string> new_command_key();

// Compares without stopping at the first difference, so timing tells nothing about a wrong key.
bool same_key(std::string_view a, std::string_view b);

}  // namespace vyr::webview
