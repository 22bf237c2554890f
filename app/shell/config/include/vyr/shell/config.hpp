#pragma once
// The packaged configuration: everything the program tells the webview shell about itself, fixed when it is built.
// build_app_context assembles it once per run into the packaged context that the shell's build takes.

#include <memory>
#include <string>
#include <string_view>

#include "vyr/assets/assets.hpp"
#include "vyr/webview/context.hpp"

namespace vyr::shell {

inline constexpr std::string_view kProductName = "Vyr";
inline constexpr std::string_view kVersion = "0.13.0";
// Names the per-user data folder that holds server.json.
inline constexpr std::string_view kIdentifier = "com.morvenhale.vyr";
inline constexpr std::string_view kDescription = "Application Vyr : bastion d'accès SSH, VNC et RDP";
// The one window the program opens, and the only one its module-command grants name.
inline constexpr std::string_view kMainWindow = "main";

// The local page's content security policy, before the shell adds its script-src directive.
std::string page_policy();

webview::Config app_config();
webview::PackageInfo package_info();

// The embedded-asset record behind the shell's asset interface: lookup by exact key, decoded from Brotli, with the
// content type of its extension; the hash list of a page.
std::shared_ptr<const webview::AssetSource> asset_source(assets::AssetRecord record);

// The default sets of the shell's nine core modules, granted to window "main" for local pages only.
webview::GrantTable app_grants(const webview::PermissionTables& permissions);

webview::Context build_app_context(assets::AssetRecord record);

}  // namespace vyr::shell
