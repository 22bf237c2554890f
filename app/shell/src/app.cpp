// The program on the webview shell.

#include "vyr/shell/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vyr/assets/assets.hpp"
#include "vyr/relay/url.hpp"
#include "vyr/shell/commands.hpp"
#include "vyr/shell/config.hpp"
#include "vyr/shell/fatal.hpp"
#include "vyr/shell/notice.hpp"

namespace vyr::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The application as the commands see it, on the shell's handle.
class ShellApplication final : public Application {
public:
    explicit ShellApplication(webview::App app) : app_(std::move(app)) {}
    DataDir data_dir() const override { return app_.data_dir(); }
    boost::asio::io_context& runtime() const override { return app_.runtime(); }
    AppState& state() const override { return app_.state<AppState>(); }
    void open_settings() const override { shell::open_settings(app_); }

private:
    webview::App app_;
};

// One page call as the commands see it.
class ShellCall final : public Call {
public:
    explicit ShellCall(webview::Invocation invocation) : invocation_(std::move(invocation)) {}
    const std::string& command() const override { return invocation_.command(); }
    std::expected<std::string, std::string> string_arg(std::string_view name) const override {
        return invocation_.string_arg(name);
    }
    void resolve(std::string json) override { invocation_.resolve_json(std::move(json)); }
    void reject(std::string text) override { invocation_.reject(text); }

private:
    webview::Invocation invocation_;
};

bool dispatch(const webview::Invocation& invocation) {
    return dispatch_command(std::make_shared<ShellCall>(invocation),
                            std::make_shared<ShellApplication>(invocation.app()));
}

// The packaged context is built on a thread of its own with a large stack, while the main thread waits.
webview::Context build_context_on_large_stack(assets::AssetRecord record) {
    struct Job {
        assets::AssetRecord record;
        std::optional<webview::Context> context;
    } job{record, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attributes,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            j->context.emplace(build_app_context(j->record));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal_stop("unable to create thread with 8MiB stack", std::strerror(error));
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

}  // namespace

void run_application() {
    webview::Builder builder;
    builder.manage<AppState>();
    builder.setup(setup_main_window);
    builder.on_command(dispatch);
    auto context = build_context_on_large_stack(assets::embedded_asset_record());
    auto app = builder.build(std::move(context));
    if (!app) fatal_stop("erreur au démarrage de l'application Vyr", app.error());
    app->run();
}

std::expected<void, std::string> setup_main_window(webview::App& app) {
    auto window = webview::WindowBuilder(app, std::string(kMainWindow), webview::StartPage::asset("index.html"))
                      .title("Vyr")
                      .inner_size(1200, 800)
                      .min_inner_size(380, 500)
                      .center()
                      .on_download(handle_download)
                      .build();
    if (!window) return std::unexpected(window.error());

    // Without a home URL the program runs all the same; only the way back to the settings does nothing.
    auto url = window->url();
    if (!url) return {};
    auto home = relay::parse_url_href(*url);
    if (!home) return {};
    auto& state = app.state<AppState>();
    std::lock_guard lock(state.home_url_mutex);
    state.home_url = std::move(*home);
    return {};
}

bool handle_download(const webview::WebviewWindow& webview, const webview::DownloadEvent& event) {
    if (const auto* finished = std::get_if<webview::DownloadFinished>(&event)) {
        // The result of the evaluation, and any failure, is of no use here.
        (void)webview.eval(download_notice_script(download_message(finished->success, finished->path)));
    }
    return true;  // every download goes ahead, to the webview's default folder
}

void open_settings(const webview::App& app) {
    std::optional<std::string> home;
    {
        auto& state = app.state<AppState>();
        std::lock_guard lock(state.home_url_mutex);
        home = state.home_url;
    }
    auto window = app.window(kMainWindow);
    if (!home || !window) return;
    (void)window->navigate(relay::set_url_query(*home, "settings=1"));
}

}  // namespace vyr::shell
