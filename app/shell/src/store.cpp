#include "vyr/shell/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace vyr::shell {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFileName = "server.json";

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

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

}  // namespace

std::expected<std::filesystem::path, std::string> server_json_path(const DataDir& data_dir) {
    if (!data_dir) return std::unexpected(data_dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return *data_dir / kFileName;
}

std::optional<Saved> parse_saved_server(std::string_view bytes) {
    // The JSON reader would pass over a byte-order mark; the file format has none.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;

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
    std::ifstream file(*path, std::ios::binary);
    if (!file) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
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

    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string_view left = text;
    std::expected<void, std::string> result;
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = std::unexpected(os_error_text(errno));
            break;
        }
        if (n == 0) {
            result = std::unexpected("failed to write whole buffer");
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

std::expected<void, std::string> delete_saved_server(const DataDir& data_dir) {
    const auto path = server_json_path(data_dir);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace vyr::shell
