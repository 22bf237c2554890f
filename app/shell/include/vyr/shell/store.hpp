#pragma once
// server.json: the one bastion this user last connected to, in the application's data folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::shell {

struct Saved {
    std::string address;      // target_origin of the bastion
    std::string fingerprint;  // as the user accepted it, not normalised
    std::uint16_t port = 0;   // where its relay listened on 127.0.0.1

    friend bool operator==(const Saved&, const Saved&) = default;
};

// The largest server.json the store reads. The record is a few hundred bytes; a larger file is not one the program
// wrote, and the writer refuses a record whose file would be larger, so that what it writes always reads back.
inline constexpr std::size_t kMaxSavedFileBytes = 1024 * 1024;

// Where the data folder comes from: the shell's per-application folder, or its error text.
using DataDir = std::expected<std::filesystem::path, std::string>;

// The folder (created with its parents) joined with "server.json".
std::expected<std::filesystem::path, std::string> server_json_path(const DataDir& data_dir);

// The saved record, or none for a missing, unreadable, oversized or malformed file, or for anything but a regular
// file in its place (a FIFO, a device, a folder), which is left as it is. Never waits for a writer.
std::optional<Saved> load_saved_server(const DataDir& data_dir);

// The strict reader: one JSON object or array, nothing before or after but JSON whitespace, no NUL byte.
std::optional<Saved> parse_saved_server(std::string_view bytes);

// The five-line, two-space-indented form, without a final line end.
std::string serialize_saved_server(const Saved& saved);

// Replaces the file whole: the record goes to a new file in the same folder, flushed to disk, then renamed over
// the old one. Writers in this process take turns. On failure the previous file is left as it was (unless only
// the final flush of the folder failed) and the error is the system's text. A record whose file would pass
// kMaxSavedFileBytes is refused before anything is written, with a text of its own.
std::expected<void, std::string> write_saved_server(const DataDir& data_dir, const Saved& saved);

// Removes server.json, in turn with the writers; a missing file is no error.
std::expected<void, std::string> delete_saved_server(const DataDir& data_dir);

}  // namespace vyr::shell
