#include "vyr/shell/config.hpp"

#include "vyr/assets/script_api.hpp"
#include "vyr/shell/resources.hpp"
#include "vyr/webview/access.hpp"
#include "vyr/webview/webview.hpp"

namespace vyr::shell {
namespace {

class EmbeddedAssets final : public webview::AssetSource {
public:
    explicit EmbeddedAssets(assets::AssetRecord record) : record_(record) {}

    std::optional<webview::ServedAsset> get(std::string_view key) const override {
        const assets::EmbeddedAsset* asset = record_.find(key);
        if (!asset) return std::nullopt;
        std::optional<std::string> body = assets::decode(*asset);
        if (!body) return std::nullopt;
        return webview::ServedAsset{std::move(*body), std::string(assets::content_type(key))};
    }

    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const assets::EmbeddedAsset& asset : record_.table) out.emplace_back(asset.key);
        return out;
    }

    std::vector<std::string> hashes_for(std::string_view page) const override {
        std::vector<std::string> out;
        for (std::string_view hash : record_.hashes_for(page)) out.emplace_back(hash);
        return out;
    }

private:
    assets::AssetRecord record_;
};

}  // namespace

std::string page_policy() {
    // connect-src admits the shell's command channel only, in its custom-scheme and its plain-HTTP form.
    return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: " +
           std::string(webview::kIpcHttpOrigin);
}

webview::Config app_config() {
    return webview::Config{
        .product_name = std::string(kProductName),
        .version = std::string(kVersion),
        .identifier = std::string(kIdentifier),
        .page_folder = "../ui",
        .global_script_api = true,
        .windows = {},
        .content_security_policy = page_policy(),
        .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
        .module_settings = {},
    };
}

webview::PackageInfo package_info() {
    return webview::PackageInfo{
        .name = std::string(kProductName),
        .version = webview::SemVer{.major = 0, .minor = 13, .patch = 0},
        .authors = "",
        .description = std::string(kDescription),
        .package_name = "vyr-app",
    };
}

std::shared_ptr<const webview::AssetSource> asset_source(assets::AssetRecord record) {
    return std::make_shared<EmbeddedAssets>(record);
}

webview::GrantTable app_grants(const webview::PermissionTables& permissions) {
    std::vector<std::string_view> modules(std::begin(webview::kCoreModules), std::end(webview::kCoreModules));
    return webview::grant_default_sets(
        permissions, modules,
        webview::Grant{.windows = {std::string(kMainWindow)}, .webviews = {}, .context = webview::PageContext::Local});
}

webview::Context build_app_context(assets::AssetRecord record) {
    webview::Context context;
    context.config = app_config();
    context.package = package_info();
    context.assets = asset_source(record);
    context.default_window_icon = load_icon(embedded_resources(), kLargeIconSize);
    context.permissions = webview::core_permissions();
    context.grants = app_grants(context.permissions);
    context.script_api_bundle = webview::script_api_bundle(assets::kScriptApiGlobal, assets::kScriptApiInvoke);
    return context;
}

}  // namespace vyr::shell
