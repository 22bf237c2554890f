// A program on the shell that runs the real event loop: "close" opens a window whose page closes it (the process
// must then end with status 0); "fail" has a setup step that fails (the process must stop abnormally).
#include <cstring>

#include "vyr/assets/script_api.hpp"
#include "vyr/webview/access.hpp"
#include "vyr/webview/webview.hpp"

namespace {

using namespace vyr::webview;

// Serves a single page under "/index.html"; every other key is absent and no key has hashes.
class OnePage : public AssetSource {
public:
    std::optional<ServedAsset> get(std::string_view key) const override {
        if (key != "/index.html") return std::nullopt;
        // The page loads close.js by a relative path, which the subclass below serves.
        return ServedAsset{"<!doctype html><title>Demo</title><script src=\"close.js\"></script>", "text/html"};
    }
    std::vector<std::string> keys() const override { return {"/index.html"}; }
    std::vector<std::string> hashes_for(std::string_view) const override { return {}; }
};

class WithScript : public OnePage {
public:
    std::optional<ServedAsset> get(std::string_view key) const override {
        // The page calls window.close through the script API global as soon as it loads.
        if (key == "/close.js") return ServedAsset{"window.__VYR_SHELL__.invoke('window.close');", "text/javascript"};
        return OnePage::get(key);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Only an exact first argument of "fail" selects the failing setup; any other argument, or
    // none, runs the close path.
    bool fail = argc > 1 && std::strcmp(argv[1], "fail") == 0;
    Context context;
    context.config = Config{.product_name = "Demo", .version = "0.0.1", .identifier = "com.morvenhale.vyr.demo",
                            .global_script_api = true, .content_security_policy = "default-src 'self'; connect-src ipc:"};
    context.assets = std::make_shared<WithScript>();
    context.permissions = core_permissions();
    // window.close is not in the default set, so it is granted here to window "main" only, the
    // label the setup step uses.
    context.grants["window.close"] = {Grant{.windows = {"main"}}};
    context.script_api_bundle = script_api_bundle(vyr::assets::kScriptApiGlobal, vyr::assets::kScriptApiInvoke);

    Builder builder;
    builder.setup([fail](App& app) -> std::expected<void, std::string> {
        // In fail mode, setup reports an error before any window is built.
        if (fail) return std::unexpected("no window today");
        auto window = WindowBuilder(app, "main", StartPage::asset("index.html")).title("Demo").build();
        if (!window) return std::unexpected(window.error());
        return {};
    });
    auto app = builder.build(std::move(context));
    // When the builder fails, main returns 2. After run() returns, main falls off its end, which
    // returns 0.
    if (!app) return 2;
    app->run();
}
