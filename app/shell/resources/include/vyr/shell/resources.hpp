#pragma once
// The program's Windows resources as the build compiles them (a .res file embedded in the binary), read back by our
// own parser; and the default window icon taken from them: the image of icon group 32512 that best fits the
// large-icon size, decoded to RGBA.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr/webview/context.hpp"

namespace vyr::shell {

inline constexpr std::uint16_t kIconType = 3;        // one image of an icon
inline constexpr std::uint16_t kGroupIconType = 14;  // an icon group: the directory of its images
inline constexpr std::uint16_t kVersionType = 16;
inline constexpr std::uint16_t kManifestType = 24;
inline constexpr std::uint16_t kApplicationIcon = 32512;
// The size at which the program loads its icon; Linux desktops have no system metric for it.
inline constexpr int kLargeIconSize = 32;

// A resource type or name: a number, or a text.
struct ResourceName {
    std::optional<std::uint16_t> number;
    std::u16string text;
    bool operator==(const ResourceName&) const = default;
};

struct ResourceEntry {
    ResourceName type;
    ResourceName name;
    std::uint16_t language = 0;
    std::uint16_t memory_flags = 0;
    std::uint32_t data_version = 0;
    std::uint32_t version = 0;
    std::uint32_t characteristics = 0;
    std::span<const std::uint8_t> data;  // into the parsed bytes
};

// The entries of a .res file, in file order, without its leading empty entry.
std::expected<std::vector<ResourceEntry>, std::string> parse_res(std::span<const std::uint8_t> bytes);

// The first entry with this numeric type and name, in any language.
const ResourceEntry* find_resource(const std::vector<ResourceEntry>& entries, std::uint16_t type, std::uint16_t name);

// The image of icon group `group` that best fits `size` (0 or less means kLargeIconSize), scaled to size x size when
// it does not fit exactly, as RGBA. Images stored as bitmaps whose alpha is all zero take their transparency from
// their mask. Any failure gives none.
std::optional<webview::Image> load_icon(std::span<const std::uint8_t> res, int size,
                                        std::uint16_t group = kApplicationIcon);

// The resources compiled into this program.
std::span<const std::uint8_t> embedded_resources();

}  // namespace vyr::shell
