#pragma once
// The local page, compiled into the program: the embedded asset table (each file one Brotli stream), the
// script-hash list and the per-page hash map. Generated at build time from app/ui/.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::assets {

struct EmbeddedAsset {
    std::string_view key;                 // "/index.html", "/app.js", "/style.css", "/favicon.svg"
    std::span<const std::uint8_t> brotli; // the file as one Brotli stream
};

struct PageHashes {
    std::string_view page;                        // an asset key
    std::span<const std::string_view> hashes;     // CSP sources, e.g. "'sha256-…'"
};

// What the program hands the shell: look an asset up by exact key, list them, give a page's hash list.
struct AssetRecord {
    std::span<const EmbeddedAsset> table;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;

    const EmbeddedAsset* find(std::string_view key) const;
    // The script-hash list followed by the page's own list (empty for a page without one).
    std::vector<std::string_view> hashes_for(std::string_view page) const;
};

AssetRecord embedded_asset_record();

// Decodes an asset's Brotli stream; none when the stream is damaged.
std::optional<std::string> decode(const EmbeddedAsset& asset);

// The content type an asset is served with, from its key's extension ("text/html", "text/javascript",
// "text/css", "image/svg+xml"); "application/octet-stream" otherwise.
std::string_view content_type(std::string_view key);

}  // namespace vyr::assets
