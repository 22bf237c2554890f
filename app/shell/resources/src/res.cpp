// The .res format (the resource compiler's output): a sequence of entries, each a header (data size, header size,
// type, name, data version, memory flags, language, version, characteristics) and its data, both aligned to 4
// bytes. Types and names are either 0xFFFF and a 16-bit number, or a NUL-terminated UTF-16 text. No library on the
// system reads it, and it is small enough to read here.
#include "vyr/shell/resources.hpp"

namespace vyr::shell {
namespace {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool u16(std::size_t at, std::uint16_t& out) const {
        if (at + 2 > bytes_.size() || at + 2 < at) return false;
        out = static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
        return true;
    }
    bool u32(std::size_t at, std::uint32_t& out) const {
        std::uint16_t low = 0, high = 0;
        if (!u16(at, low) || !u16(at + 2, high)) return false;
        out = low | std::uint32_t{high} << 16;
        return true;
    }
    // A type or a name at `at`; `at` moves past it.
    bool name(std::size_t& at, std::size_t end, ResourceName& out) const {
        std::uint16_t first = 0;
        if (at + 2 > end || !u16(at, first)) return false;
        if (first == 0xFFFF) {
            std::uint16_t number = 0;
            if (at + 4 > end || !u16(at + 2, number)) return false;
            out.number = number;
            at += 4;
            return true;
        }
        for (std::uint16_t unit = first;; ) {
            at += 2;
            if (unit == 0) return true;
            out.text.push_back(static_cast<char16_t>(unit));
            if (at + 2 > end || !u16(at, unit)) return false;
        }
    }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> slice(std::size_t at, std::size_t count) const { return bytes_.subspan(at, count); }

private:
    std::span<const std::uint8_t> bytes_;
};

std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

}  // namespace

std::expected<std::vector<ResourceEntry>, std::string> parse_res(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    std::vector<ResourceEntry> entries;
    std::size_t at = 0;
    while (at < in.size()) {
        std::uint32_t data_size = 0, header_size = 0;
        if (!in.u32(at, data_size) || !in.u32(at + 4, header_size)) return std::unexpected("truncated entry header");
        std::size_t header_end = at + header_size;
        std::size_t data_end = header_end + data_size;
        if (header_size < 32 || header_end > in.size() || data_end > in.size() || data_end < header_end) {
            return std::unexpected("entry out of bounds at offset " + std::to_string(at));
        }
        ResourceEntry entry;
        std::size_t field = at + 8;
        if (!in.name(field, header_end, entry.type) || !in.name(field, header_end, entry.name)) {
            return std::unexpected("bad type or name at offset " + std::to_string(at));
        }
        field = at + align4(field - at);
        if (field + 16 > header_end || !in.u32(field, entry.data_version) || !in.u16(field + 4, entry.memory_flags) ||
            !in.u16(field + 6, entry.language) || !in.u32(field + 8, entry.version) ||
            !in.u32(field + 12, entry.characteristics)) {
            return std::unexpected("truncated entry header at offset " + std::to_string(at));
        }
        entry.data = in.slice(header_end, data_size);
        // The file opens with an empty entry of type 0 that marks it as 32-bit; it holds no resource.
        bool empty_marker = entry.type.number == 0 && entry.name.number == 0 && data_size == 0;
        if (!empty_marker) entries.push_back(entry);
        at = align4(data_end);
    }
    return entries;
}

const ResourceEntry* find_resource(const std::vector<ResourceEntry>& entries, std::uint16_t type, std::uint16_t name) {
    for (const ResourceEntry& entry : entries) {
        if (entry.type.number == type && entry.name.number == name) return &entry;
    }
    return nullptr;
}

}  // namespace vyr::shell
