#pragma once
// The shell's insides, shared by its source files: the application and window records behind the handles, the
// posting of work to the event loop, and the answering of command calls.

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "vyr/runtime/pool.hpp"
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "vyr/runtime/pool.hpp"
#include "vyr/webview/webview.hpp"

namespace vyr::webview::detail {

// The header that carries the per-launch command key with every call.
inline constexpr std::string_view kKeyHeader = "Vyr-Invoke-Key";

// Queues `work` on the main thread's event loop; never runs it here and never waits. Safe from any thread.
void post_to_loop(std::function<void()> work);

// Writes the message to the standard error stream and ends the process abnormally, without clean-up.
[[noreturn]] void fatal_stop(std::string_view message);

struct WindowCore {
    std::weak_ptr<AppCore> app;
    std::string label;
    // Main thread only; null once the window is destroyed.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    DownloadHandler on_download;

    std::atomic<bool> closed{false};
    std::mutex url_mutex;
    std::string url;  // the webview's URL as last reported, for callers on other threads
};

// What the module commands keep between calls.
struct ModuleState {
    std::mutex mutex;
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, std::string> app_listeners;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    SetupStep setup;
    CommandHandler handler;
    std::string command_key;
    std::string page_script;  // the script-API bundle with the key filled in; empty when the API is off
    WebKitWebContext* web_context = nullptr;
    std::thread::id main_thread;
    std::atomic<bool> running{false};  // inside run(): closing the last window ends the process

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

    std::once_flag runtime_once;
    std::unique_ptr<vyr::runtime::Pool> runtime;

    ModuleState modules;

    ~AppCore();
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    std::shared_ptr<WindowCore> window_for_view(WebKitWebView* view);
    std::vector<std::shared_ptr<WindowCore>> all_windows();
    void forget_window(const WindowCore& window);

    void serve_asset(WebKitURISchemeRequest* request);
    void serve_command(WebKitURISchemeRequest* request);
    void download_started(WebKitDownload* download);

    static WebviewWindow handle(std::shared_ptr<WindowCore> window) { return WebviewWindow(std::move(window)); }
    static App handle(std::shared_ptr<AppCore> app) { return App(std::move(app)); }
    static Invocation invocation(std::shared_ptr<Responder> responder) {
        Invocation call;
        call.responder_ = std::move(responder);
        return call;
    }
};

// One command call in flight: what the page sent and the request to answer.
struct Responder {
    std::shared_ptr<AppCore> app;
    std::string command;
    nlohmann::json args;
    std::string window_label;
    std::string origin;
    bool local = false;
    WebKitURISchemeRequest* request = nullptr;  // one reference, given back when answered
    std::atomic<bool> answered{false};

    ~Responder();
    // First answer wins; the request is finished on the event loop.
    void answer(unsigned status, std::string json_body);
};

// Serves a module command on the main thread: the answer, or a rejection text.
std::expected<nlohmann::json, std::string> serve_module_command(AppCore& app, const Invocation& call);
// Whether the shell answers the module command itself rather than refusing it.
bool serves_module_command(std::string_view command);

// The JSON text of a string, for answers and for scripts.
std::string json_string(std::string_view text);

}  // namespace vyr::webview::detail
