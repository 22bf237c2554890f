/*
 * Builds the Content-Security-Policy for HTML assets and makes and checks the command key.
 * complete_policy splits the configured policy on semicolons, trims each directive and adds 'self'
 * and the asset hashes to the first script-src, appending one if none exists. new_command_key
 * Z85-encodes 16 random bytes, and same_key compares a presented key with it.
 */
#include "vyr/webview/policy.hpp"

#include "text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include "vyr/runtime/os_error.hpp"

namespace vyr::webview {
namespace {

// Returns an empty view when the text is all blanks, which lets complete_policy drop empty
// directives.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The name ends at the first space or tab and is compared case-insensitively, so "Script-Src
// 'none'" matches while "script-src-elem" does not.
bool is_script_src(std::string_view directive) {
    std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    constexpr std::string_view wanted = "script-src";
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
    }
    return true;
}

}  // namespace

// Example: "default-src 'none';; script-src 'none'" with hash h gives "default-src 'none';
// script-src 'none' 'self' h". An empty policy gives "script-src 'self' h".
std::string complete_policy(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string sources = "'self'";
    for (const std::string& hash : hashes) sources += " " + hash;

    std::string out;
    bool completed = false;
    while (!policy.empty()) {
        std::size_t end = policy.find(';');
        std::string_view directive = trim(policy.substr(0, end));
        policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
        if (directive.empty()) continue;
        if (!out.empty()) out += "; ";
        out += directive;
        if (!completed && is_script_src(directive)) {
            out += " " + sources;
            completed = true;
        }
    }
    if (!completed) out += (out.empty() ? "script-src " : "; script-src ") + sources;
    return out;
}

// Only whole four-byte groups are encoded, each as five characters with the most significant digit
// first, so 16 bytes give 20 characters.
std::string z85_encode(std::span<const std::uint8_t> bytes) {
    // Z85 (ZeroMQ RFC 32) is a few lines; no library on the system offers it on its own.
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t value = std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
                              std::uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::expected<std::string, std::string> new_command_key() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may fill fewer bytes than asked or be interrupted, so the loop runs until all
        // 16 are set. Any other error becomes the returned message.
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            int error = errno;
            if (error == EINTR) continue;
            return std::unexpected(runtime::os_error_text(error));
        }
        filled += static_cast<std::size_t>(got);
    }
    return z85_encode(bytes);
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Every byte is visited whatever differs, with no early exit. Only a length mismatch returns
    // early.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace vyr::webview
