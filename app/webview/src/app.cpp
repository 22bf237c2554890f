#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core.hpp"
#include "text.hpp"
#include "vyr/runtime/os_error.hpp"
#include "vyr/webview/policy.hpp"

namespace vyr::webview {
namespace detail {

void post_to_loop(std::function<void()> work) {
    // g_main_context_invoke would run the work on the calling thread whenever the loop is idle and unowned; an
    // idle source always runs on the thread that iterates the default context, the main thread.
    using Work = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

void missing_state(const char* type_name) {
    fatal_stop(detail::concat("state of type ", type_name, " was not registered with the application builder"));
}

AppCore::~AppCore() {
    if (web_context) g_object_unref(web_context);
}

std::shared_ptr<WindowCore> AppCore::window_for_view(WebKitWebView* view) {
    std::lock_guard lock(windows_mutex);
    for (auto& [label, window] : windows) {
        if (window->view == view) return window;
    }
    return nullptr;
}

std::vector<std::shared_ptr<WindowCore>> AppCore::all_windows() {
    std::lock_guard lock(windows_mutex);
    std::vector<std::shared_ptr<WindowCore>> out;
    for (auto& [label, window] : windows) out.push_back(window);
    return out;
}

void AppCore::forget_window(const WindowCore& window) {
    bool last = false;
    {
        std::lock_guard lock(windows_mutex);
        auto found = windows.find(window.label);
        if (found != windows.end() && found->second.get() == &window) windows.erase(found);
        last = windows.empty();
    }
    if (last && running) gtk_main_quit();
}

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace detail

using detail::AppCore;

namespace {

// A base folder of the user as the XDG rule has it: the variable's value when it is an absolute path, otherwise
// `fallback` under the home folder; empty when the home folder is unknown.
std::filesystem::path xdg_base(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    return std::filesystem::path(home) / fallback;
}

}  // namespace

std::string SemVer::text() const {
    std::string out = detail::concat(major, ".", minor, ".", patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build_metadata.empty()) out += "+" + build_metadata;
    return out;
}

std::string not_found_text(std::string_view command) { return detail::concat("unknown command ", command); }

std::string not_allowed_text(std::string_view command) {
    return detail::concat("Command ", command, " not allowed by ACL");
}

std::string missing_arg_text(std::string_view command, std::string_view arg) {
    return detail::concat("command ", command, " needs the argument ", arg);
}

std::string wrong_arg_type_text(std::string_view command, std::string_view arg, std::string_view expected) {
    return detail::concat("command ", command, ": the argument ", arg, " must be ", expected);
}

// ---- Invocation

const std::string& Invocation::command() const { return responder_->command; }
const nlohmann::json& Invocation::args() const { return responder_->args; }
App Invocation::app() const { return App(responder_->app); }
const std::string& Invocation::window_label() const { return responder_->window_label; }
const std::string& Invocation::origin() const { return responder_->origin; }
bool Invocation::from_local_page() const { return responder_->local; }

std::expected<std::string, std::string> Invocation::string_arg(std::string_view name) const {
    auto member = args().find(name);
    if (member == args().end()) return std::unexpected(missing_arg_text(command(), name));
    if (!member->is_string()) return std::unexpected(wrong_arg_type_text(command(), name, "a string"));
    return member->get<std::string>();
}

void Invocation::resolve(const nlohmann::json& value) const {
    responder_->answer(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Invocation::resolve_json(std::string json) const { responder_->answer(200, std::move(json)); }

void Invocation::reject(std::string_view text) const { responder_->answer(400, detail::json_string(text)); }

// ---- App

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

void* App::find_state(std::type_index type) const {
    auto found = core_->states.find(type);
    return found == core_->states.end() ? nullptr : found->second.get();
}

std::optional<WebviewWindow> App::window(std::string_view label) const {
    std::lock_guard lock(core_->windows_mutex);
    auto found = core_->windows.find(label);
    if (found == core_->windows.end()) return std::nullopt;
    return AppCore::handle(found->second);
}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
    const std::filesystem::path base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (base.empty()) return std::unexpected("the user's home folder is unknown (HOME is not set)");
    return base / core_->context.config.identifier;
}

boost::asio::io_context& App::runtime() const {
    std::call_once(core_->runtime_once, [&] {
        core_->runtime = std::make_unique<vyr::runtime::Pool>(std::max(2u, std::thread::hardware_concurrency()));
    });
    return core_->runtime->next();
}

const Context& App::context() const { return core_->context; }

void App::run() const {
    AppCore& core = *core_;
    if (!core.on_main_thread()) detail::fatal_stop("the event loop runs on the thread that built the application");
    core.running = true;
    for (const WindowConfig& config : core.context.config.windows) {
        auto built = WindowBuilder(*this, config.label, StartPage::asset(config.page))
                         .title(config.title)
                         .inner_size(config.width, config.height)
                         .build();
        if (!built) detail::fatal_stop("failed to open the window " + config.label + ": " + built.error());
    }
    detail::post_to_loop([app = *this] {
        if (!app.core_->setup) return;
        App handle = app;
        auto done = app.core_->setup(handle);
        if (!done) detail::fatal_stop("the application's setup step failed: " + done.error());
    });
    gtk_main();
    std::fflush(nullptr);
    std::_Exit(0);
}

// ---- Builder

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

namespace {

// The user's base folders, as the engine and the libraries under it use them: the program's data folder is under
// the first; the engine's storage under the last two; and its sandbox binds the user's fonts and their settings
// from under the first three into every web process.
struct BaseFolder {
    const char* variable;
    const char* under_home;  // where it is when the variable is not set
    const char* name;        // as the user reads it
};
constexpr BaseFolder kBaseFolders[] = {
    {"XDG_DATA_HOME", ".local/share", "des données"},
    {"XDG_CONFIG_HOME", ".config", "de configuration"},
    {"XDG_CACHE_HOME", ".cache", "du cache"},
    {"XDG_STATE_HOME", ".local/state", "d'état"},
};

// The XDG rule: a relative value is ignored. The shell's own lookups pass over it, but the libraries under the
// engine would take it relative to the working folder. Taken out of the environment before GTK starts, it is
// ignored alike by every part of the program and by the engine's processes.
void drop_relative_base_folders() {
    for (const BaseFolder& folder : kBaseFolders) {
        const char* value = std::getenv(folder.variable);
        if (value && value[0] != '/') ::unsetenv(folder.variable);
    }
}

// The engine's sandbox refuses to start a web process when a base folder is there but is no folder, or cannot be
// looked up, and the engine then ends the whole program with no word of why; the shell says it before it starts.
// A folder that does not exist yet is no fault: it is made when first needed.
std::expected<void, std::string> check_base_folders() {
    for (const BaseFolder& folder : kBaseFolders) {
        const std::filesystem::path base = xdg_base(folder.variable, folder.under_home);
        if (base.empty()) continue;  // no home folder: data_dir() says so to whoever asks for the data folder
        struct stat status {};
        const int error = ::stat(base.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
        if (error != 0 && error != ENOENT)
            return std::unexpected(detail::concat("le dossier ", folder.name, " ", base.string(),
                                                  " est inutilisable : ", runtime::os_error_text(error)));
    }
    return {};
}

// The engine's own storage (cookies, local storage, caches) stays out of the program's data folder, which holds
// only what the program writes: state and cache folders under the identifier.
WebKitWebContext* new_web_context(const std::string& identifier) {
    std::filesystem::path state = xdg_base("XDG_STATE_HOME", ".local/state");
    std::filesystem::path cache = xdg_base("XDG_CACHE_HOME", ".cache");
    WebKitWebsiteDataManager* data = nullptr;
    if (state.empty() || cache.empty() || identifier.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string state_dir = state / identifier / "webview";
        std::string cache_dir = cache / identifier / "webview";
        data = webkit_website_data_manager_new("base-data-directory", state_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    static_cast<AppCore*>(self)->download_started(download);
}

GdkPixbuf* pixbuf_from(const Image& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

std::expected<App, std::string> Builder::build(Context context) {
    // The desktop finds a window's entry and icon by its X11 class or Wayland application id; both come from
    // the program name, which is the application identifier, as the installed desktop entry names it.
    const std::string& identifier = context.config.identifier;
    if (!identifier.empty()) g_set_prgname(identifier.c_str());
    if (!context.config.product_name.empty()) g_set_application_name(context.config.product_name.c_str());
    drop_relative_base_folders();
    if (auto usable = check_base_folders(); !usable) return std::unexpected(std::move(usable.error()));
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // Without this GTK would capitalise the program name for the X11 class.
    if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
    auto key = new_command_key();
    if (!key) return std::unexpected("cannot make the command key: " + key.error());

    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->states = std::move(states_);
    core->setup = std::move(setup_);
    core->handler = std::move(handler_);
    core->command_key = *key;
    core->main_thread = std::this_thread::get_id();
    if (core->context.config.global_script_api && core->context.script_api_bundle) {
        core->page_script = *core->context.script_api_bundle;
        constexpr std::string_view placeholder = "@VYR_COMMAND_KEY@";
        if (auto at = core->page_script.find(placeholder); at != std::string::npos) {
            core->page_script.replace(at, placeholder.size(), core->command_key);
        }
    }

    core->web_context = new_web_context(core->context.config.identifier);
    // Pages from the bastion are remote content: their processes get the engine's sandbox wherever it can run.
    webkit_web_context_set_sandbox_enabled(core->web_context, !web_sandbox_failure());
    // The raw pointer is safe: an AppCore lives as long as the process uses its web context.
    AppCore* raw = core.get();
    webkit_web_context_register_uri_scheme(
        core->web_context, std::string(kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<AppCore*>(self)->serve_asset(request); },
        raw, nullptr);
    webkit_web_context_register_uri_scheme(
        core->web_context, std::string(kIpcScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<AppCore*>(self)->serve_command(request); },
        raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    // The asset scheme is a secure context of its own origin; the command scheme answers cross-origin fetches.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
    g_signal_connect(core->web_context, "download-started", G_CALLBACK(download_started), raw);

    if (core->context.default_window_icon) {
        if (GdkPixbuf* icon = pixbuf_from(*core->context.default_window_icon)) {
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    }
    return App(std::move(core));
}

}  // namespace vyr::webview
