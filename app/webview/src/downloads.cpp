// Downloads from the pages a window shows: where each one is saved, and what the window's handler hears of it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core.hpp"
#include "text.hpp"
#include "vyr/webview/download_names.hpp"

namespace vyr::webview {

using detail::AppCore;
using detail::WindowCore;

namespace {

// Candidates tried for one download: "name.ext", then "name (1).ext" and so on.
constexpr int kMaxNameCandidates = 10000;

std::filesystem::path default_download_folder() {
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// A name held for one download: an empty file made under it, which no other download (of this program or another)
// can then be given, although the engine creates its own file only later. The engine replaces it when the
// download completes.
struct Reservation {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// The first free candidate in `folder`, held; none when no candidate could be made (the folder cannot be written).
// A candidate whose partial file is left over from an earlier run is passed over: the engine would take it up.
std::optional<Reservation> reserve_name(const std::filesystem::path& folder, std::string_view suggested) {
    for (int n = 0; n < kMaxNameCandidates; ++n) {
        std::filesystem::path candidate = folder / download_file_name(suggested, n);
        struct stat status {};
        std::filesystem::path partial = candidate;
        partial += kPartialDownloadSuffix;
        if (::lstat(partial.c_str(), &status) == 0) continue;
        // O_EXCL: taken only if nothing has the name, not even a link.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        const bool known = ::fstat(fd, &status) == 0;
        ::close(fd);
        if (!known) return std::nullopt;
        return Reservation{std::move(candidate), status.st_dev, status.st_ino};
    }
    return std::nullopt;
}

// Gives a held name back when its download does not complete: the empty file goes, unless something else has
// taken its place meanwhile.
void release(const Reservation& held) {
    struct stat status {};
    if (::lstat(held.path.c_str(), &status) == 0 && status.st_dev == held.device && status.st_ino == held.inode &&
        status.st_size == 0)
        ::unlink(held.path.c_str());
}

struct DownloadRecord {
    std::shared_ptr<WindowCore> window;
    bool failed = false;
    std::optional<Reservation> held;
};

std::string download_url(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

bool report(const DownloadRecord& record, const DownloadEvent& event) {
    if (!record.window->on_download) return true;
    return record.window->on_download(AppCore::handle(record.window), event);
}

gboolean decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto& record = *static_cast<DownloadRecord*>(data);
    const std::filesystem::path folder = default_download_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    record.held = reserve_name(folder, suggested ? suggested : "");
    // Without a held name the engine is given the plain one and reports its own failure.
    std::filesystem::path destination =
        record.held ? record.held->path : folder / download_file_name(suggested ? suggested : "", 0);
    const bool go_ahead = report(record, DownloadRequested{download_url(download), destination});
    if (record.held && (!go_ahead || destination != record.held->path)) {
        release(*record.held);  // refused, or sent elsewhere by the handler
        record.held.reset();
    }
    if (!go_ahead) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The engine may replace the empty file that holds the name, and nothing else.
    webkit_download_set_allow_overwrite(download, record.held.has_value());
    webkit_download_set_destination(download, destination.c_str());
    return TRUE;
}

void download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadRecord*>(data)->failed = true; }

void download_finished(WebKitDownload* download, gpointer data) {
    auto& record = *static_cast<DownloadRecord*>(data);
    if (record.failed && record.held) release(*record.held);
    DownloadFinished finished{download_url(download), std::nullopt, !record.failed};
    const char* destination = webkit_download_get_destination(download);
    if (finished.success && destination && *destination) finished.path = destination;
    report(record, finished);
}

}  // namespace

std::string download_file_name(std::string_view suggested, int n) {
    std::filesystem::path name = std::filesystem::path(std::string(suggested)).filename();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::string stem = name.stem().string();
    std::string extension = name.extension().string();
    if (extension.size() > kMaxKeptExtensionBytes) {
        stem += extension;
        extension.clear();
    }
    const std::string number = n == 0 ? std::string() : detail::concat(" (", n, ")");
    const std::size_t room = kMaxFileNameBytes - kPartialDownloadSuffix.size() - number.size() - extension.size();
    if (stem.size() > room) {
        // Back to the start of the character the cut would split: UTF-8 continuation bytes are 10xxxxxx.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return stem + number + extension;
}

void AppCore::download_started(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto window = view ? window_for_view(view) : nullptr;
    if (!window) return;  // not one of ours: the engine's default handling
    auto* record = new DownloadRecord{std::move(window)};
    g_object_set_data_full(G_OBJECT(download), "vyr-download", record,
                           [](gpointer data) { delete static_cast<DownloadRecord*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), record);
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), record);
    g_signal_connect(download, "finished", G_CALLBACK(download_finished), record);
}

}  // namespace vyr::webview
