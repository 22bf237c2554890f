#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <map>

#include "vyr/assets/script_api.hpp"
#include "vyr/shell/config.hpp"
#include "vyr/shell/resources.hpp"
#include "vyr/webview/access.hpp"
#include "vyr/webview/policy.hpp"

namespace vyr::shell {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const webview::Context& context() {
    static const webview::Context built = build_app_context(assets::embedded_asset_record());
    return built;
}

TEST(PackagedConfiguration, HoldsTheProgramsSettings) {
    const webview::Config& config = context().config;
    EXPECT_EQ(config.product_name, "Vyr");
    EXPECT_EQ(config.version, "0.13.0");
    EXPECT_EQ(config.identifier, "com.morvenhale.vyr");
    EXPECT_EQ(config.page_folder, "../ui");
    EXPECT_TRUE(config.global_script_api);
    EXPECT_TRUE(config.windows.empty());
    EXPECT_EQ(config.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
              "http://ipc.localhost");
    EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_TRUE(config.module_settings.empty());

    const webview::PackageInfo& package = context().package;
    EXPECT_EQ(package.name, "Vyr");
    EXPECT_EQ(package.version.text(), "0.13.0");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 13u);
    EXPECT_EQ(package.version.patch, 0u);
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "Application Vyr : bastion d'accès SSH, VNC et RDP");
    EXPECT_EQ(package.package_name, "vyr-app");

    ASSERT_TRUE(context().script_api_bundle);
    EXPECT_NE(context().script_api_bundle->find(std::string(assets::kScriptApiGlobal)), std::string::npos);
}

TEST(PackagedConfiguration, GrantsTheNineDefaultSetsToMainForLocalPagesOnly) {
    const webview::GrantTable& grants = context().grants;
    EXPECT_EQ(grants.size(), 92u);
    std::map<std::string, std::size_t> per_module;
    for (const auto& [command, entry] : grants) {
        per_module[command.substr(0, command.find('.'))]++;
        ASSERT_EQ(entry.size(), 1u) << command;
        EXPECT_EQ(entry[0].windows, std::vector<std::string>{"main"}) << command;
        EXPECT_TRUE(entry[0].webviews.empty()) << command;
        EXPECT_EQ(entry[0].context, webview::PageContext::Local) << command;
        EXPECT_TRUE(entry[0].remote_origins.empty()) << command;
    }
    EXPECT_EQ(per_module, (std::map<std::string, std::size_t>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                               {"path", 8}, {"resources", 1}, {"tray", 12},
                                                               {"webview", 4}, {"window", 28}}));
    // The program's own commands have no entry anywhere: local pages reach them without one.
    for (std::string_view command : {"saved_server", "probe_server", "connect_server", "forget_server"}) {
        EXPECT_FALSE(grants.contains(command)) << command;
        EXPECT_FALSE(webview::is_module_command(context().permissions, command)) << command;
    }
}

TEST(PackagedConfiguration, AccessRuleForThePagesTheProgramShows) {
    const webview::Caller local{.window = "main", .webview = "main", .local = true, .origin = webview::kAssetOrigin};
    const webview::Caller relay{.window = "main", .webview = "main", .local = false, .origin = "http://127.0.0.1:43210"};
    const webview::Caller elsewhere{.window = "side", .webview = "side", .local = true, .origin = webview::kAssetOrigin};
    struct Case {
        std::string_view command;
        const webview::Caller& caller;
        webview::Route route;
    } cases[] = {
        {"saved_server", local, webview::Route::Application},
        {"connect_server", relay, webview::Route::Refused},
        {"saved_server", relay, webview::Route::Refused},
        {"window.title", local, webview::Route::Module},
        {"window.title", relay, webview::Route::Refused},
        {"window.title", elsewhere, webview::Route::Refused},
    };
    for (const Case& c : cases) {
        bool module = webview::is_module_command(context().permissions, c.command);
        EXPECT_EQ(webview::decide_route(c.command, module, c.caller, context().grants), c.route) << c.command;
    }
}

std::string script_hash(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64];
    int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written)) + "'";
}

TEST(PackagedConfiguration, IndexHtmlPolicyAdmitsSelfAndTheScriptOfTheLocalPage) {
    std::string hash = script_hash(read_file(VYR_APP_JS));
    ASSERT_EQ(hash.size(), 53u);
    std::string served = webview::complete_policy(context().config.content_security_policy,
                                                  context().assets->hashes_for("/index.html"));
    EXPECT_EQ(served, page_policy() + "; script-src 'self' " + hash);
}

