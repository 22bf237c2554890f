// The default window icon: the image of an icon group that best fits the wanted size, as the system's icon loader
// would choose it, decoded to RGBA. PNG images go through gdk-pixbuf; images stored as bitmaps (a header, an
// optional palette, the colour rows and a 1-bit mask, both bottom-up) are read here.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vyr/shell/resources.hpp"

namespace vyr::shell {
namespace {

using webview::Image;

// load_icon compares an image's first eight bytes with these to send it to gdk-pixbuf rather than
// to the bitmap reader.
constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A little-endian read with no bounds check of its own; read_group and decode_bitmap check the
// span's length before any read.
std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
// Low half first: the bytes 01 02 03 04 read as 0x04030201.
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return u16(bytes, at) | std::uint32_t{u16(bytes, at + 2)} << 16;
}

// One line of an icon group's directory; a stored side of 0 is read as 256.
struct GroupEntry {
    int width = 0, height = 0;
    std::uint16_t bits = 0;
    std::uint16_t id = 0;
};

// The group must be at least 6 bytes, with 0 in its first word and 1 in its second; the third is
// the count, followed by 14 bytes per image, so six images need 6 + 84 = 90 bytes.
std::optional<std::vector<GroupEntry>> read_group(std::span<const std::uint8_t> group) {
    if (group.size() < 6 || u16(group, 0) != 0 || u16(group, 2) != 1) return std::nullopt;
    std::size_t count = u16(group, 4);
    // A count of 0 is refused so that best_fit always has an entry; the size check keeps every
    // read in the loop inside the span.
    if (count == 0 || group.size() < 6 + 14 * count) return std::nullopt;
    std::vector<GroupEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 14 * i;
        // Byte 0 is the width and byte 1 the height, the colour bits sit at offset 6 and the
        // image's resource number at 12; the other bytes are not read.
        entries.push_back({group[at] == 0 ? 256 : group[at], group[at + 1] == 0 ? 256 : group[at + 1],
                           u16(group, at + 6), u16(group, at + 12)});
    }
    return entries;
}

// Closest in size; between equally close images the one with more colour bits, then the larger one (scaling down
// loses less than scaling up).
const GroupEntry& best_fit(const std::vector<GroupEntry>& entries, int size) {
    // The two side differences added: for size 40, images of 32 and 48 both score 16, so with
    // equal bits the 48 wins and is scaled down.
    auto distance = [size](const GroupEntry& e) { return std::abs(e.width - size) + std::abs(e.height - size); };
    // Entries tied on all three keys go to the first listed, since min_element keeps the earliest
    // of equal elements.
    return *std::ranges::min_element(entries, [&](const GroupEntry& a, const GroupEntry& b) {
        if (distance(a) != distance(b)) return distance(a) < distance(b);
        if (a.bits != b.bits) return a.bits > b.bits;
        return a.width > b.width;
    });
}

// Both branches give a new reference, which is dropped before returning; add_alpha with FALSE
// makes every pixel opaque, and the caller's pixbuf is left to the caller.
std::optional<Image> from_pixbuf(GdkPixbuf* pixbuf) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    // Only 8-bit samples in four channels can be copied row by row as RGBA.
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
        if (rgba) g_object_unref(rgba);
        return std::nullopt;
    }
    Image image{static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba)),
                static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba)), {}};
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    // A row can be padded past width * 4 bytes, so each row is copied from its own start and the
    // padding is dropped.
    int stride = gdk_pixbuf_get_rowstride(rgba);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const guchar* line = pixels + static_cast<std::size_t>(row) * stride;
        image.rgba.insert(image.rgba.end(), line, line + image.width * 4);
    }
    g_object_unref(rgba);
    return image;
}

