/*
 * Serves the embedded page assets: it finds an asset by its exact key, lists the CSP script
 * sources a page is served with, inflates an asset's Brotli bytes, and picks a content type from a
 * key's extension. `find` and `hashes_for` only read the record's tables. `decode` depends on no
 * other call and makes a new decoder for each call, which it frees on every return path.
 */
#include "vyr/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vyr::assets {

// A linear scan that compares whole keys, with no normalising. The first entry with an equal key
// wins, and the result is null when no entry has that key.
const EmbeddedAsset* AssetRecord::find(std::string_view key) const {
    const auto it = std::ranges::find(table, key, &EmbeddedAsset::key);
    return it == table.end() ? nullptr : &*it;
}

// The shared script hashes come first, then the page's own list if it has an entry. A page with no
// entry gets only the shared hashes.
std::vector<std::string_view> AssetRecord::hashes_for(std::string_view page) const {
    std::vector<std::string_view> hashes(script_hashes.begin(), script_hashes.end());
    const auto it = std::ranges::find(page_hashes, page, &PageHashes::page);
    if (it != page_hashes.end()) hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
    return hashes;
}

std::optional<std::string> decode(const EmbeddedAsset& asset) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out;
    std::size_t available_in = asset.brotli.size();
    const std::uint8_t* next_in = asset.brotli.data();
    for (;;) {
        // An output size of zero with a null output pointer makes the decoder keep everything it
        // produces, so each step's output is drained below with BrotliDecoderTakeOutput.
        std::size_t available_out = 0;
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
        // The decoder keeps its output; take whatever it has before deciding what to do next.
        while (BrotliDecoderHasMoreOutput(state.get())) {
            // A requested size of zero lets BrotliDecoderTakeOutput hand back as much as it holds,
            // and it writes the real count into `size`.
            std::size_t size = 0;  // any amount
            const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &size);
            out.append(reinterpret_cast<const char*>(chunk), size);
        }
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // One stream and nothing after it.
                if (available_in != 0) return std::nullopt;
                return out;
            // The decoder stopped only because its internal output filled; that output has just
            // been drained, so another call goes on from the same input position.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends early
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

// Suffixes are tried in table order and are case-sensitive. For example, "/html" has no dot and
// "/app.json" ends in "json", so both fall through to the octet-stream default.
std::string_view content_type(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& [extension, type] : kTypes)
        if (key.ends_with(extension)) return type;
    return "application/octet-stream";
}

}  // namespace vyr::assets