TEST(PackagedConfiguration, ServesTheFourAssetsByExactKey) {
    const webview::AssetSource& assets = *context().assets;
    const std::pair<std::string_view, std::string_view> served[] = {
        {"/index.html", "text/html"}, {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},   {"/favicon.svg", "image/svg+xml"},
    };
    for (const auto& [key, type] : served) {
        auto asset = assets.get(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_EQ(asset->content_type, type) << key;
        EXPECT_FALSE(asset->body.empty()) << key;
    }
    EXPECT_EQ(assets.get("/app.js")->body, read_file(VYR_APP_JS));
    for (std::string_view missing : {"/missing.html", "index.html", "/INDEX.HTML", "/index.html/", ""}) {
        EXPECT_FALSE(assets.get(missing)) << missing;
    }
    auto keys = assets.keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/favicon.svg", "/index.html", "/style.css"}));
}

TEST(PackagedConfiguration, DefaultWindowIconIsThe32PixelImageAsRgba) {
    const auto& icon = context().default_window_icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    EXPECT_EQ(icon->rgba.size(), 4096u);
    EXPECT_EQ(icon->rgba, load_icon(embedded_resources(), 32)->rgba);
}

// ---- the packaging icons named by the configuration

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    Decoded out;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
        out.width = gdk_pixbuf_get_width(pixbuf);
        out.height = gdk_pixbuf_get_height(pixbuf);
        for (int row = 0; row < out.height; ++row) {
            const guchar* line = gdk_pixbuf_read_pixels(pixbuf) + row * gdk_pixbuf_get_rowstride(pixbuf);
            out.rgba.insert(out.rgba.end(), line, line + out.width * 4);
        }
    }
    g_object_unref(loader);
    return out;
}

// The same drawing: every channel of every pixel within a small rounding difference.
void expect_same_drawing(const Decoded& a, const std::vector<std::uint8_t>& b, const std::string& what) {
    ASSERT_EQ(a.rgba.size(), b.size()) << what;
    int worst = 0;
    for (std::size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::abs(int(a.rgba[i]) - int(b[i])));
    EXPECT_LE(worst, 2) << what;
}

TEST(PackagingIcons, AreTheApplicationsDrawingAtTheirSizes) {
    const std::string dir = std::string(VYR_SHELL_DIR) + "/";
    const std::vector<ResourceEntry> resources = *parse_res(embedded_resources());
    auto resource_image = [&](std::uint16_t id) {
        const ResourceEntry* entry = find_resource(resources, kIconType, id);
        return decode(std::string(entry->data.begin(), entry->data.end()));
    };

    Decoded small = decode(read_file(dir + "icons/32x32.png"));
    EXPECT_EQ(small.width, 32);
    expect_same_drawing(small, resource_image(3).rgba, "32x32.png");
    Decoded large = decode(read_file(dir + "icons/128x128@2x.png"));
    EXPECT_EQ(large.width, 256);
    expect_same_drawing(large, resource_image(6).rgba, "128x128@2x.png");
    Decoded middle = decode(read_file(dir + "icons/128x128.png"));
    EXPECT_EQ(middle.width, 128);
    EXPECT_EQ(middle.height, 128);

    // The icon file carries the six sizes of the resources.
    std::string ico = read_file(dir + "icons/icon.ico");
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(ico[at]); };
    auto le32 = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24; };
    ASSERT_EQ(byte(4), 6);
    for (std::uint16_t i = 0; i < 6; ++i) {
        std::size_t entry = 6 + 16 * i;
        Decoded image = decode(ico.substr(le32(entry + 12), le32(entry + 8)));
        expect_same_drawing(image, resource_image(i + 1).rgba, "icon.ico image " + std::to_string(i + 1));
    }

    // The macOS icon file: its magic and its length.
    std::string icns = read_file(dir + "icons/icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    std::uint32_t length = std::uint32_t(std::uint8_t(icns[4])) << 24 | std::uint8_t(icns[5]) << 16 |
                           std::uint8_t(icns[6]) << 8 | std::uint8_t(icns[7]);
    EXPECT_EQ(length, icns.size());
}

}  // namespace
}  // namespace vyr::shell