// g_bytes_new copies the pixels and the pixbuf takes its own reference to them, so ours is
// released at once; rows are packed at width * 4 bytes.
GdkPixbuf* to_pixbuf(const Image& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// The loader accepts PNG only, and its pixbuf is read only if both the write and the close
// succeed; the loader owns that pixbuf, so it is copied before the loader is released.
std::optional<Image> decode_png(std::span<const std::uint8_t> data) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    bool written = gdk_pixbuf_loader_write(loader, data.data(), data.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<Image> image = pixbuf ? from_pixbuf(pixbuf) : std::nullopt;
    g_object_unref(loader);
    return image;
}

// The header size is the first word and may be more than 40; width, height, bits, compression and
// colours used are read at offsets 4, 8, 14, 16 and 32.
std::optional<Image> decode_bitmap(std::span<const std::uint8_t> data) {
    if (data.size() < 40) return std::nullopt;
    std::uint32_t header = u32(data, 0);
    auto width = static_cast<std::int32_t>(u32(data, 4));
    auto double_height = static_cast<std::int32_t>(u32(data, 8));
    std::uint16_t bits = u16(data, 14);
    std::uint32_t compression = u32(data, 16);
    std::uint32_t colours_used = u32(data, 32);
    // The stored height counts the colour rows and the mask rows.
    if (header < 40 || header > data.size() || width <= 0 || width > 1024 || double_height <= 0 ||
        double_height % 2 != 0 || double_height / 2 > 1024 || compression != 0) {
        return std::nullopt;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
    auto w = static_cast<std::size_t>(width);
    auto h = static_cast<std::size_t>(double_height / 2);
    // A colours-used count of 0 means the full table: 4 bits give 16 entries of 4 bytes each.
    std::size_t palette_size = bits <= 8 ? (colours_used ? colours_used : std::size_t{1} << bits) : 0;
    if (palette_size > 256) return std::nullopt;
    std::size_t palette = header;
    std::size_t colour = palette + 4 * palette_size;
    // Rows are padded to a multiple of 4 bytes: two 24-bit pixels take 6 bytes and are stored in
    // 8, and a 2-pixel mask row takes 4.
    std::size_t colour_stride = (w * bits + 31) / 32 * 4;
    std::size_t mask = colour + colour_stride * h;
    std::size_t mask_stride = (w + 31) / 32 * 4;
    // The mask is the last part, so this one check covers every read below; sides capped at 1024
    // keep these products far from overflow.
    if (mask + mask_stride * h > data.size()) return std::nullopt;

    // Colour pixels as blue, green, red, alpha, rows top-down.
    Image image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::vector<std::uint8_t>(w * h * 4)};
    for (std::size_t y = 0; y < h; ++y) {
        // Stored rows run bottom-up, so output row y is read from stored row h - 1 - y.
        const std::uint8_t* row = data.data() + colour + (h - 1 - y) * colour_stride;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* out = &image.rgba[(y * w + x) * 4];
            if (bits == 32) {
                std::memcpy(out, row + x * 4, 4);
            } else if (bits == 24) {
                // Pixels of 24 bits get alpha 0, so the mask pass always supplies their
                // transparency.
                std::memcpy(out, row + x * 3, 3);
                out[3] = 0;
            } else {
                std::size_t bit = x * bits;
                // Packed from the high bit down: at 4 bits, x = 0 shifts by 4 and takes the high
                // nibble, while x = 1 shifts by 0; at 1 bit, x = 3 shifts by 4.
                unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index past the palette's length would read past it into the colour rows.
                if (index >= palette_size) return std::nullopt;
                std::memcpy(out, data.data() + palette + 4 * index, 3);
                out[3] = 0;
            }
        }
    }
    // A bitmap without any alpha takes its transparency from the mask: a 0 bit is opaque, a 1 bit transparent.
    bool no_alpha = true;
    // The mask is used only if every alpha byte is 0; a single non-zero byte keeps all the stored
    // alpha values.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) no_alpha = no_alpha && image.rgba[i] == 0;
    if (no_alpha) {
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* row = data.data() + mask + (h - 1 - y) * mask_stride;
            for (std::size_t x = 0; x < w; ++x) {
                // Mask bits run from the high bit: x = 0 is bit 7 of the row's first byte.
                bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
                image.rgba[(y * w + x) * 4 + 3] = transparent ? 0 : 255;
            }
        }
    }
    // Pixels so far are blue, green, red, alpha; swapping bytes 0 and 2 gives RGBA.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
    return image;
}

// A non-square image is stretched to size x size; if either pixbuf cannot be made, the result is
// none.
std::optional<Image> scaled(Image image, int size) {
    if (image.width == static_cast<std::uint32_t>(size) && image.height == static_cast<std::uint32_t>(size)) {
        return image;
    }
    GdkPixbuf* source = to_pixbuf(image);
    GdkPixbuf* resized = source ? gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER) : nullptr;
    std::optional<Image> out = resized ? from_pixbuf(resized) : std::nullopt;
    if (resized) g_object_unref(resized);
    if (source) g_object_unref(source);
    return out;
}

}  // namespace

std::optional<webview::Image> load_icon(std::span<const std::uint8_t> res, int size, std::uint16_t group) {
    if (size <= 0) size = kLargeIconSize;
    auto entries = parse_res(res);
    if (!entries) return std::nullopt;
    const ResourceEntry* directory = find_resource(*entries, kGroupIconType, group);
    if (!directory) return std::nullopt;
    auto images = read_group(directory->data);
    if (!images) return std::nullopt;
    // The group's id names an image of type kIconType; a group that lists an image the file lacks
    // gives none.
    const ResourceEntry* chosen = find_resource(*entries, kIconType, best_fit(*images, size).id);
    if (!chosen) return std::nullopt;
    std::span<const std::uint8_t> data = chosen->data;
    // Any data that does not open with the signature goes to the bitmap reader, which refuses what
    // it cannot read.
    bool png = data.size() >= sizeof kPngSignature && std::equal(std::begin(kPngSignature), std::end(kPngSignature), data.begin());
    std::optional<Image> image = png ? decode_png(data) : decode_bitmap(data);
    if (!image) return std::nullopt;
    return scaled(std::move(*image), size);
}

}  // namespace vyr::shell
