#pragma once
// The global object through which the shell's pages reach the application: app.js calls
// window.__VYR_SHELL__.invoke(command, args), and the webview layer injects that object into its pages.
// The name is long and marked so that no bastion page script can mean anything else by it.

#include <string_view>

namespace vyr::assets {

inline constexpr std::string_view kScriptApiGlobal = "__VYR_SHELL__";
inline constexpr std::string_view kScriptApiInvoke = "invoke";

}  // namespace vyr::assets
