// The shell's module commands that GTK and WebKitGTK can answer as they are: the application's identity, window
// and webview queries (with the maximize toggle and the simple window setters), and path helpers. Menus, tray icons,
// the event bus and image resources would need machinery that no page of ours uses; those commands are refused
// with a text that says so.
#include <unistd.h>

#include <map>

#include "core.hpp"
#include "text.hpp"

#ifndef VYR_WEBVIEW_VERSION
// Used as the answer to app.shell_version when the build defines no version of its own.
#define VYR_WEBVIEW_VERSION "0.0.0"
#endif

namespace vyr::webview::detail {
namespace {

using json = nlohmann::json;
using Answer = std::expected<json, std::string>;

// Holds the application record and the invocation for one module command, and reads typed
// arguments from it; each reader answers with the shared missing-argument and wrong-type texts, so
// every command words its argument errors the same way.
struct Call {
    AppCore& app;
    const Invocation& invocation;

    std::expected<std::string, std::string> text(std::string_view name) const { return invocation.string_arg(name); }

    // Accepts only an array whose items are all strings: the loop stops at the first non-string,
    // so comparing sizes tells the two apart. For example, ["a", 1] gives a vector of 1 against an
    // array of 2 and is rejected. An empty array gives an empty vector.
    std::expected<std::vector<std::string>, std::string> texts(std::string_view name) const {
        auto member = invocation.args().find(name);
        if (member == invocation.args().end()) return std::unexpected(missing_arg_text(invocation.command(), name));
        std::vector<std::string> out;
        if (member->is_array()) {
            for (const json& item : *member) {
                if (!item.is_string()) break;
                out.push_back(item.get<std::string>());
            }
            if (out.size() == member->size()) return out;
        }
        return std::unexpected(wrong_arg_type_text(invocation.command(), name, "an array of strings"));
    }

    // Any JSON number, integer or floating, is read as a double, so integer arguments such as
    // listener ids come back as doubles.
    std::expected<double, std::string> number(std::string_view name) const {
        auto member = invocation.args().find(name);
        if (member == invocation.args().end()) return std::unexpected(missing_arg_text(invocation.command(), name));
        if (!member->is_number()) return std::unexpected(wrong_arg_type_text(invocation.command(), name, "a number"));
        return member->get<double>();
    }

    // The window named by the optional argument "label", else the calling window.
    std::expected<std::shared_ptr<WindowCore>, std::string> window() const {
        // Defaults to the window the call came from; an explicit "label" argument overrides it,
        // and it must be a string.
        std::string label = invocation.window_label();
        if (auto member = invocation.args().find("label"); member != invocation.args().end()) {
            if (!member->is_string()) {
                return std::unexpected(wrong_arg_type_text(invocation.command(), "label", "a string"));
            }
            label = member->get<std::string>();
        }
        // Searches a copy of the window list taken under the windows mutex, so the lock is not
        // held while matching. A window whose widget pointer is null is treated as absent even if
        // its label is still registered.
        for (auto& window : app.all_windows()) {
            if (window->label == label && window->window) return window;
        }
        return std::unexpected(detail::concat("there is no window labelled ", label));
    }
};

using Serve = Answer (*)(const Call&);

// ---- app

Answer register_listener(const Call& call) {
    // Ids are taken and stored under the module mutex, so concurrent calls get distinct ids: the
    // first call answers 1, the next 2, and so on. Only the event name is recorded here.
    auto event = call.text("event");
    if (!event) return std::unexpected(event.error());
    std::lock_guard lock(call.app.modules.mutex);
    std::uint64_t id = call.app.modules.next_listener++;
    call.app.modules.app_listeners.emplace(id, *event);
    return id;
}

// A negative id is refused before the cast to unsigned. An id that is unknown, or already removed,
// makes erase return 0, so removing id 3 twice fails the second time.
Answer remove_listener(const Call& call) {
    auto id = call.number("id");
    if (!id) return std::unexpected(id.error());
    std::lock_guard lock(call.app.modules.mutex);
    if (*id < 0 || call.app.modules.app_listeners.erase(static_cast<std::uint64_t>(*id)) == 0) {
        return std::unexpected(detail::concat("there is no listener ", *id));
    }
    return nullptr;
}

// ---- window

int scale(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget); }

// The JSON shapes used by every position and size answer below.
json point(int x, int y) { return {{"x", x}, {"y", y}}; }
json extent(int width, int height) { return {{"width", width}, {"height", height}}; }

// Gives an empty state set while the window has no GDK window yet, so every has_state query then
// answers false.
GdkWindowState state_of(const WindowCore& window) {
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// Looks up the target window and wraps what `query` returns as JSON. A failed lookup passes its
// error text through unchanged.
template <class Query>
Answer on_window(const Call& call, Query query) {
    auto window = call.window();
    if (!window) return std::unexpected(window.error());
    return json(query(**window));
}

// One handler per window-state bit: it answers whether that bit is set.
template <GdkWindowState Flag>
Answer has_state(const Call& call) {
    return on_window(call, [](WindowCore& window) { return (state_of(window) & Flag) != 0; });
}

// Adapts a GtkWindow getter and turns its gboolean into a JSON true or false.
template <gboolean (*Get)(GtkWindow*)>
Answer window_flag(const Call& call) {
    return on_window(call, [](WindowCore& window) { return Get(GTK_WINDOW(window.window)) != 0; });
}

// Same as window_flag, for getters that take the GtkWidget.
template <gboolean (*Get)(GtkWidget*)>
Answer widget_flag(const Call& call) {
    return on_window(call, [](WindowCore& window) { return Get(window.window) != 0; });
}

// The frame extents include the decorations. An unrealized window gives an all-zero rectangle.
GdkRectangle frame(const WindowCore& window) {
    GdkRectangle rect{};
    if (GdkWindow* gdk = gtk_widget_get_window(window.window)) gdk_window_get_frame_extents(gdk, &rect);
    return rect;
}

// GDK reports geometry in logical units, and each value is multiplied by the monitor's scale
// factor to give device pixels: for example, x 1920 at factor 2 becomes 3840. A null monitor
// answers null, and a monitor with no model gets a null name.
json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    int factor = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", point(area.x * factor, area.y * factor)},
            {"size", extent(area.width * factor, area.height * factor)},
            {"work_area",
             {{"position", point(work.x * factor, work.y * factor)},
              {"size", extent(work.width * factor, work.height * factor)}}},
            {"scale_factor", factor}};
}

