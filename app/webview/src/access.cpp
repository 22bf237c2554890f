/*
 * Turns a fixed list of module commands into the shell's permission tables, builds a grant table
 * from the default sets of the chosen modules, and routes each call to the program, to a shell
 * module, or to refusal. `core_permissions` produces the tables that `grant_default_sets` and
 * `is_module_command` read. `decide_route` uses the grant table together with the wildcard label
 * matcher.
 */
#include "vyr/webview/access.hpp"

#include <algorithm>
#include <initializer_list>

namespace vyr::webview {
namespace {

struct ModuleSpec {
    std::string_view module;
    std::initializer_list<std::string_view> defaults;  // commands of the default set
    std::initializer_list<std::string_view> others;    // defined, but granted only by name
};

// The module commands the shell defines. The default sets are what a program grants when it takes a module's
// defaults; the window setters are left out of them so that no page resizes or closes a window unless the
// program says so.
const ModuleSpec kModules[] = {
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     {}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"window",
     {"list", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen", "is_minimized",
      "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
      "is_closable", "is_visible", "is_enabled", "is_always_on_top", "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "scale_factor", "title", "theme",
      "activity_name", "scene_identifier", "toggle_maximize"},
     {"set_title", "maximize", "unmaximize", "minimize", "show", "hide", "set_focus", "close"}},
    {"webview", {"list", "position", "size", "toggle_devtools"}, {}},
    {"app",
     {"name", "version", "identifier", "bundle_type", "shell_version", "multi_window", "register_listener",
      "remove_listener"},
     {}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"resources", {"close"}, {}},
    {"menu",
     {"create", "default_menu", "items", "get", "append", "prepend", "insert", "remove", "remove_at", "is_checked",
      "set_checked", "is_enabled", "set_enabled", "set_accelerator", "set_icon", "text", "set_text", "popup",
      "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu"},
     {}},
    {"tray",
     {"create", "find", "remove", "set_icon", "set_icon_as_template", "set_menu", "set_menu_on_left_click",
      "set_tooltip", "set_title", "set_visible", "is_visible", "set_temp_folder"},
     {}},
};

// For example, "window" and "title" give "window.title", the form stored in the tables and grant
// keys.
std::string full_name(std::string_view module, std::string_view command) {
    return std::string(module) + "." + std::string(command);
}

// Each command gets an "allow-X" permission listing its full name and a "deny-X" permission
// listing it under deny. Only the allow identifier can join the default set. For example, window's
// "close" yields allow-close and deny-close, and neither is in the default set.
void add_command(ModulePermissions& table, std::string_view module, std::string_view command, bool in_default) {
    std::string name = full_name(module, command);
    std::string allow = "allow-" + std::string(command);
    table.permissions.push_back({allow, {name}, {}});
    table.permissions.push_back({"deny-" + std::string(command), {}, {name}});
    if (in_default) table.default_set.push_back(allow);
    table.commands.push_back(std::move(name));
}

}  // namespace

// Tables follow kModules order. Within a module, default commands come before the others, so
// `commands` keeps that order too.
PermissionTables core_permissions() {
    PermissionTables tables;
    for (const ModuleSpec& spec : kModules) {
        ModulePermissions table{.module = std::string(spec.module)};
        for (std::string_view command : spec.defaults) add_command(table, spec.module, command, true);
        for (std::string_view command : spec.others) add_command(table, spec.module, command, false);
        tables.push_back(std::move(table));
    }
    return tables;
}

// Unknown modules and identifiers are skipped without error, and deny lists are not read. Each
// command granted maps to a one-element list holding `grant`; a module named twice just writes the
// same entry again.
GrantTable grant_default_sets(const PermissionTables& tables, const std::vector<std::string_view>& modules,
                              const Grant& grant) {
    GrantTable grants;
    for (std::string_view module : modules) {
        auto table = std::ranges::find(tables, module, &ModulePermissions::module);
        if (table == tables.end()) continue;
        for (const std::string& id : table->default_set) {
            auto permission = std::ranges::find(table->permissions, id, &Permission::identifier);
            if (permission == table->permissions.end()) continue;
            for (const std::string& command : permission->allow) grants[command] = {grant};
        }
    }
    return grants;
}

// Matches only full dotted names across all modules, defaults and others alike; "window.close"
// counts, but "close" does not.
bool is_module_command(const PermissionTables& tables, std::string_view command) {
    return std::ranges::any_of(tables, [&](const ModulePermissions& table) {
        return std::ranges::find(table.commands, command) != table.commands.end();
    });
}

// For example, "*b" against "abb": the star first matches nothing, 'a' fails, so matching restarts
// at t=1. 'b' matches, but the pattern ends at t=2, so it backtracks again and ends with p at the
// pattern's end. An empty pattern matches only empty text, and '?' never matches nothing.
bool pattern_matches(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point: linear in practice, no recursion on long labels.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++, resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1, t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// The label check passes if either the window list or the webview list matches, and an empty list
// matches nothing. A Local grant admits only local pages. A Remote grant admits only non-local
// pages whose origin matches one of its origin patterns, with the same wildcards.
bool grant_admits(const Grant& grant, const Caller& caller) {
    auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](const std::string& pattern) { return pattern_matches(pattern, label); });
    };
    if (!matches(grant.windows, caller.window) && !matches(grant.webviews, caller.webview)) return false;
    if (grant.context == PageContext::Local) return caller.local;
    return !caller.local && matches(grant.remote_origins, caller.origin);
}

}  // namespace

// For example, a local page calling a program command "save" reaches the program with no grant
// lookup, while "window.close" from the same page needs a matching grant. A remote page needs a
// grant for either kind. Commands with no grant entry are refused.
Route decide_route(std::string_view command, bool module_command, const Caller& caller, const GrantTable& grants) {
    if (!module_command && caller.local) return Route::Application;
    auto entry = grants.find(command);
    if (entry != grants.end() &&
        std::ranges::any_of(entry->second, [&](const Grant& grant) { return grant_admits(grant, caller); })) {
        return module_command ? Route::Module : Route::Application;
    }
    return Route::Refused;
}

}  // namespace vyr::webview
