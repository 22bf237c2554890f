/*
 * Tests the access rules: wildcard pattern matching, the core permission tables and their default
 * sets, and decide_route's choice between application, module and refused for each kind of caller.
 * The default grants come from every core module's default set, granted to window "main". The
 * routing test adds two program grants on top of them.
 */
#include "vyr/webview/access.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vyr::webview {
namespace {

// Matching is case-sensitive and anchored at both ends. `*` matches any run, including an empty
// one; `?` matches exactly one character. So "m?in" fails on "min", and "*a*a*a*a*" fails on
// "banana", which has only three a's.
TEST(Pattern, MatchesWildcardsAndLiterals) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    } cases[] = {
        {"main", "main", true},       {"main", "mains", false},    {"main", "Main", false},
        {"main", "", false},          {"", "", true},              {"*", "", true},
        {"*", "anything", true},      {"m*", "main", true},        {"*n", "main", true},
        {"m*n", "main", true},        {"m*n", "mainx", false},     {"m?in", "main", true},
        {"m?in", "min", false},       {"*a*a*", "banana", true},   {"*a*a*a*a*", "banana", false},
        {"a*b*c", "aXbYbZc", true},   {"a*b*c", "aXbYbZ", false},  {"**", "x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pattern_matches(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    }
}

// Each default-set command gets exactly one grant, for window "main" and local pages only. The
// module counts add up to the total: 8+4+5+22+8+1+12+4+28 = 92.
TEST(CorePermissions, DefaultSetsHoldTheModulesCommands) {
    PermissionTables tables = core_permissions();
    std::vector<std::string_view> modules(std::begin(kCoreModules), std::end(kCoreModules));
    GrantTable grants = grant_default_sets(tables, modules, Grant{.windows = {"main"}});

    const std::map<std::string, std::size_t> expected = {
        {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
    };
    std::map<std::string, std::size_t> counted;
    for (const auto& [command, entry] : grants) {
        // The module is the text before the first dot, so "menu.create" counts under "menu".
        counted[command.substr(0, command.find('.'))]++;
        ASSERT_EQ(entry.size(), 1u) << command;
        EXPECT_EQ(entry[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(entry[0].webviews.empty());
        EXPECT_EQ(entry[0].context, PageContext::Local);
        EXPECT_TRUE(is_module_command(tables, command)) << command;
    }
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(grants.size(), 92u);

    // Window setters are defined but stay out of the default set.
    for (std::string_view setter : {"window.set_title", "window.close", "window.maximize"}) {
        EXPECT_TRUE(is_module_command(tables, setter)) << setter;
        EXPECT_FALSE(grants.contains(setter)) << setter;
    }
    // toggle_maximize is in the default set even though maximize is not.
    EXPECT_TRUE(grants.contains("window.toggle_maximize"));
    // Program commands such as saved_server are not module commands.
    EXPECT_FALSE(is_module_command(tables, "saved_server"));
}

// Within each module, the allow lists together and the deny lists together must each equal the
// command list exactly. No command may be listed twice, permission ids must be unique, and each
// default-set id must name one of the module's permissions.
TEST(CorePermissions, EveryCommandHasAnAllowAndADenyPermission) {
    for (const ModulePermissions& table : core_permissions()) {
        std::set<std::string> allowed, denied, ids;
        for (const Permission& permission : table.permissions) {
            EXPECT_TRUE(ids.insert(permission.identifier).second) << permission.identifier;
            allowed.insert(permission.allow.begin(), permission.allow.end());
            denied.insert(permission.deny.begin(), permission.deny.end());
        }
        std::set<std::string> commands(table.commands.begin(), table.commands.end());
        EXPECT_EQ(commands.size(), table.commands.size()) << table.module;
        EXPECT_EQ(allowed, commands) << table.module;
        EXPECT_EQ(denied, commands) << table.module;
        for (const std::string& id : table.default_set) EXPECT_TRUE(ids.contains(id)) << id;
    }
}

TEST(AccessRule, RoutesEachCallerAndCommand) {
    PermissionTables tables = core_permissions();
    std::vector<std::string_view> modules(std::begin(kCoreModules), std::end(kCoreModules));
    GrantTable grants = grant_default_sets(tables, modules, Grant{.windows = {"main"}});
    // A grant for remote pages, limited to loopback origins on any port; origins use the same
    // wildcards as names.
    grants["remote_ok"] = {Grant{.windows = {"main"}, .context = PageContext::Remote,
                                 .remote_origins = {"http://127.0.0.1:*"}}};
    // This grant names no window, only webviews whose label matches "side*".
    grants["labelled"] = {Grant{.webviews = {"side*"}}};

    const Caller local_main{.window = "main", .webview = "main", .local = true, .origin = "vyr://localhost"};
    const Caller local_other{.window = "other", .webview = "other", .local = true, .origin = "vyr://localhost"};
    const Caller relay_main{.window = "main", .webview = "main", .local = false, .origin = "http://127.0.0.1:8080"};
    const Caller elsewhere{.window = "main", .webview = "main", .local = false, .origin = "http://example.test"};
    const Caller local_side{.window = "win", .webview = "side-1", .local = true, .origin = "vyr://localhost"};

    struct Case {
        std::string_view command;
        const Caller& caller;
        Route route;
    } cases[] = {
        // Program commands from local pages need no grant, whatever the window.
        {"saved_server", local_main, Route::Application},
        {"saved_server", local_other, Route::Application},
        {"no_such_command", local_main, Route::Application},
        // From any other page they need one.
        {"connect_server", relay_main, Route::Refused},
        {"remote_ok", relay_main, Route::Application},
        {"remote_ok", elsewhere, Route::Refused},
        {"remote_ok", local_other, Route::Application},
        // Module commands need a grant for the window and the page.
        {"app.name", local_main, Route::Module},
        {"app.name", local_other, Route::Refused},
        {"app.name", relay_main, Route::Refused},
        {"window.set_title", local_main, Route::Refused},
        {"window.toggle_maximize", local_main, Route::Module},
        {"menu.create", local_main, Route::Module},
        // A grant may name the webview instead of the window.
        {"labelled", local_side, Route::Application},
        {"labelled", relay_main, Route::Refused},
    };
    // decide_route is told separately whether the command is a module command; that flag picks
    // between the Application and Module routes.
    for (const Case& c : cases) {
        EXPECT_EQ(decide_route(c.command, is_module_command(tables, c.command), c.caller, grants), c.route)
            << c.command << " from " << c.caller.window << " " << c.caller.origin;
    }
}

}  // namespace
}  // namespace vyr::webview