// Falls back to monitor 0 when the display names no primary. That may be null too, which
// monitor_json turns into null.
GdkMonitor* primary_monitor(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

// Labels come out in the map's order, sorted by label.
Answer window_list(const Call& call) {
    json labels = json::array();
    for (auto& window : call.app.all_windows()) labels.push_back(window->label);
    return labels;
}

// Compares the point, in device pixels, against each monitor's scaled rectangle with half-open
// bounds. A monitor at x 0 with width 1920 and factor 1 holds x 1919 but not x 1920. With no match
// the answer is null.
Answer monitor_from_point(const Call& call) {
    auto x = call.number("x");
    if (!x) return std::unexpected(x.error());
    auto y = call.number("y");
    if (!y) return std::unexpected(y.error());
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        int factor = gdk_monitor_get_scale_factor(monitor);
        if (*x >= area.x * factor && *x < (area.x + area.width) * factor && *y >= area.y * factor &&
            *y < (area.y + area.height) * factor) {
            return monitor_json(monitor);
        }
    }
    return nullptr;
}

// Monitors are listed in GDK's index order.
Answer available_monitors(const Call&) {
    GdkDisplay* display = gdk_display_get_default();
    json out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return out;
}

// Scales the pointer's logical screen position by the target window's factor. When the window
// lookup fails, factor 1 is used and that error is not reported.
Answer cursor_position(const Call& call) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("there is no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    auto window = call.window();
    int factor = window ? scale((*window)->window) : 1;
    return point(x * factor, y * factor);
}

// Dark when the dark preference is set or the theme name ends in "-dark", for example
// "Adwaita-dark". g_object_get hands back its own copy of the name string, which is why it is
// freed here.
Answer theme(const Call&) {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    bool dark = prefer_dark || (name && std::string_view(name).ends_with("-dark"));
    g_free(name);
    return dark ? "dark" : "light";
}

// Serves both the activity and scene commands with one fixed refusal that names the command
// called.
Answer no_activity(const Call& call) {
    return std::unexpected(detail::concat("command ", call.invocation.command(), " is not available: desktop windows have no activity or scene"));
}

// Runs a GtkWindow action on the target window and answers null.
template <void (*Action)(GtkWindow*)>
Answer window_action(const Call& call) {
    return on_window(call, [](WindowCore& window) {
        Action(GTK_WINDOW(window.window));
        return json(nullptr);
    });
}

// A window without a GDK window counts as not maximized, so toggling it maximizes.
void toggle_maximize(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
    maximized ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
}
// These wrappers give show and hide the GtkWindow signature that window_action takes as its
// template argument.
void show_window(GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }
void hide_window(GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); }

