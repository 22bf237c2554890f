#pragma once
// The webview application shell: an event loop on the main thread, windows that each carry one webview, the
// command channel from page scripts to named commands, asset serving under a content security policy, downloads,
// script evaluation, navigation, managed state and an async runtime. Built on GTK 3 and WebKitGTK; nothing here
// knows what the program does with it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "vyr/webview/context.hpp"

namespace vyr::webview {

namespace detail {
struct AppCore;
struct WindowCore;
struct Responder;
[[noreturn]] void missing_state(const char* type_name);
}  // namespace detail

class App;
class WebviewWindow;

// One command call from a page. Copyable; every copy answers the same call, and the call is answered once: the
// first resolve or reject wins, later ones are ignored. A call that the handler took and then dropped without
// answering is rejected by the shell.
class Invocation {
public:
    const std::string& command() const;
    const nlohmann::json& args() const;  // always a JSON object
    App app() const;
    template <class T>
    T& state() const;
    const std::string& window_label() const;
    const std::string& origin() const;  // the calling page's origin, as the engine reports it
    bool from_local_page() const;

    // A string argument: the member `name` of the argument object, which must be a JSON string. The error is the
    // shell's argument-error text, naming the argument and the command.
    std::expected<std::string, std::string> string_arg(std::string_view name) const;

    void resolve(const nlohmann::json& value) const;  // written compactly
    // An answer already written as JSON text, for answers whose member order matters.
    void resolve_json(std::string json) const;
    void reject(std::string_view text) const;          // the page receives it as a JSON string

private:
    friend struct detail::AppCore;
    std::shared_ptr<detail::Responder> responder_;
};

// The shell's own texts.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);
std::string missing_arg_text(std::string_view command, std::string_view arg);
std::string wrong_arg_type_text(std::string_view command, std::string_view arg, std::string_view expected);

// Downloads: the two events a webview reports for each download.
struct DownloadRequested {
    std::string url;
    std::filesystem::path& destination;  // the default folder's choice; the handler may change it
};
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> path;  // the saved file, when there is one
    bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;
// Runs on the main thread; answering false to a requested download cancels it. The answer to a finished one is
// not used.
using DownloadHandler = std::function<bool(const WebviewWindow&, const DownloadEvent&)>;

// A window with its webview, under one label. Copyable and usable from any thread; once the window is closed
// every request fails with an error value.
class WebviewWindow {
public:
    const std::string& label() const;
    // The webview's current URL.
    std::expected<std::string, std::string> url() const;
    // Both are posted to the event loop and return at once; they fail only when the window is gone or the loop
    // has ended.
    std::expected<void, std::string> navigate(std::string url) const;
    std::expected<void, std::string> eval(std::string script) const;

private:
    friend struct detail::AppCore;
    friend class WindowBuilder;
    explicit WebviewWindow(std::shared_ptr<detail::WindowCore> core);
    std::shared_ptr<detail::WindowCore> core_;
};

// Where a new webview starts: a page of the shell's own assets, or any URL.
struct StartPage {
    static StartPage asset(std::string path) { return {std::move(path), false}; }
    static StartPage external(std::string url) { return {std::move(url), true}; }
    std::string target;
    bool is_external = false;
};

class WindowBuilder {
public:
    WindowBuilder(App app, std::string label, StartPage start);
    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);      // logical pixels
    WindowBuilder& min_inner_size(double width, double height);  // logical pixels
    WindowBuilder& center();
    WindowBuilder& on_download(DownloadHandler handler);
    // On the main thread only. Fails when the label is taken or the window cannot be made.
    std::expected<WebviewWindow, std::string> build();

private:
    std::shared_ptr<detail::AppCore> app_;
    std::string label_;
    StartPage start_;
    std::string title_;
    std::pair<double, double> size_{800, 600};
    std::optional<std::pair<double, double>> min_size_;
    bool center_ = false;
    DownloadHandler download_;
};

// The application handle: a shared reference to the running application. Copyable, safe from any thread.
class App {
public:
    template <class T>
    T& state() const {
        if (T* found = try_state<T>()) return *found;
        detail::missing_state(typeid(T).name());
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(std::type_index(typeid(T))));
    }
    std::optional<WebviewWindow> window(std::string_view label) const;
    // $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier. Not created here.
    std::expected<std::filesystem::path, std::string> data_dir() const;
    // The async runtime, a pool of worker threads started at the first call: the context of the next worker
    // in turn (a task spawned there stays on that worker).
    boost::asio::io_context& runtime() const;
    const Context& context() const;
    // Runs the event loop on the main thread: opens the configured windows, runs the setup step once the loop is
    // ready, and ends the process when the last window closes.
    [[noreturn]] void run() const;

private:
    friend class Builder;
    friend class Invocation;
    friend class WindowBuilder;
    friend struct detail::AppCore;
    explicit App(std::shared_ptr<detail::AppCore> core);
    void* find_state(std::type_index type) const;
    std::shared_ptr<detail::AppCore> core_;
};

using SetupStep = std::function<std::expected<void, std::string>(App&)>;
// Takes a call in hand (and answers it, now or later) and gives true, or gives false for a name it does not know.
using CommandHandler = std::function<bool(const Invocation&)>;

class Builder {
public:
    // One value of each type; looked up by type through the application handle.
    template <class T, class... Args>
    Builder& manage(Args&&... args) {
        states_[std::type_index(typeid(T))] = std::make_shared<T>(std::forward<Args>(args)...);
        return *this;
    }
    Builder& setup(SetupStep step);
    Builder& on_command(CommandHandler handler);
    // On the main thread. Prepares GTK, the web context, the schemes and the command key; opens no window. The
    // engine's web processes run in their sandbox wherever web_sandbox_failure() finds none. A relative XDG base
    // folder variable is taken out of the environment (the XDG rule ignores it); a base folder that is there but
    // is no folder, or cannot be looked up, fails the build, since no web process could start.
    std::expected<App, std::string> build(Context context);

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    SetupStep setup_;
    CommandHandler handler_;
};

// Why the engine's sandbox for web processes cannot run on this machine (bubblewrap's own error saying that the
// system refused it its namespaces), or none: it can, or the try proved nothing (it was slow, or failed another
// way), and the sandbox stays on. Tried once per process; a refusal is also said once on standard error.
std::optional<std::string> web_sandbox_failure();

// The shell's script that defines window[global][invoke](command, args): a promise of the command's answer. The
// placeholder for the per-launch key is filled in by the shell when it builds.
std::string script_api_bundle(std::string_view global, std::string_view invoke);

template <class T>
T& Invocation::state() const {
    return app().state<T>();
}

}  // namespace vyr::webview
