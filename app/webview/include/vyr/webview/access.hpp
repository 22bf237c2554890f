#pragma once
// Who may call which command: the shell's module commands and their permissions, the grant table built from
// them, and the access rule applied to every call.

#include <string>
#include <string_view>
#include <vector>

#include "vyr/webview/context.hpp"

namespace vyr::webview {

// The shell's core modules, in the order their default sets are granted.
inline constexpr std::string_view kCoreModules[] = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray",
};

// The shell's permission definitions for its core modules.
PermissionTables core_permissions();

// The commands that the default sets of `modules` allow, each with the one grant given.
GrantTable grant_default_sets(const PermissionTables& tables, const std::vector<std::string_view>& modules,
                              const Grant& grant);

bool is_module_command(const PermissionTables& tables, std::string_view command);

// A window-label pattern: '*' matches any run of characters, '?' any one character, everything else itself.
bool pattern_matches(std::string_view pattern, std::string_view text);

struct Caller {
    std::string_view window;
    std::string_view webview;
    bool local = false;       // the page is one the shell serves from its own assets
    std::string_view origin;  // as the engine reports it
};

enum class Route {
    Application,  // to the program's command handler
    Module,       // served by the shell itself
    Refused,      // "Command {} not allowed by ACL"
};

// The access rule: a program command from a local page goes to the program without any grant; every other call
// only when a grant of the command matches the calling window and page.
Route decide_route(std::string_view command, bool module_command, const Caller& caller, const GrantTable& grants);

}  // namespace vyr::webview