// The title is checked before the window lookup. The lambda captures it by reference, which works
// because on_window calls the lambda before returning.
Answer set_title(const Call& call) {
    auto title = call.text("title");
    if (!title) return std::unexpected(title.error());
    return on_window(call, [&](WindowCore& window) {
        gtk_window_set_title(GTK_WINDOW(window.window), title->c_str());
        return json(nullptr);
    });
}

// ---- webview

Answer webview_list(const Call& call) {
    // Each window holds exactly one webview, so a webview's label and its window's label are the
    // same.
    json out = json::array();
    for (auto& window : call.app.all_windows()) {
        out.push_back({{"label", window->label}, {"window_label", window->label}});
    }
    return out;
}

// Developer extras are switched on first, because the inspector is only available with them. An
// inspector that has a web view is open, so the toggle closes it; otherwise it shows it.
Answer toggle_devtools(const Call& call) {
    return on_window(call, [](WindowCore& window) {
        WebKitSettings* settings = webkit_web_view_get_settings(window.view);
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return json(nullptr);
    });
}

// ---- path

std::string path_text(const std::filesystem::path& path) { return path.empty() ? "." : path.string(); }

// Resolves the folder the same way as the XDG rule in app.cpp, but falls back to GLib's home
// folder rather than HOME, so the result is never empty.
std::filesystem::path xdg(const char* variable, const char* under_home) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return std::filesystem::path(g_get_home_dir()) / under_home;
}

// GLib's special folders can be unset, and then the command fails. The app_ folders add the
// application identifier under their base. The runtime folder has no fallback: only an absolute
// XDG_RUNTIME_DIR is accepted.
std::expected<std::filesystem::path, std::string> directory(const AppCore& app, std::string_view name) {
    const std::string& id = app.context.config.identifier;
    static const std::map<std::string_view, GUserDirectory, std::less<>> special = {
        {"desktop", G_USER_DIRECTORY_DESKTOP},     {"documents", G_USER_DIRECTORY_DOCUMENTS},
        {"download", G_USER_DIRECTORY_DOWNLOAD},   {"music", G_USER_DIRECTORY_MUSIC},
        {"pictures", G_USER_DIRECTORY_PICTURES},   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
        {"templates", G_USER_DIRECTORY_TEMPLATES}, {"videos", G_USER_DIRECTORY_VIDEOS},
    };
    if (auto found = special.find(name); found != special.end()) {
        const char* dir = g_get_user_special_dir(found->second);
        if (!dir) return std::unexpected(detail::concat("the ", name, " folder is not set on this system"));
        return dir;
    }
    if (name == "home") return g_get_home_dir();
    if (name == "temp") return g_get_tmp_dir();
    if (name == "data") return xdg("XDG_DATA_HOME", ".local/share");
    if (name == "config") return xdg("XDG_CONFIG_HOME", ".config");
    if (name == "cache") return xdg("XDG_CACHE_HOME", ".cache");
    if (name == "state") return xdg("XDG_STATE_HOME", ".local/state");
    if (name == "app_data") return xdg("XDG_DATA_HOME", ".local/share") / id;
    if (name == "app_config") return xdg("XDG_CONFIG_HOME", ".config") / id;
    if (name == "app_cache") return xdg("XDG_CACHE_HOME", ".cache") / id;
    if (name == "app_state") return xdg("XDG_STATE_HOME", ".local/state") / id;
    if (name == "runtime") {
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        if (dir && dir[0] == '/') return dir;
        return std::unexpected("the runtime folder is not set on this system");
    }
    return std::unexpected(detail::concat("there is no folder called ", name));
}

// The optional "path" is appended to the folder. An absolute path replaces it, as
// std::filesystem's /= does. For example, "home" with "../x" gives /home/user/../x, which
// normalizes to /home/x.
Answer resolve_directory(const Call& call) {
    auto name = call.text("directory");
    if (!name) return std::unexpected(name.error());
    auto dir = directory(call.app, *name);
    if (!dir) return std::unexpected(dir.error());
    if (auto member = call.invocation.args().find("path"); member != call.invocation.args().end()) {
        if (!member->is_string()) return std::unexpected(wrong_arg_type_text(call.invocation.command(), "path", "a string"));
        *dir /= member->get<std::string>();
    }
    return path_text(dir->lexically_normal());
}

