/*
 * Creates GTK top-level windows that each hold a WebKit view, and gives out handles that act on
 * them from any thread. WindowBuilder collects options; build(), on the main thread, adds a shared
 * WindowCore record to the app's window table under a unique label, sets up the page script,
 * widgets and signals, and loads the start page. The handle, the table and two signal closures
 * share that record. The destroy signal marks it closed and clears its widget pointers, and the
 * notify::uri signal caches the URL under url_mutex so that url() can answer off the main thread.
 */
#include <system_error>

#include "core.hpp"
#include "text.hpp"

namespace vyr::webview {

using detail::AppCore;
using detail::WindowCore;

// ---- WebviewWindow

WebviewWindow::WebviewWindow(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

const std::string& WebviewWindow::label() const { return core_->label; }

namespace {

std::string closed_text(const WindowCore& window) { return detail::concat("the window ", window.label, " is closed"); }

// Runs `work` with the live webview on the main thread, later; nothing happens if the window is gone by then.
std::expected<void, std::string> post_to_view(const std::shared_ptr<WindowCore>& window,
                                              std::function<void(WebKitWebView*)> work) {
    if (window->closed) return std::unexpected(closed_text(*window));
    // Capturing `window` by shared pointer keeps the record alive until the loop runs the work.
    // window_destroyed clears view, so the check at run time skips a window destroyed after
    // posting. Success here only means the work was queued.
    detail::post_to_loop([window, work = std::move(work)] {
        if (window->view) work(window->view);
    });
    return {};
}

}  // namespace

// On the main thread with a live view, the engine's current URI is read directly. From any other
// thread, once the view is gone, or when the app has expired, the copy kept by remember_url is
// returned under url_mutex. An empty URI is an error either way.
std::expected<std::string, std::string> WebviewWindow::url() const {
    if (core_->closed) return std::unexpected(closed_text(*core_));
    auto app = core_->app.lock();
    if (app && app->on_main_thread() && core_->view) {
        const char* uri = webkit_web_view_get_uri(core_->view);
        if (!uri || !*uri) return std::unexpected("the webview has no URL");
        return std::string(uri);
    }
    std::lock_guard lock(core_->url_mutex);
    if (core_->url.empty()) return std::unexpected("the webview has no URL");
    return core_->url;
}

std::expected<void, std::string> WebviewWindow::navigate(std::string url) const {
    // The URL is moved into the posted work, so loading starts later on the main loop, not during
    // this call.
    return post_to_view(core_, [url = std::move(url)](WebKitWebView* view) { webkit_web_view_load_uri(view, url.c_str()); });
}

std::expected<void, std::string> WebviewWindow::eval(std::string script) const {
    return post_to_view(core_, [script = std::move(script)](WebKitWebView* view) {
        // No world name, source URI, cancellable or callback is passed, so the script's result and
        // any error it throws are not reported back.
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

// ---- WindowBuilder

WindowBuilder::WindowBuilder(App app, std::string label, StartPage start)
    : app_(std::move(app.core_)), label_(std::move(label)), start_(std::move(start)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
    title_ = std::move(title);
    return *this;
}

WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    size_ = {width, height};
    return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
    // Stored as an optional: build() requests a minimum size for the view only when this was
    // called.
    min_size_ = {{width, height}};
    return *this;
}

WindowBuilder& WindowBuilder::center() {
    center_ = true;
    return *this;
}

WindowBuilder& WindowBuilder::on_download(DownloadHandler handler) {
    download_ = std::move(handler);
    return *this;
}

namespace {

// Rounds half up and never returns less than 1: 799.5 gives 800, 0.2 gives 0.7 and so 0, then 1,
// and -5 gives -4, then 1.
int logical(double pixels) { return std::max(1, static_cast<int>(pixels + 0.5)); }

// With no view or no URI the cache becomes empty, which url() reports as having no URL.
void remember_url(WindowCore& window) {
    const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
    std::lock_guard lock(window.url_mutex);
    window.url = uri ? uri : "";
}

void uri_changed(GObject*, GParamSpec*, gpointer data) {
    // data is the heap shared_ptr handed over at connection time, so the record is alive for every
    // notification.
    remember_url(**static_cast<std::shared_ptr<WindowCore>*>(data));
}

// closed is set before the pointers are cleared, so handles refuse new work and work already
// posted finds view null. The app then drops the record from its table, if the app still exists.
void window_destroyed(GtkWidget*, gpointer data) {
    auto& record = *static_cast<std::shared_ptr<WindowCore>*>(data);
    record->closed = true;
    record->window = nullptr;
    record->view = nullptr;
    if (auto app = record->app.lock()) app->forget_window(*record);
}

}  // namespace

std::expected<WebviewWindow, std::string> WindowBuilder::build() {
    // GTK widgets are created and shown below, which must happen on the main thread.
    if (!app_->on_main_thread()) return std::unexpected("windows are built on the main thread");
    if (label_.empty()) return std::unexpected("a window needs a label");

    auto window = std::make_shared<WindowCore>();
    window->app = app_;
    window->label = label_;
    window->on_download = std::move(download_);
    {
        std::lock_guard lock(app_->windows_mutex);
        // The check and the insertion happen under one lock, so two builds with the same label
        // cannot both succeed. The record is in the table before any widget exists.
        if (app_->windows.contains(label_)) {
            return std::unexpected(detail::concat("a window labelled ", label_, " exists already"));
        }
        app_->windows.emplace(label_, window);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!app_->page_script.empty()) {
        // Top-level documents only: a frame of another origin inside a page never sees the command key.
        WebKitUserScript* script = webkit_user_script_new(
            app_->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // Releases this function's reference once the script has been handed to the manager; the
        // same pattern releases content after the view is made.
        webkit_user_script_unref(script);
    }
    // Every window shares the app's web context, but each gets its own content manager, so user
    // scripts are per view.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->web_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = toplevel;
    window->view = WEBKIT_WEB_VIEW(view);

    gtk_window_set_title(GTK_WINDOW(toplevel), title_.c_str());
    gtk_window_set_default_size(GTK_WINDOW(toplevel), logical(size_.first), logical(size_.second));
    if (min_size_) gtk_widget_set_size_request(view, logical(min_size_->first), logical(min_size_->second));
    if (center_) gtk_window_set_position(GTK_WINDOW(toplevel), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(toplevel), view);

    // The signal handlers hold the record alive for as long as the widgets can call them.
    auto* held = new std::shared_ptr<WindowCore>(window);
    // Each closure owns a separate heap copy of the shared pointer, and the destroy-notify lambda
    // deletes it when GLib drops the handler.
    g_signal_connect_data(
        toplevel, "destroy", G_CALLBACK(window_destroyed), held,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowCore>*>(data); }, GConnectFlags{});
    g_signal_connect_data(
        view, "notify::uri", G_CALLBACK(uri_changed), new std::shared_ptr<WindowCore>(window),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowCore>*>(data); }, GConnectFlags{});

    // External targets load as given. Asset targets are joined to the asset origin with one slash:
    // "index.html" and "/index.html" both become origin + "/index.html". Only one leading slash is
    // stripped.
    std::string url = start_.is_external ? start_.target
                                         : std::string(kAssetOrigin) + "/" +
                                               std::string(std::string_view(start_.target).substr(
                                                   start_.target.starts_with('/') ? 1 : 0));
    webkit_web_view_load_uri(window->view, url.c_str());
    // Fills the cache at once rather than waiting for the first notify::uri signal.
    remember_url(*window);
    gtk_widget_show_all(toplevel);
    return WebviewWindow(std::move(window));
}

}  // namespace vyr::webview
