// server.json, fed any bytes as the file's content, read through a data folder as the program reads it.
// - The store reads exactly the record that a second, plain JSON reading (plain_json.hpp) and the record's
//   rules give: a file within 1 MiB holding an object with the address and the fingerprint as strings and
//   perhaps a port (an integer from 0 to 65535), each key once, or an array of the same two or three values.
// - Whatever it reads, the store's own writer puts in the file in the five-line form, which the plain reading
//   reads as the same record, and the store reads it back; or, when that form would pass the limit, the writer
//   refuses the record and the file stays byte for byte as it was, still read as the same record.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "check.hpp"
#include "plain_json.hpp"
#include "vyr/shell/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyr::shell;

// One data folder for the whole run, on a memory file system where there is one (the store may flush to disk),
// removed when the run ends.
struct RunFolder {
    fs::path root;
    RunFolder() {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        std::string pattern = (base / "vyr-fuzz-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const fs::path& data_folder() {
    static const RunFolder run;
    static const fs::path folder = run.root / "com.morvenhale.vyr";
    return folder;
}

// A port as JSON writes an integer: no fraction, no exponent, and minus only before zero.
std::optional<std::uint16_t> port_of(const vyr::fuzz::plain_json::Item& item) {
    using Kind = vyr::fuzz::plain_json::Item::Kind;
    std::string_view digits = item.text;
    if (item.kind != Kind::Number || digits.find_first_of(".eE") != digits.npos) return std::nullopt;
    if (digits.starts_with('-')) return digits == "-0" ? std::optional<std::uint16_t>(0) : std::nullopt;
    if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(std::string(digits)));
}

// The record that the plain reading of a file's bytes and the record's rules give, or none.
std::optional<Saved> record_by_the_rules(std::string_view bytes) {
    using vyr::fuzz::plain_json::Document;
    using Kind = vyr::fuzz::plain_json::Item::Kind;
    if (bytes.size() > kMaxSavedFileBytes) return std::nullopt;
    const auto document = vyr::fuzz::plain_json::Reader(bytes).read();
    if (!document) return std::nullopt;
    const vyr::fuzz::plain_json::Item* parts[3] = {};
    if (document->shape == Document::Shape::Object) {
        constexpr std::string_view kKeys[] = {"address", "fingerprint", "port"};
        for (const auto& item : document->items)
            for (std::size_t i = 0; i < 3; ++i)
                if (item.key == kKeys[i]) {
                    if (parts[i]) return std::nullopt;
                    parts[i] = &item;
                }
    } else if (document->shape == Document::Shape::Array &&
               (document->items.size() == 2 || document->items.size() == 3)) {
        for (std::size_t i = 0; i < document->items.size(); ++i) parts[i] = &document->items[i];
    } else {
        return std::nullopt;
    }
    if (!parts[0] || !parts[1] || parts[0]->kind != Kind::String || parts[1]->kind != Kind::String)
        return std::nullopt;
    Saved out{parts[0]->text, parts[1]->text, 0};
    if (parts[2]) {
        const auto port = port_of(*parts[2]);
        if (!port) return std::nullopt;
        out.port = *port;
    }
    return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string file_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vyr::fuzz::as_text(data, size);
    const DataDir folder = data_folder();
    static const bool made = fs::create_directories(*folder) || fs::is_directory(*folder);
    VYR_CHECK(made);
    write_file(*folder / "server.json", bytes);
    const auto saved = load_saved_server(folder);
    VYR_CHECK(saved == record_by_the_rules(bytes));
    if (!saved) return 0;

    const std::string text = serialize_saved_server(*saved);
    VYR_CHECK(std::ranges::count(text, '\n') == 4 && text.ends_with('}') && text.find('\r') == text.npos);
    const auto written = write_saved_server(folder, *saved);
    // The five-line form of a record that filled a compact file can pass the limit: the store would not read it.
    if (text.size() > kMaxSavedFileBytes) {
        VYR_CHECK(!written.has_value());
        VYR_CHECK(file_bytes(*folder / "server.json") == bytes);
        VYR_CHECK(load_saved_server(folder) == saved);
        return 0;
    }
    VYR_CHECK(record_by_the_rules(text) == saved);
    VYR_CHECK(written.has_value());
    VYR_CHECK(file_bytes(*folder / "server.json") == text);
    VYR_CHECK(load_saved_server(folder) == saved);
    return 0;
}
