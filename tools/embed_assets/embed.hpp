#pragma once
// Build-time half of the embedded local page: compresses the page's files and writes the C++ source that carries
// them, with the script hashes that the page's security policy admits.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::embed {

// One file of the page folder: its key ("/" + its name) and its bytes exactly as they are on disk.
struct PageFile {
    std::string key;
    std::string bytes;
};

// The CSP source for a script: "'sha256-" + base64(SHA-256) + "'", taken over the text with every CR LF pair
// turned into LF, so that the hash does not depend on the line ends a checkout gives the file.
std::string script_hash(std::string_view script);

// The bytes as one Brotli stream, at the highest quality (it runs once per build).
std::expected<std::vector<std::uint8_t>, std::string> compress(std::string_view bytes);

// The C++ source that defines vyr::assets::embedded_asset_record(): every file as one Brotli stream, the hash of
// every ".js" file in the script-hash list, and every ".html" file in the per-page hash map with an empty list.
std::expected<std::string, std::string> generate_source(std::span<const PageFile> files);

}  // namespace vyr::embed
