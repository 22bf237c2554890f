// server.json, fed any bytes as the file's content.
// - The strict reader accepts nothing that plain JSON refuses.
// - Whatever it reads, the store's own writer puts in the file in the five-line form, and the reader gets the
//   same record back, through a data folder as the program uses it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "check.hpp"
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

std::string file_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vyr::fuzz::as_text(data, size);
    const auto saved = parse_saved_server(bytes);
    if (!saved) return 0;
    VYR_CHECK(nlohmann::json::accept(bytes));

    const std::string text = serialize_saved_server(*saved);
    VYR_CHECK(std::ranges::count(text, '\n') == 4 && text.ends_with('}') && text.find('\r') == text.npos);
    VYR_CHECK(parse_saved_server(text) == saved);

    const DataDir folder = data_folder();
    const auto written = write_saved_server(folder, *saved);
    VYR_CHECK(written.has_value());
    VYR_CHECK(load_saved_server(folder) == saved);
    VYR_CHECK(file_bytes(*folder / "server.json") == text);
    return 0;
}
