/*
 * Checks the resources compiled into the program and the icon loader that reads them. The first
 * tests parse embedded_resources once and hold the entry set, the six icon PNGs, the group
 * directory, the version block and the manifest to fixed expectations. The later tests build .res
 * files by hand with res_file, group_of and bitmap_2x2, and drive load_icon and parse_res through
 * bitmap decoding and each way of failing. The local decode_png reads an image straight through
 * gdk-pixbuf, apart from the loader's own code, to give the pixels load_icon must match.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "vyr/shell/resources.hpp"

namespace vyr::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return u16(b, at) | std::uint32_t{u16(b, at + 2)} << 16; }
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// Parsed once, on first use; a parse failure throws, which fails the test that asked.
const std::vector<ResourceEntry>& embedded() {
    static const std::vector<ResourceEntry> entries = [] {
        auto parsed = parse_res(embedded_resources());
        if (!parsed) throw std::runtime_error(parsed.error());
        return *parsed;
    }();
    return entries;
}

// Throws on a missing resource, so the test fails instead of reading through a null pointer.
std::span<const std::uint8_t> data_of(std::uint16_t type, std::uint16_t name) {
    const ResourceEntry* entry = find_resource(embedded(), type, name);
    if (!entry) throw std::runtime_error("missing resource");
    return entry->data;
}

webview::Image decode_png(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    webview::Image image{static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                         static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)), {}};
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // Rows are copied n_channels bytes per pixel; the header test holds these PNGs to RGBA, so
        // that is 4.
        const guchar* line = gdk_pixbuf_read_pixels(pixbuf) + row * gdk_pixbuf_get_rowstride(pixbuf);
        image.rgba.insert(image.rgba.end(), line, line + image.width * gdk_pixbuf_get_n_channels(pixbuf));
    }
    g_object_unref(loader);
    return image;
}

// Every entry must be numbered, in language 1033 and present only once, and together they must be
// exactly these nine.
TEST(Resources, HoldExactlyTheFourKindsInLanguage1033) {
    std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
    for (const ResourceEntry& entry : embedded()) {
        // The assertion stops before the dereferences below when a type or name is a text.
        ASSERT_TRUE(entry.type.number && entry.name.number) << "a resource named by text";
        EXPECT_EQ(entry.language, 1033);
        EXPECT_TRUE(seen.emplace(*entry.type.number, *entry.name.number).second);
    }
    const std::set<std::pair<std::uint16_t, std::uint16_t>> expected = {
        {kIconType, 1}, {kIconType, 2}, {kIconType, 3}, {kIconType, 4}, {kIconType, 5}, {kIconType, 6},
        {kGroupIconType, kApplicationIcon}, {kVersionType, 1}, {kManifestType, 1},
    };
    EXPECT_EQ(seen, expected);
}

TEST(Resources, IconImagesAreCompleteRgbaPngsOfTheDrawing) {
    const std::pair<std::uint16_t, std::uint32_t> images[] = {{1, 16}, {2, 24}, {3, 32}, {4, 48}, {5, 64}, {6, 256}};
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& [id, size] : images) {
        std::span<const std::uint8_t> png = data_of(kIconType, id);
        // Long enough for the header fields and the closing chunk that are read below.
        ASSERT_GT(png.size(), 45u) << id;
        EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin())) << id;
        // The header chunk: size, 8-bit samples, colour type 6 (RGBA), no interlacing.
        EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        EXPECT_EQ(be32(png, 16), size) << id;
        EXPECT_EQ(be32(png, 20), size) << id;
        EXPECT_EQ(png[24], 8) << id;
        EXPECT_EQ(png[25], 6) << id;
        EXPECT_EQ(png[28], 0) << id;
        // Complete: the file ends with its end chunk.
        EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND") << id;

        webview::Image image = decode_png(png);
        ASSERT_EQ(image.width, size);
        ASSERT_EQ(image.rgba.size(), std::size_t{size} * size * 4);
        auto pixel = [&](std::uint32_t x, std::uint32_t y) {
            const std::uint8_t* p = &image.rgba[(y * size + x) * 4];
            return std::array<int, 4>{p[0], p[1], p[2], p[3]};
        };
        // Outside the rounded corner: transparent (at 16 pixels the arc still grazes the corner pixel). On the left
        // edge at mid height: the square's colour #5FB3A1.
        if (size >= 24) {
            EXPECT_EQ(pixel(0, 0)[3], 0) << id;
        }
        EXPECT_LT(pixel(0, 0)[3], 16) << id;
        // One eighth of the way in at mid height: at 32 pixels, the pixel (4, 16).
        auto side = pixel(size / 8, size / 2);
        EXPECT_NEAR(side[0], 0x5F, 2) << id;
        EXPECT_NEAR(side[1], 0xB3, 2) << id;
        EXPECT_NEAR(side[2], 0xA1, 2) << id;
        EXPECT_EQ(side[3], 255) << id;
        // On the vertical stroke at mid height: the mark's colour #0E1116.
        auto stroke = pixel(size / 2, size / 2);
        // All three channels together below 144 is read as dark.
        EXPECT_LT(stroke[0] + stroke[1] + stroke[2], 3 * 0x30) << id;
    }
}

TEST(Resources, IconGroup32512ListsTheSixImagesIn90Bytes) {
    std::span<const std::uint8_t> group = data_of(kGroupIconType, kApplicationIcon);
    ASSERT_EQ(group.size(), 90u);
    EXPECT_EQ(u16(group, 0), 0);
    EXPECT_EQ(u16(group, 2), 1);
    ASSERT_EQ(u16(group, 4), 6);
    // A side of 0 stands for 256, as read_group reads it.
    const std::uint8_t sides[] = {16, 24, 32, 48, 64, 0};
    for (std::uint16_t i = 0; i < 6; ++i) {
        std::size_t at = 6 + 14 * i;
        EXPECT_EQ(group[at], sides[i]) << i;
        EXPECT_EQ(group[at + 1], sides[i]) << i;
        EXPECT_EQ(group[at + 2], 0) << i;
        EXPECT_EQ(group[at + 3], 0) << i;
        EXPECT_EQ(u16(group, at + 4), 1) << i;
        EXPECT_EQ(u16(group, at + 6), 32) << i;
        // The byte count each line gives must equal the size of the image it names.
        EXPECT_EQ(u32(group, at + 8), data_of(kIconType, i + 1).size()) << i;
        // Images are numbered 1 to 6 in the order of their sides.
        EXPECT_EQ(u16(group, at + 12), i + 1) << i;
    }
}

// One block of a version resource: length, value length, type (1 for text), key, then value and children, each
// aligned to 4 bytes from the start of the resource.
struct Block {
    std::u16string key;
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
    std::vector<Block> children;
};

std::u16string text_at(std::span<const std::uint8_t> bytes, std::size_t& at) {
    std::u16string text;
    for (std::uint16_t unit; (unit = u16(bytes, at)) != 0; at += 2) text.push_back(static_cast<char16_t>(unit));
    at += 2;
    return text;
}

// The first word is the whole block's length, children included; a text block's value length
// counts 16-bit units, others count bytes. Alignment is counted from the resource's start, so the
// root is read at 0.
Block read_block(std::span<const std::uint8_t> bytes, std::size_t start) {
    auto align = [](std::size_t at) { return (at + 3) & ~std::size_t{3}; };
    Block block;
    std::size_t end = start + u16(bytes, start);
    std::size_t value_length = u16(bytes, start + 2);
    block.type = u16(bytes, start + 4);
    std::size_t at = start + 6;
    block.key = text_at(bytes, at);
    at = align(at);
    // A text value with length 4 takes 8 bytes.
    std::size_t value_bytes = block.type == 1 ? value_length * 2 : value_length;
    block.value = bytes.subspan(at, value_bytes);
    at = align(at + value_bytes);
    // Children follow the value, each at the 4-aligned offset after the one before, until the
    // block's length is used up.
    while (at < end) {
        block.children.push_back(read_block(bytes, at));
        at = align(at + u16(bytes, at));
    }
    return block;
}

// Stops at the first NUL or at the end of the value, whichever comes first.
std::u16string text_value(const Block& block) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < block.value.size(); i += 2) {
        auto unit = static_cast<char16_t>(u16(block.value, i));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

TEST(Resources, VersionBlockCarriesTheProductsNumbersAndStrings) {
    std::span<const std::uint8_t> version = data_of(kVersionType, 1);
    Block root = read_block(version, 0);
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), 52u);
    const std::uint32_t fixed[] = {0xFEEF04BD, 0x00010000, 0x0000000D, 0, 0x0000000D, 0, 0x3F, 0, 0x40004, 1, 0, 0, 0};
    // The root's value is taken as 13 little-endian words.
    for (std::size_t i = 0; i < std::size(fixed); ++i) EXPECT_EQ(u32(root.value, 4 * i), fixed[i]) << "word " << i;

    ASSERT_EQ(root.children.size(), 2u);
    const Block& strings = root.children[0];
    EXPECT_EQ(strings.key, u"StringFileInfo");
    ASSERT_EQ(strings.children.size(), 1u);
    const Block& table = strings.children[0];
    // The same two numbers, in hex, as the Translation value checked below.
    EXPECT_EQ(table.key, u"000004b0");
    const std::pair<std::u16string, std::u16string> expected[] = {
        {u"CompanyName", u"morvenhale"}, {u"FileDescription", u"Vyr"}, {u"FileVersion", u"0.13.0"},
        {u"ProductName", u"Vyr"},        {u"ProductVersion", u"0.13.0"},
    };
    ASSERT_EQ(table.children.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(table.children[i].key, expected[i].first);
        EXPECT_EQ(table.children[i].type, 1);
        EXPECT_EQ(text_value(table.children[i]), expected[i].second);
    }

    const Block& variables = root.children[1];
    EXPECT_EQ(variables.key, u"VarFileInfo");
    ASSERT_EQ(variables.children.size(), 1u);
    EXPECT_EQ(variables.children[0].key, u"Translation");
    ASSERT_EQ(variables.children[0].value.size(), 4u);
    EXPECT_EQ(u16(variables.children[0].value, 0), 0x0000);
    EXPECT_EQ(u16(variables.children[0].value, 2), 0x04B0);
}

TEST(Resources, ManifestAsksForCommonControls6Only) {
    std::span<const std::uint8_t> manifest = data_of(kManifestType, 1);
    std::string text(manifest.begin(), manifest.end());
    ASSERT_EQ(text.size(), 334u);
    // VYR_MANIFEST is defined by the build as the manifest's source file; the embedded data must
    // equal it byte for byte.
    std::ifstream source(VYR_MANIFEST, std::ios::binary);
    EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(source), {}));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(text.starts_with(" <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">  "));
    EXPECT_TRUE(text.ends_with("  </assembly> "));
    const char* attributes[] = {"  type=\"win32\"", "  name=\"Microsoft.Windows.Common-Controls\"", "  version=\"6.0.0.0\"",
                                "  processorArchitecture=\"*\"", "  publicKeyToken=\"6595b64144ccf1df\"",
                                "  language=\"*\"  />"};
    std::size_t at = text.find("<assemblyIdentity");
    for (const char* attribute : attributes) {
        // Each search starts at the previous match, so the attributes must appear in this order.
        std::size_t found = text.find(attribute, at);
        ASSERT_NE(found, std::string::npos) << attribute;
        at = found;
    }
    // None of these may appear anywhere in the manifest.
    for (const char* absent : {"requestedExecutionLevel", "supportedOS", "dpiAware", "longPathAware", "activeCodePage"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
}

TEST(IconLoader, TakesTheImageThatFitsTheLargeIconSize) {
    struct Case {
        int asked, side;
        std::uint16_t image;  // the group's image taken unscaled, or 0 when scaled
    } cases[] = {{32, 32, 3}, {0, 32, 3}, {-4, 32, 3}, {48, 48, 4}, {16, 16, 1}, {256, 256, 6}, {20, 20, 0}, {40, 40, 0}};
    for (const Case& c : cases) {
        auto icon = load_icon(embedded_resources(), c.asked);
        ASSERT_TRUE(icon) << c.asked;
        EXPECT_EQ(icon->width, static_cast<std::uint32_t>(c.side)) << c.asked;
        EXPECT_EQ(icon->height, static_cast<std::uint32_t>(c.side)) << c.asked;
        EXPECT_EQ(icon->rgba.size(), std::size_t(c.side) * c.side * 4) << c.asked;
        if (c.image) {
            EXPECT_EQ(icon->rgba, decode_png(data_of(kIconType, c.image)).rgba) << c.asked;
        }
    }
    // 32 x 32 pixels at 4 bytes each.
    EXPECT_EQ(load_icon(embedded_resources(), 32)->rgba.size(), 4096u);
}

// ---- hand-made resource files

void put16(Bytes& out, unsigned v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

struct Resource {
    std::uint16_t type, name;
    Bytes data;
};

Bytes res_file(const std::vector<Resource>& resources) {
    Bytes out(32, 0);
    // The leading entry: type and name are 0xFFFF with number 0 and no data, which parse_res
    // drops.
    out[4] = 32;  // the empty leading entry: header size 32
    out[8] = out[9] = out[12] = out[13] = 0xFF;
    for (const Resource& r : resources) {
        put32(out, static_cast<std::uint32_t>(r.data.size()));
        // A 32-byte header: sizes, numbered type and name, data version 0, memory flags, language
        // 1033, then version and characteristics at 0; data is padded to 4.
        put32(out, 32);
        put16(out, 0xFFFF), put16(out, r.type), put16(out, 0xFFFF), put16(out, r.name);
        put32(out, 0), put16(out, 0x1030), put16(out, 1033), put32(out, 0), put32(out, 0);
        out.insert(out.end(), r.data.begin(), r.data.end());
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

Bytes group_of(std::uint8_t side, std::uint16_t bits, std::uint16_t id, std::uint32_t bytes) {
    Bytes out;
    put16(out, 0), put16(out, 1), put16(out, 1);
    out.push_back(side), out.push_back(side), out.push_back(0), out.push_back(0);
    // The side byte serves as both width and height; the byte count comes from the caller.
    put16(out, 1), put16(out, bits), put32(out, bytes), put16(out, id);
    return out;
}

// A 2 x 2 bitmap image: colour rows then mask rows, both bottom-up, as the format stores them.
Bytes bitmap_2x2(std::uint16_t bits, const Bytes& colour_rows_bottom_up, std::uint8_t mask_top, std::uint8_t mask_bottom,
                 std::uint32_t compression = 0, const Bytes& palette = {}) {
    Bytes out;
    // A 40-byte header with width 2 and stored height 4, since the height counts colour and mask
    // rows.
    put32(out, 40), put32(out, 2), put32(out, 4), put16(out, 1), put16(out, bits), put32(out, compression);
    // Colours used, at offset 32, is the palette's length in 4-byte entries; 0 when there is none.
    put32(out, 0), put32(out, 0), put32(out, 0), put32(out, static_cast<std::uint32_t>(palette.size() / 4)), put32(out, 0);
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), colour_rows_bottom_up.begin(), colour_rows_bottom_up.end());
    // One mask byte per row padded to 4, bottom row first like the colour rows.
    for (std::uint8_t mask : {mask_bottom, mask_top}) out.insert(out.end(), {mask, 0, 0, 0});
    return out;
}

Bytes single_icon(Bytes image, std::uint16_t bits = 32) {
    auto size = static_cast<std::uint32_t>(image.size());
    // Image 1 listed alone in group kApplicationIcon with side 2, so a request for size 2 takes it
    // unscaled.
    return res_file({{kIconType, 1, std::move(image)}, {kGroupIconType, kApplicationIcon, group_of(2, bits, 1, size)}});
}

TEST(IconLoader, BitmapImagesWithoutAlphaTakeItFromTheMask) {
    // Bottom row then top row; pixels as blue, green, red, alpha.
    const Bytes no_alpha = {1, 2, 3, 0, 4, 5, 6, 0, /**/ 7, 8, 9, 0, 10, 11, 12, 0};
    const Bytes some_alpha = {1, 2, 3, 0, 4, 5, 6, 0, /**/ 7, 8, 9, 0x80, 10, 11, 12, 0};
    // 24-bit rows are padded to 4 bytes.
    const Bytes rgb24 = {1, 2, 3, 4, 5, 6, 0, 0, /**/ 7, 8, 9, 10, 11, 12, 0, 0};
    // 1-bit rows: top row pixels 0 and 1, bottom row 1 and 0; palette black and white-ish.
    const Bytes mono_palette = {0, 0, 0, 0, 200, 100, 50, 0};
    const Bytes mono = {0b1000'0000, 0, 0, 0, /**/ 0b0100'0000, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes image;
        std::uint16_t bits;
        Bytes rgba;  // top row first
    } cases[] = {
        // Mask 0 is opaque, 1 transparent; the top row's mask bits are 01, the bottom row's 10.
        {"32-bit without alpha", bitmap_2x2(32, no_alpha, 0b0100'0000, 0b1000'0000), 32,
         {9, 8, 7, 255, 12, 11, 10, 0, 3, 2, 1, 0, 6, 5, 4, 255}},
        {"32-bit with alpha keeps it", bitmap_2x2(32, some_alpha, 0b1100'0000, 0b1100'0000), 32,
         {9, 8, 7, 0x80, 12, 11, 10, 0, 3, 2, 1, 0, 6, 5, 4, 0}},
        {"24-bit", bitmap_2x2(24, rgb24, 0, 0b1100'0000), 24, {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 0, 6, 5, 4, 0}},
        {"1-bit with palette", bitmap_2x2(1, mono, 0, 0, 0, mono_palette), 1,
         {0, 0, 0, 255, 50, 100, 200, 255, 50, 100, 200, 255, 0, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        auto icon = load_icon(single_icon(c.image, c.bits), 2);
        ASSERT_TRUE(icon) << c.name;
        EXPECT_EQ(icon->width, 2u);
        EXPECT_EQ(icon->rgba, c.rgba) << c.name;
    }
}

TEST(IconLoader, AnyFailureLeavesTheIconAbsent) {
    const Bytes good = bitmap_2x2(32, Bytes(16, 1), 0, 0);
    Bytes truncated = good;
    // Three bytes short, so the mask's last row passes the end of the data.
    truncated.resize(good.size() - 3);
    Bytes bad_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
    std::map<std::string, Bytes> cases = {
        {"empty file", {}},
        {"not a resource file", Bytes(7, 0xAB)},
        {"no icon group", res_file({{kIconType, 1, good}})},
        {"group of another number", res_file({{kIconType, 1, good}, {kGroupIconType, 1, group_of(2, 32, 1, 72)}})},
        {"image missing", res_file({{kGroupIconType, kApplicationIcon, group_of(2, 32, 9, 72)}})},
        {"empty group", res_file({{kIconType, 1, good}, {kGroupIconType, kApplicationIcon, {0, 0, 1, 0, 0, 0}}})},
        {"truncated bitmap", single_icon(truncated)},
        {"compressed bitmap", single_icon(bitmap_2x2(32, Bytes(16, 1), 0, 0, 3))},
        {"broken PNG", single_icon(bad_png)},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(load_icon(bytes, 32)) << name;
    // The same file whole loads: the cases above fail for their own reason.
    EXPECT_TRUE(load_icon(single_icon(good), 32));
}

TEST(ResParser, RejectsEntriesThatRunPastTheEnd) {
    Bytes file = res_file({{kManifestType, 1, Bytes(10, 'x')}});
    ASSERT_TRUE(parse_res(file));
    ASSERT_EQ(parse_res(file)->size(), 1u);
    EXPECT_EQ(parse_res(file)->front().data.size(), 10u);
    Bytes cut = file;
    // The 10 data bytes are padded to 12; cutting 4 leaves 8, short of the declared 10.
    cut.resize(file.size() - 4);
    EXPECT_FALSE(parse_res(cut));
    Bytes small_header = file;
    // The entry after the 32-byte leading one has its header size at offset 36.
    small_header[32 + 4] = 8;  // header size below the smallest header
    EXPECT_FALSE(parse_res(small_header));
}

}  // namespace
}  // namespace vyr::shell
