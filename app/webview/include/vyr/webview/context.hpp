#pragma once
// What a program tells the webview shell about itself, fixed when the program is built: its configuration,
// package information, page assets, default window icon, and the tables that decide which page may call which
// command. The shell reads the context and never changes it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::webview {

// The shell serves its own pages under this origin; a page is "local" exactly when its origin is this one.
inline constexpr std::string_view kAssetScheme = "vyr";
inline constexpr std::string_view kAssetOrigin = "vyr://localhost";
// The command channel. Pages reach it with fetch() under the custom scheme; the plain-HTTP form is the host the
// shell reserves under the loopback name, named in page policies so that either form of the channel is admitted.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";

// An RGBA image: width x height pixels, four bytes each, rows from top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// An asset ready to be served: the decoded bytes and the content type they go out with.
struct ServedAsset {
    std::string body;
    std::string content_type;
};

// The page assets behind the shell's asset interface. Implementations are immutable and safe from any thread.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The asset under its exact key ("/index.html"), decoded; none when there is no such key or it cannot be decoded.
    virtual std::optional<ServedAsset> get(std::string_view key) const = 0;
    virtual std::vector<std::string> keys() const = 0;
    // The script sources ("'sha256-…'") that an HTML page's policy admits besides 'self'.
    virtual std::vector<std::string> hashes_for(std::string_view page) const = 0;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;

    std::string text() const;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// A window the shell opens by itself when it starts, before the setup step.
struct WindowConfig {
    std::string label;
    std::string page;  // an asset path such as "index.html"
    std::string title;
    double width = 800;
    double height = 600;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the per-user data folder
    std::string page_folder;
    bool global_script_api = false;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;  // for the shell's own HTML pages; completed with script-src when served
    std::vector<std::string> icons;       // packaging icons, relative to the configuration's folder
    std::map<std::string, nlohmann::json> module_settings;
};

// Which pages a grant admits.
enum class PageContext { Local, Remote };

// One grant of a command: the calling window's label must match one of `windows` or the webview's label one of
// `webviews` (patterns with * and ?), and the page must fit `context` (for Remote, its origin one of
// `remote_origins`).
struct Grant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    PageContext context = PageContext::Local;
    std::vector<std::string> remote_origins;
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// The shell's own definitions for one of its core modules: each command has an allow and a deny permission,
// and the default set names the permissions a program gets when it grants the module's defaults.
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct ModulePermissions {
    std::string module;
    std::vector<std::string> commands;  // full command names, "window.title"
    std::vector<Permission> permissions;
    std::vector<std::string> default_set;  // permission identifiers
};

using PermissionTables = std::vector<ModulePermissions>;

struct Context {
    Config config;
    PackageInfo package;
    std::shared_ptr<const AssetSource> assets;
    std::optional<Image> default_window_icon;
    PermissionTables permissions;
    GrantTable grants;
    // The script that defines the global script API in every top-level page of the shell's windows; present when
    // the configuration switches the API on (see script_api_bundle()).
    std::optional<std::string> script_api_bundle;
};

}  // namespace vyr::webview
