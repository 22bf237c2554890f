// A .res file, fed any bytes, read by the program's resource parser and icon loader.
// - The parser gives entries whose data lies within the file, in file order; written out again as a .res, the
//   entries read back the same.
// - The icon loader gives none or an image of exactly the size asked for.
#include <cstring>
#include <vector>

#include "check.hpp"
#include "vyr/shell/resources.hpp"

namespace {

using namespace vyr::shell;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}
void pad4(std::vector<std::uint8_t>& out) {
    while (out.size() % 4) out.push_back(0);
}
void put_name(std::vector<std::uint8_t>& out, const ResourceName& name) {
    if (name.number) {
        put16(out, 0xFFFF);
        put16(out, *name.number);
        return;
    }
    for (const char16_t unit : name.text) put16(out, unit);
    put16(out, 0);
}

// The resource compiler's layout: the empty entry that marks a 32-bit file, then each entry's header and data,
// both aligned to 4 bytes.
std::vector<std::uint8_t> write_res(const std::vector<ResourceEntry>& entries) {
    std::vector<std::uint8_t> out;
    const std::vector<ResourceEntry> all = [&] {
        std::vector<ResourceEntry> with_marker{ResourceEntry{.type = {0, {}}, .name = {0, {}}}};
        with_marker.insert(with_marker.end(), entries.begin(), entries.end());
        return with_marker;
    }();
    for (const ResourceEntry& entry : all) {
        const std::size_t start = out.size();
        put32(out, static_cast<std::uint32_t>(entry.data.size()));
        put32(out, 0);  // header size, known below
        put_name(out, entry.type);
        put_name(out, entry.name);
        pad4(out);
        put32(out, entry.data_version);
        put16(out, entry.memory_flags);
        put16(out, entry.language);
        put32(out, entry.version);
        put32(out, entry.characteristics);
        // No header is shorter than one with a numeric type and name, even when both are empty texts.
        while (out.size() - start < 32) out.push_back(0);
        const auto header_size = static_cast<std::uint32_t>(out.size() - start);
        std::memcpy(&out[start + 4], &header_size, 4);  // little-endian host
        out.insert(out.end(), entry.data.begin(), entry.data.end());
        pad4(out);
    }
    return out;
}

bool same(const ResourceEntry& a, const ResourceEntry& b) {
    return a.type == b.type && a.name == b.name && a.language == b.language && a.memory_flags == b.memory_flags &&
           a.data_version == b.data_version && a.version == b.version && a.characteristics == b.characteristics &&
           std::ranges::equal(a.data, b.data);
}

void check_parser(std::span<const std::uint8_t> bytes) {
    const auto entries = parse_res(bytes);
    if (!entries) return;
    const std::uint8_t* after_last = bytes.data();
    for (const ResourceEntry& entry : *entries) {
        VYR_CHECK(entry.data.data() >= after_last && entry.data.data() + entry.data.size() <= bytes.data() + bytes.size());
        after_last = entry.data.data() + entry.data.size();
    }
    const std::vector<std::uint8_t> written = write_res(*entries);
    const auto again = parse_res(written);
    VYR_CHECK(again && again->size() == entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) VYR_CHECK(same((*entries)[i], (*again)[i]));
}

void check_icon(std::span<const std::uint8_t> bytes) {
    // The program's own size, and two others that make the loader scale both ways.
    static constexpr int kSizes[] = {kLargeIconSize, 20, 48};
    const int size = kSizes[bytes.size() % 3];
    const auto image = load_icon(bytes, size);
    if (!image) return;
    VYR_CHECK(image->width == static_cast<std::uint32_t>(size) && image->height == static_cast<std::uint32_t>(size));
    VYR_CHECK(image->rgba.size() == std::size_t{4} * size * size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_parser(bytes);
    check_icon(bytes);
    return 0;
}
