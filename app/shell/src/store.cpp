#include "vyr/shell/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "vyr/runtime/os_error.hpp"

namespace vyr::shell {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFileName = "server.json";
// Names already taken by stale temporary files before one is free.
constexpr int kTemporaryAttempts = 100;

using runtime::os_error_text;

std::optional<std::uint16_t> read_port(const json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    return std::nullopt;  // negative, too large, or with a fraction or exponent
}

std::optional<Saved> from_fields(const json* address, const json* fingerprint, const json* port) {
    if (!address || !fingerprint || !address->is_string() || !fingerprint->is_string()) return std::nullopt;
    Saved saved{address->get<std::string>(), fingerprint->get<std::string>(), 0};
    if (port) {
        auto value = read_port(*port);
        if (!value) return std::nullopt;
        saved.port = *value;
    }
    return saved;
}

std::mutex& writer_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A new file beside `path`, its name unique in this process and created only if no file has it (a stale one
// left by a crash is passed over). Its mode is the one a plain create of server.json would give.
std::expected<std::pair<std::filesystem::path, int>, std::string> create_temporary(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temporary = path;
        temporary += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{std::move(temporary), fd};
        if (errno != EEXIST || attempt == kTemporaryAttempts) return std::unexpected(os_error_text(errno));
    }
}

// Writes all of `text`: a short write goes on with the rest, an interrupted one is repeated.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return std::unexpected("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) return std::unexpected(os_error_text(error));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> server_json_path(const DataDir& data_dir) {
    if (!data_dir) return std::unexpected(data_dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return *data_dir / kFileName;
}

std::optional<Saved> parse_saved_server(std::string_view bytes) {
    // The JSON reader would pass over a byte-order mark; the file format has none. It would also stop at a NUL
    // byte and take what came before as the whole file.
    if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) return std::nullopt;

    // Duplicate keys are an error, which the DOM would hide by keeping the last one.
    bool duplicate = false;
    bool seen[3] = {false, false, false};
    const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            static constexpr std::string_view kKeys[] = {"address", "fingerprint", "port"};
            for (std::size_t i = 0; i < 3; ++i) {
                if (parsed == kKeys[i]) {
                    duplicate = duplicate || seen[i];
                    seen[i] = true;
                }
            }
        }
        return true;
    };
    const json value = json::parse(bytes.begin(), bytes.end(), watch_keys, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;

    if (value.is_object()) {
        auto member = [&](const char* key) -> const json* {
            const auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        return from_fields(member("address"), member("fingerprint"), member("port"));
    }
    if (value.is_array() && (value.size() == 2 || value.size() == 3))
        return from_fields(&value[0], &value[1], value.size() == 3 ? &value[2] : nullptr);
    return std::nullopt;
}

std::optional<Saved> load_saved_server(const DataDir& data_dir) {
    const auto path = server_json_path(data_dir);
    if (!path) return std::nullopt;
    // Opened without waiting: a FIFO put in the file's place would otherwise hold the caller (the window's thread
    // at start) until something writes to it. Only a regular file is read; a link to one is followed.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat status {};
    bool whole = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (whole) bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), kMaxSavedFileBytes));
    char chunk[4096];
    while (whole) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || bytes.size() + static_cast<std::size_t>(got) > kMaxSavedFileBytes) {
            whole = got == 0;
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!whole) return std::nullopt;
    return parse_saved_server(bytes);
}

std::string serialize_saved_server(const Saved& saved) {
    nlohmann::ordered_json record;
    record["address"] = saved.address;
    record["fingerprint"] = saved.fingerprint;
    record["port"] = saved.port;
    return record.dump(2);
}

std::expected<void, std::string> write_saved_server(const DataDir& data_dir, const Saved& saved) {
    const auto path = server_json_path(data_dir);
    if (!path) return std::unexpected(path.error());
    const std::string text = serialize_saved_server(saved);
    // A file the reader would refuse would lose the record at the next start while the write seemed to succeed.
    if (text.size() > kMaxSavedFileBytes)
        return std::unexpected("serveur non enregistré : server.json ferait " + std::to_string(text.size()) +
                               " octets, au-delà de la limite de " + std::to_string(kMaxSavedFileBytes));

    // One writer at a time: two connections finishing together each replace the whole file in turn.
    std::lock_guard lock(writer_mutex());
    auto temporary = create_temporary(*path);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    const auto& [temporary_path, fd] = *temporary;
    auto written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
    // A failed close can be the first report of a failed write (on network file systems).
    if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
    if (written && ::rename(temporary_path.c_str(), path->c_str()) != 0) written = std::unexpected(os_error_text(errno));
    if (!written) {
        ::unlink(temporary_path.c_str());  // the record in place stays as it was
        return written;
    }
    // The rename itself reaches the disk only with the folder.
    return sync_folder(path->parent_path());
}

std::expected<void, std::string> delete_saved_server(const DataDir& data_dir) {
    const auto path = server_json_path(data_dir);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(writer_mutex());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace vyr::shell