// Starts from the base that `fold` gives and appends each part. lexically_normal keeps a trailing
// separator, as in "a/b/", so it is trimmed here, but a lone "/" is kept. An empty result answers
// ".".
template <class Fold>
Answer on_paths(const Call& call, Fold fold) {
    auto paths = call.texts("paths");
    if (!paths) return std::unexpected(paths.error());
    std::filesystem::path out = fold();
    for (const std::string& part : *paths) out /= part;  // an absolute part replaces what came before
    out = out.lexically_normal();
    std::string text = path_text(out);
    if (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

// If the current folder cannot be read, current_path leaves the path empty, and the result is then
// relative.
Answer resolve(const Call& call) {
    return on_paths(call, [] {
        std::error_code error;
        return std::filesystem::current_path(error);
    });
}
// Starts from an empty path, so the result is relative unless some part is absolute.
Answer join(const Call& call) {
    return on_paths(call, [] { return std::filesystem::path(); });
}

// Reads the required "path" argument and hands it to `map`, whose own answer is returned as is.
template <class Map>
Answer on_path(const Call& call, Map map) {
    auto path = call.text("path");
    if (!path) return std::unexpected(path.error());
    return map(std::filesystem::path(*path));
}

Answer normalize(const Call& call) {
    return on_path(call, [](const std::filesystem::path& path) -> Answer { return path_text(path.lexically_normal()); });
}
Answer dirname(const Call& call) {
    return on_path(call, [](const std::filesystem::path& path) -> Answer { return path_text(path.parent_path()); });
}
// Answers without the leading dot: "a.tar.gz" gives "gz". A name like ".bashrc" has no extension
// under std::filesystem and is rejected.
Answer extname(const Call& call) {
    return on_path(call, [](const std::filesystem::path& path) -> Answer {
        std::string ext = path.extension().string();
        if (ext.empty()) return std::unexpected("the path has no extension");
        return ext.substr(1);
    });
}
// A non-string "ext" is ignored, not rejected. The suffix is only cut when the name is longer than
// it, so "x.js" with ext "x.js" stays whole. A path ending in a separator has an empty file name.
Answer basename(const Call& call) {
    std::string strip;
    if (auto member = call.invocation.args().find("ext"); member != call.invocation.args().end() && member->is_string()) {
        strip = member->get<std::string>();
    }
    return on_path(call, [&](const std::filesystem::path& path) -> Answer {
        std::string name = path.filename().string();
        if (!strip.empty() && name.size() > strip.size() && name.ends_with(strip)) name.resize(name.size() - strip.size());
        return name;
    });
}
// A purely lexical check: the file system is not consulted.
Answer is_absolute(const Call& call) {
    return on_path(call, [](const std::filesystem::path& path) -> Answer { return path.is_absolute(); });
}

// A function-local static, built once on first use; C++ makes that first initialization
// thread-safe. std::less<> lets a string_view command look up the string keys without a copy.
const std::map<std::string, Serve, std::less<>>& served() {
    static const std::map<std::string, Serve, std::less<>> table = {
        {"app.name", [](const Call& c) -> Answer { return c.app.context.config.product_name; }},
        {"app.version", [](const Call& c) -> Answer { return c.app.context.config.version; }},
        {"app.identifier", [](const Call& c) -> Answer { return c.app.context.config.identifier; }},
        // Started from the build tree or an install alike; no package format is known to the shell.
        {"app.bundle_type", [](const Call&) -> Answer { return nullptr; }},
        {"app.shell_version", [](const Call&) -> Answer { return VYR_WEBVIEW_VERSION; }},
        {"app.multi_window", [](const Call&) -> Answer { return true; }},
        {"app.register_listener", register_listener},
        {"app.remove_listener", remove_listener},

        {"window.list", window_list},
        {"window.inner_position",
         [](const Call& c) {
             // Reads the origin of the view's GDK window in root coordinates, scaled by the
             // window's factor. An unrealized view answers 0, 0.
             return on_window(c, [](WindowCore& w) {
                 int x = 0, y = 0;
                 if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.view))) gdk_window_get_origin(gdk, &x, &y);
                 return point(x * scale(w.window), y * scale(w.window));
             });
         }},
        {"window.outer_position",
         [](const Call& c) {
             return on_window(c, [](WindowCore& w) {
                 GdkRectangle r = frame(w);
                 return point(r.x * scale(w.window), r.y * scale(w.window));
             });
         }},
        {"window.inner_size",
         [](const Call& c) {
             // The view's allocated size, in logical pixels, times the view's own scale factor.
             return on_window(c, [](WindowCore& w) {
                 GtkWidget* view = GTK_WIDGET(w.view);
                 return extent(gtk_widget_get_allocated_width(view) * scale(view),
                               gtk_widget_get_allocated_height(view) * scale(view));
             });
         }},
        {"window.outer_size",
         [](const Call& c) {
             return on_window(c, [](WindowCore& w) {
                 GdkRectangle r = frame(w);
                 return extent(r.width * scale(w.window), r.height * scale(w.window));
             });
         }},
        {"window.is_fullscreen", has_state<GDK_WINDOW_STATE_FULLSCREEN>},
        {"window.is_minimized", has_state<GDK_WINDOW_STATE_ICONIFIED>},
        {"window.is_maximized", has_state<GDK_WINDOW_STATE_MAXIMIZED>},
        {"window.is_always_on_top", has_state<GDK_WINDOW_STATE_ABOVE>},
        {"window.is_focused", window_flag<gtk_window_is_active>},
        {"window.is_decorated", window_flag<gtk_window_get_decorated>},
        {"window.is_resizable", window_flag<gtk_window_get_resizable>},
        // GTK offers no separate switch: a window that can be resized can be maximized.
        {"window.is_maximizable", window_flag<gtk_window_get_resizable>},
        // Nor one for minimizing: every normal toplevel can be minimized.
        {"window.is_minimizable", [](const Call& c) { return on_window(c, [](WindowCore&) { return true; }); }},
        {"window.is_closable", window_flag<gtk_window_get_deletable>},
        {"window.is_visible", widget_flag<gtk_widget_get_visible>},
        {"window.is_enabled", widget_flag<gtk_widget_get_sensitive>},
        {"window.current_monitor",
         [](const Call& c) {
             // Answers null while the window has no GDK window. Otherwise it reports the monitor
             // that holds the window.
             return on_window(c, [](WindowCore& w) {
                 GdkWindow* gdk = gtk_widget_get_window(w.window);
                 return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk))
                            : json(nullptr);
             });
         }},
        {"window.primary_monitor",
         [](const Call&) -> Answer { return monitor_json(primary_monitor(gdk_display_get_default())); }},
        {"window.monitor_from_point", monitor_from_point},
        {"window.available_monitors", available_monitors},
        {"window.cursor_position", cursor_position},
        {"window.scale_factor",
         [](const Call& c) { return on_window(c, [](WindowCore& w) { return scale(w.window); }); }},
        {"window.title",
         [](const Call& c) {
             return on_window(c, [](WindowCore& w) {
                 const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
                 return std::string(title ? title : "");
             });
         }},
        {"window.theme", theme},
        {"window.activity_name", no_activity},
        {"window.scene_identifier", no_activity},
        {"window.toggle_maximize", window_action<toggle_maximize>},
        {"window.set_title", set_title},
        {"window.maximize", window_action<gtk_window_maximize>},
        {"window.unmaximize", window_action<gtk_window_unmaximize>},
        {"window.minimize", window_action<gtk_window_iconify>},
        {"window.show", window_action<show_window>},
        {"window.hide", window_action<hide_window>},
        {"window.set_focus", window_action<gtk_window_present>},
        {"window.close", window_action<gtk_window_close>},

        {"webview.list", webview_list},
        {"webview.position",
         [](const Call& c) {
             // The allocation is relative to the view's parent widget, not the screen.
             return on_window(c, [](WindowCore& w) {
                 GtkAllocation a{};
                 gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
                 return point(a.x * scale(w.window), a.y * scale(w.window));
             });
         }},
        {"webview.size",
         [](const Call& c) {
             return on_window(c, [](WindowCore& w) {
                 GtkAllocation a{};
                 gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
                 return extent(a.width * scale(w.window), a.height * scale(w.window));
             });
         }},
        {"webview.toggle_devtools", toggle_devtools},

        {"path.resolve_directory", resolve_directory},
        {"path.resolve", resolve},
        {"path.normalize", normalize},
        {"path.join", join},
        {"path.dirname", dirname},
        {"path.extname", extname},
        {"path.basename", basename},
        {"path.is_absolute", is_absolute},
    };
    return table;
}

}  // namespace

// Only the table's keys count as served. A command missing from it is refused by
// serve_module_command.
bool serves_module_command(std::string_view command) { return served().contains(command); }

// The Call refers to the caller's invocation and lives only for this call. An unknown command
// answers the not-supported text.
std::expected<nlohmann::json, std::string> serve_module_command(AppCore& app, const Invocation& invocation) {
    auto found = served().find(invocation.command());
    if (found == served().end()) {
        return std::unexpected(detail::concat("command ", invocation.command(), " is not supported by this shell"));
    }
    return found->second(Call{app, invocation});
}

}  // namespace vyr::webview::detail
