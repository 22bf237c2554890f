// The shell on a real display (run under xvfb-run): pages served under the policy, the command channel with its key
// and access rule, navigation and script evaluation from other threads, downloads, and the event loop's start and end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "vyr/assets/script_api.hpp"
#include "vyr/webview/access.hpp"
#include "vyr/webview/policy.hpp"
#include "vyr/webview/webview.hpp"

// Declared here so `run()` can pass this process's environment to `posix_spawnp`, including the
// `HOME` that `main` points at the temporary folder.
extern char** environ;

namespace vyr::webview {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The policy has no script-src directive. The AssetServing test expects the shell to complete it
// by appending "; script-src 'self' " followed by the page's hashes.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost";
// Any script source will do; the test checks it reaches the header. (This one is the hash of an empty script.)
constexpr std::string_view kPageHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// The page's own script reports what it saw through the command channel; the inline script after it must never run.
constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Probe</title>
<script src="app.js"></script>
<script>document.title = "inline ran";</script>
</head><body style="background:#5fb3a1;font:20px sans-serif"><h1>Shell test page</h1></body></html>
)";

// Served as /app.js, a 'self' script that the completed policy admits. Violations are reported
// under "violation " plus the path, and loads under "loaded " plus the full href, which are the
// ids that `wait_report` callers look for.
constexpr std::string_view kAppJs = R"("use strict";
var shell = window.__VYR_SHELL__;
document.addEventListener("securitypolicyviolation", function (e) {
  shell.invoke("report", { id: "violation " + location.pathname, directive: e.effectiveDirective, policy: e.originalPolicy });
});
document.addEventListener("DOMContentLoaded", function () {
  shell.invoke("report", { id: "loaded " + location.href, title: document.title });
});
)";

// Serves the asset pages. /index.html and /page2.html share one body, /app.js is the only script,
// and only /index.html declares a script hash.
class TestAssets : public AssetSource {
public:
    std::optional<ServedAsset> get(std::string_view key) const override {
        // Keys match exactly, leading slash included. Any other key gives `nullopt`, so the shell
        // has nothing to serve for it.
        if (key == "/index.html" || key == "/page2.html") return ServedAsset{std::string(kIndexHtml), "text/html"};
        if (key == "/app.js") return ServedAsset{std::string(kAppJs), "text/javascript"};
        return std::nullopt;
    }
    std::vector<std::string> keys() const override { return {"/index.html", "/page2.html", "/app.js"}; }
    // /page2.html and every other page get an empty hash list, so only /index.html has a hash for
    // the shell to add to its policy.
    std::vector<std::string> hashes_for(std::string_view page) const override {
        if (page == "/index.html") return {std::string(kPageHash)};
        return {};
    }
};

// What pages report, gathered from the command handler.
class Reports {
public:
    // Called from `handle_command` on whatever thread the shell runs the handler. `find` runs on
    // the test thread, so both take the mutex.
    void add(json report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }
    // Returns a copy of the first report whose "id" equals `id`. A report without an "id" key
    // reads as "", so it can only match an empty id. Callers make their ids unique, because a
    // repeated id would keep finding the older report.
    std::optional<json> find(std::string_view id) {
        std::lock_guard lock(mutex_);
        for (const json& report : reports_) {
            if (report.value("id", "") == id) return report;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<json> reports_;
};

// Shared by `main` and every test. `main` builds `app` once and opens the windows "main", "other"
// and "remote" before RUN_ALL_TESTS, and some tests rely on windows that earlier tests built.
Reports reports;
std::optional<App> app;
std::unique_ptr<loopback::LoopbackServer> server;
std::filesystem::path home;

// Written by `record_download` from the shell's download callback and read by the tests, always
// under `mutex`. `refuse` decides the answer that `record_download` gives to the next requested
// download.
struct Downloads {
    std::mutex mutex;
    std::vector<DownloadRequested> requested;  // destination refers to the shell's own variable: copy it out
    std::vector<std::filesystem::path> destinations;
    std::vector<DownloadFinished> finished;
    bool refuse = false;
} downloads;

// Turns the main loop until `done` holds or the time is up.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = 20s) {
    // A condition that already holds returns true at once without turning the loop. Otherwise it
    // returns false only after the deadline has passed with `done` still false.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Non-blocking iteration of the default GLib context. When nothing was dispatched it
        // sleeps 2 ms instead of spinning, so at least a 2 ms step passes between checks of an
        // idle loop.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::optional<json> wait_report(std::string_view id, std::chrono::milliseconds limit = 20s) {
    std::optional<json> found;
    // The assignment inside the lambda keeps the last lookup. On timeout `found` stays `nullopt`,
    // and that is what the caller gets.
    pump_until([&] { return (found = reports.find(id)).has_value(); }, limit);
    return found;
}

// The handler passed to `Builder::on_command` in `main`. Returning true takes the command, and
// each taken command is answered through `resolve` or `reject` except "dropped". Returning false
// leaves it untaken, which the CommandChannel table expects to come back as "unknown command
// <name>".
bool handle_command(const Invocation& call) {
    const std::string& name = call.command();
    if (name == "report") {
        // The page's arguments are stored as they are, and its promise resolves to null.
        reports.add(call.args());
        call.resolve(nullptr);
    } else if (name == "echo") {
        // On a missing or non-string "value" the error text is passed on unchanged. The table
        // compares it with `missing_arg_text` and `wrong_arg_type_text`.
        auto value = call.string_arg("value");
        if (!value) call.reject(value.error());
        else call.resolve({{"value", *value}, {"window", call.window_label()}, {"local", call.from_local_page()}});
    } else if (name == "later") {
        // The answer is posted to the app's runtime, and the lambda holds its own copy of `call`,
        // so the resolve happens after the handler has returned. A running thread never has the
        // default id, so the reply is always "answered from the runtime".
        boost::asio::post(call.app().runtime(), [call] {
            call.resolve(std::this_thread::get_id() == std::thread::id{} ? "?" : "answered from the runtime");
        });
    } else if (name == "dropped") {
        // Taken and never answered: the shell must still settle the page's promise.
    } else {
        return false;
    }
    return true;
}

// Builds the context that `main` passes to the shell. `global_script_api` is on, so pages get
// `window.__VYR_SHELL__` from `script_api_bundle`, and the policy is `kPolicy`.
Context test_context() {
    Context context;
    context.config = Config{.product_name = "Probe", .version = "1.2.3", .identifier = "com.morvenhale.vyr.shelltest",
                            .global_script_api = true, .content_security_policy = std::string(kPolicy)};
    context.package = PackageInfo{.name = "Probe", .version = SemVer{1, 2, 3}};
    context.assets = std::make_shared<TestAssets>();
    context.permissions = core_permissions();
    std::vector<std::string_view> modules(std::begin(kCoreModules), std::end(kCoreModules));
    // The default grants for the core modules name only window "main". That is why "other" gets
    // "Command app.name not allowed by ACL" in the table.
    context.grants = grant_default_sets(context.permissions, modules, Grant{.windows = {"main"}});
    // Pages of the loopback server may report, and nothing else.
    context.grants["report"] = {Grant{.windows = {"*"}, .context = PageContext::Remote,
                                      .remote_origins = {"http://127.0.0.1:*"}}};
    // Combines the two script assets into the bundle the shell gives pages. The CommandChannel
    // tests reach it through `window.__VYR_SHELL__`.
    context.script_api_bundle = script_api_bundle(assets::kScriptApiGlobal, assets::kScriptApiInvoke);
    return context;
}

// For a requested download it copies the destination path into `destinations` and answers with the
// inverse of `refuse`. For any other event it stores a copy of the `DownloadFinished` and returns
// true.
bool record_download(const WebviewWindow&, const DownloadEvent& event) {
    std::lock_guard lock(downloads.mutex);
    if (auto* requested = std::get_if<DownloadRequested>(&event)) {
        downloads.destinations.push_back(requested->destination);
        return !downloads.refuse;
    } else {
        downloads.finished.push_back(std::get<DownloadFinished>(event));
    }
    return true;
}

// Throws instead of dereferencing an empty optional, so a missing window ends the test with an
// exception message.
WebviewWindow window(std::string_view label) {
    auto found = app->window(label);
    if (!found) throw std::runtime_error("no window " + std::string(label));
    return *found;
}

// Encoding `id` through `json::dump` quotes and escapes it, so "call 3" becomes `var id = "call
// 3";`. Both outcomes are reported: `ok` true with the resolved value, or `ok` false with the
// rejection reason.
std::string report_script(std::string_view id, std::string_view expression) {
    // `expression` is a promise; its outcome is reported under `id`.
    return "(function () { var s = window.__VYR_SHELL__; var id = " + json(id).dump() + "; (" + std::string(expression) +
           ").then(function (v) { return s.invoke('report', { id: id, ok: true, value: v }); }, function (e) { return "
           "s.invoke('report', { id: id, ok: false, value: e }); }); })();";
}

// Gives each `call_from` a new id, because `Reports::find` returns the first match and a repeated
// id would read an old report.
int next_id = 0;

// Calls `command` from the page that `label` shows and gives the report of its outcome.
json call_from(std::string_view label, std::string_view command, const json& args) {
    // For example, the first echo case sends `s.invoke("echo", {"value":"x"})` and waits for the
    // report "call 1".
    std::string id = "call " + std::to_string(++next_id);
    std::string invoke = "s.invoke(" + json(command).dump() + ", " + args.dump() + ")";
    EXPECT_TRUE(window(label).eval(report_script(id, invoke)));
    auto report = wait_report(id);
    if (!report) return {{"timeout", true}};
    return *report;
}

TEST(AssetServing, HtmlCarriesTheCompletedPolicyWhichBlocksInlineScripts) {
    // `main` already waited for this load, so the report is found at once. An inline script that
    // ran would have set the title to "inline ran".
    auto loaded = wait_report("loaded " + std::string(kAssetOrigin) + "/index.html");
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["title"], "Probe") << "the inline script ran";

    auto violation = wait_report("violation /index.html");
    ASSERT_TRUE(violation);
    // Both checks agree only if the completed policy is `kPolicy` with "; script-src 'self' " and
    // the hash appended.
    EXPECT_EQ((*violation)["policy"], complete_policy(kPolicy, {std::string(kPageHash)}));
    EXPECT_EQ((*violation)["policy"],
              std::string(kPolicy) + "; script-src 'self' " + std::string(kPageHash));
    // The check uses a prefix so that both script-src and script-src-elem count as the directive
    // that was enforced.
    EXPECT_TRUE(std::string((*violation)["directive"]).starts_with("script-src")) << *violation;
}

// Each case calls `command` from the page of `window` and compares the reported outcome and value.
// The "remote" rows show that a page of the loopback origin is refused everything except report,
// which is the only command granted to remote pages.
TEST(CommandChannel, AnswersAndRefusesByTheAccessRule) {
    const std::string acl = "Command echo not allowed by ACL";
    struct Case {
        std::string_view window, command;
        json args;
        bool ok;
        json value;
    } cases[] = {
        {"main", "echo", {{"value", "x"}}, true, {{"value", "x"}, {"window", "main"}, {"local", true}}},
        {"other", "echo", {{"value", "y"}}, true, {{"value", "y"}, {"window", "other"}, {"local", true}}},
        {"main", "echo", json::object(), false, missing_arg_text("echo", "value")},
        {"main", "echo", {{"value", 5}}, false, wrong_arg_type_text("echo", "value", "a string")},
        {"main", "nope", json::object(), false, "unknown command nope"},
        {"main", "Echo", {{"value", "x"}}, false, "unknown command Echo"},
        {"main", "echo ", {{"value", "x"}}, false, "unknown command echo "},
        {"main", "later", json::object(), true, "answered from the runtime"},
        {"main", "dropped", json::object(), false, "command dropped gave no answer"},
        // Module commands: granted to window "main" for local pages.
        {"main", "app.name", json::object(), true, "Probe"},
        {"main", "app.version", json::object(), true, "1.2.3"},
        {"main", "app.identifier", json::object(), true, "com.morvenhale.vyr.shelltest"},
        {"main", "window.title", json::object(), true, "Shell test"},
        {"main", "window.title", {{"label", "other"}}, true, "Other"},
        {"main", "window.inner_size", json::object(), true, {{"width", 640}, {"height", 480}}},
        {"main", "window.is_resizable", json::object(), true, true},
        {"main", "path.join", {{"paths", {"a", "b/../c"}}}, true, "a/c"},
        {"main", "path.join", {{"paths", "a"}}, false, wrong_arg_type_text("path.join", "paths", "an array of strings")},
        {"main", "menu.create", json::object(), false, "command menu.create is not supported by this shell"},
        {"main", "window.set_title", {{"title", "no"}}, false, "Command window.set_title not allowed by ACL"},
        {"other", "app.name", json::object(), false, "Command app.name not allowed by ACL"},
        // The same calls from a page of another origin.
        {"remote", "echo", {{"value", "x"}}, false, acl},
        {"remote", "app.name", json::object(), false, "Command app.name not allowed by ACL"},
        {"remote", "nope", json::object(), false, "Command nope not allowed by ACL"},
    };
    // The cases run one after another, each pumping the loop until its own report arrives, so one
    // slow answer cannot be mistaken for another case's answer.
    for (const Case& c : cases) {
        json report = call_from(c.window, c.command, c.args);
        // The default is the opposite of the expected `ok`, so a report without the field always
        // fails this check.
        EXPECT_EQ(report.value("ok", !c.ok), c.ok) << c.window << " " << c.command << ": " << report;
        EXPECT_EQ(report["value"], c.value) << c.window << " " << c.command;
    }
}

// Calls the channel with a raw fetch, without the script API and so without its key. Both a
// missing key and a wrong key must get status 403 with the same JSON string body.
TEST(CommandChannel, CallsWithoutTheRightKeyAreRefused) {
    struct Case {
        std::string_view name, headers;
    } cases[] = {
        {"no key", R"({"Content-Type": "application/json"})"},
        {"wrong key", R"({"Content-Type": "application/json", "Vyr-Invoke-Key": "00000000000000000000"})"},
    };
    for (const Case& c : cases) {
        // The body is parsed with JSON.parse, so the shell's refusal text has to arrive as a JSON
        // string.
        std::string fetch = "fetch('ipc://localhost/echo', { method: 'POST', headers: " + std::string(c.headers) +
                            ", body: '{\"value\":\"x\"}' }).then(function (r) { return r.text().then(function (t) "
                            "{ return { status: r.status, text: JSON.parse(t) }; }); })";
        std::string id = "raw " + std::string(c.name);
        ASSERT_TRUE(window("main").eval(report_script(id, fetch)));
        auto report = wait_report(id);
        ASSERT_TRUE(report) << c.name;
        EXPECT_EQ((*report)["value"]["status"], 403) << c.name;
        EXPECT_EQ((*report)["value"]["text"], "command echo refused: the call does not carry the command key") << c.name;
    }
}

// `eval` and `navigate` requested from a worker must report success there, while their effects
// only appear once this thread turns the main loop after `join`.
TEST(Threads, NavigationAndEvaluationAskedFromAWorkerHappen) {
    const std::string page2 = std::string(kAssetOrigin) + "/page2.html";
    std::thread worker([&] {
        EXPECT_TRUE(window("main").eval("window.__VYR_SHELL__.invoke('report', { id: 'eval from worker' })"));
        EXPECT_TRUE(window("other").navigate(page2));
    });
    worker.join();
    EXPECT_TRUE(wait_report("eval from worker"));
    EXPECT_TRUE(wait_report("loaded " + page2));

    // Compares `std::expected` with a string, which is equal only when it holds a value equal to
    // `page2`. An error text in `seen` fails the check.
    std::expected<std::string, std::string> seen;
    std::thread reader([&] { seen = window("other").url(); });
    reader.join();
    EXPECT_EQ(seen, page2);
}

// The toplevel with this title, for what only the user does to windows: raise one, close one.
GtkWindow* toplevel_titled(std::string_view title) {
    // When several toplevels share the title, the last one in the list wins. The list is freed,
    // but the windows in it are not unreferenced.
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
        if (text && title == text) found = GTK_WINDOW(item->data);
    }
    g_list_free(toplevels);
    return found;
}

TEST(Windows, LabelsAreUniqueAndTheStartUrlIsTheAssetPage) {
    // A second window labelled "main" must be refused while the first one exists.
    auto again = WindowBuilder(*app, "main", StartPage::asset("index.html")).build();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window labelled main exists already");
    EXPECT_EQ(window("main").url(), std::string(kAssetOrigin) + "/index.html");
    EXPECT_FALSE(app->window("missing"));

    // Starts as an error, so the check below fails if the thread never assigned the result.
    std::expected<WebviewWindow, std::string> off_thread = std::unexpected("not run");
    std::thread([&] { off_thread = WindowBuilder(*app, "late", StartPage::asset("index.html")).build(); }).join();
    EXPECT_EQ(off_thread.error(), "windows are built on the main thread");
}

TEST(CommandChannel, FramesInsideAPageGetNoScriptApi) {
    // The remote page holds a frame that posts `typeof window.__VYR_SHELL__` to its parent, and
    // the parent reports it through the report command it is granted. "undefined" shows that the
    // frame got no API.
    ASSERT_TRUE(window("remote").navigate(server->origin() + "/framed.html"));
    auto report = wait_report("frame");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["api"], "undefined");
}

TEST(Windows, ClosedWindowRefusesRequests) {
    // The title "Short" is what `toplevel_titled` searches for, so it must be unique among the
    // open windows.
    auto built = WindowBuilder(*app, "short", StartPage::asset("index.html")).title("Short").build();
    ASSERT_TRUE(built);
    WebviewWindow kept = *built;
    // Close it the way the user would.
    GtkWindow* short_window = toplevel_titled("Short");
    ASSERT_TRUE(short_window);
    // Destroying the GTK window stands in for the user closing it. The handle kept in `kept` must
    // then refuse each request with the same text.
    gtk_widget_destroy(GTK_WIDGET(short_window));
    EXPECT_FALSE(app->window("short"));
    EXPECT_EQ(kept.navigate("about:blank").error(), "the window short is closed");
    EXPECT_EQ(kept.eval("1").error(), "the window short is closed");
    EXPECT_EQ(kept.url().error(), "the window short is closed");
}

TEST(Downloads, EachDownloadEndsWithItsPathInTheDefaultFolder) {
    // The callback is set on this window only, and the next test reuses this window by its label
    // "downloads".
    auto built = WindowBuilder(*app, "downloads", StartPage::asset("index.html"))
                     .title("Downloads")
                     .on_download(record_download)
                     .build();
    ASSERT_TRUE(built);
    const std::string url = server->origin() + "/file.txt";
    // The second round starts only after the first has finished, so `destinations[0]` and
    // `destinations[1]` line up with report.txt and report (1).txt.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(built->navigate(url));
        ASSERT_TRUE(pump_until([&] {
            std::lock_guard lock(downloads.mutex);
            return downloads.finished.size() == static_cast<std::size_t>(round + 1);
        }));
    }
    std::lock_guard lock(downloads.mutex);
    // The folder sits under the temporary HOME that `main` set, so earlier runs leave nothing in
    // it.
    const std::filesystem::path folder = home / "Downloads";
    const std::filesystem::path expected[] = {folder / "report.txt", folder / "report (1).txt"};
    ASSERT_EQ(downloads.destinations.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(downloads.destinations[i], expected[i]);
        const DownloadFinished& finished = downloads.finished[i];
        EXPECT_EQ(finished.url, url);
        EXPECT_TRUE(finished.success);
        EXPECT_EQ(finished.path, expected[i]);
        std::ifstream file(expected[i]);
        std::stringstream content;
        content << file.rdbuf();
        EXPECT_EQ(content.str(), "downloaded bytes\n");
    }
}

TEST(Downloads, ARefusedDownloadEndsUnsuccessfulWithoutAFile) {
    // Relies on the previous test having built the window "downloads", so this test assumes that
    // test ran first.
    auto downloader = app->window("downloads");
    ASSERT_TRUE(downloader);
    std::size_t before = 0;
    {
        std::lock_guard lock(downloads.mutex);
        // The callback reads `refuse` under the same mutex, so the next requested download sees
        // true.
        downloads.refuse = true;
        before = downloads.finished.size();
    }
    ASSERT_TRUE(downloader->navigate(server->origin() + "/file.txt"));
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(downloads.mutex);
        return downloads.finished.size() == before + 1;
    }));
    std::lock_guard lock(downloads.mutex);
    // Cleared again before the checks, so later downloads are accepted.
    downloads.refuse = false;
    EXPECT_FALSE(downloads.finished.back().success);
    EXPECT_FALSE(downloads.finished.back().path);
    // The destination recorded for the refused download must not exist on disk.
    EXPECT_FALSE(std::filesystem::exists(downloads.destinations.back()));
}

// A name of 251 bytes: its shortened form must end between two characters, not in the middle of one.
const std::string kLongStem = [] {
    // One byte, plus 82 characters of three bytes each, gives 247 bytes. With ".csv" the name is
    // 251 bytes.
    std::string stem = "x";
    for (int i = 0; i < 82; ++i) stem += "\u8cc7";  // three bytes each
    return stem;
}();

// Encodes every byte, letters included, as an uppercase %XX triple, so "x" gives "%78". `main`
// uses it for the UTF-8 filename* parameter of the long download's header.
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// The file's whole content, or none when there is no such file.
std::optional<std::string> content_of(const std::filesystem::path& path) {
    // Read in binary mode, so the content is compared byte for byte.
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(Downloads, EachGetsANameOfItsOwnThatTheSystemTakes) {
    // The window starts on about:blank and gets the same download callback. Each case then
    // navigates it to a loopback page whose frames start the downloads.
    auto built = WindowBuilder(*app, "fetching", StartPage::external("about:blank")).on_download(record_download).build();
    ASSERT_TRUE(built);
    const std::filesystem::path folder = home / "Downloads";
    std::vector<std::string> six;
    // The expected names are export.csv followed by export (1).csv through export (5).csv, six in
    // all.
    for (int n = 0; n < 6; ++n) six.push_back(n == 0 ? "export.csv" : "export (" + std::to_string(n) + ").csv");
    std::string shortened = "x";
    // One byte plus 79 three-byte characters gives 238 bytes, and ".csv" makes the name 242 bytes.
    for (int i = 0; i < 79; ++i) shortened += "\u8cc7";  // 238 bytes: the 80th character would not fit whole
    const struct {
        const char* what;
        std::string page;  // starts the downloads from frames, all at once
        std::string prefix;  // of every name the downloads may leave in the folder
        std::set<std::string> names;
    } cases[] = {
        {"six of one name, answered together", "/six-exports.html", "export", {six.begin(), six.end()}},
        {"a name longer than the engine's partial file allows", "/long-name.html", "x", {shortened + ".csv"}},
    };
    // Names are compared as sets, because downloads started at the same moment may finish in any
    // order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = 0;
        {
            std::lock_guard lock(downloads.mutex);
            before = downloads.finished.size();
        }
        ASSERT_TRUE(built->navigate(server->origin() + c.page));
        // Waits until one finished event has arrived for each expected name beyond those counted
        // before this case.
        ASSERT_TRUE(pump_until([&] {
            std::lock_guard lock(downloads.mutex);
            return downloads.finished.size() == before + c.names.size();
        }));
        std::set<std::string> reported;
        {
            std::lock_guard lock(downloads.mutex);
            // Only the events this case added are checked, and each must have succeeded with a
            // file in the folder holding the full content.
            for (auto it = downloads.finished.begin() + static_cast<std::ptrdiff_t>(before); it != downloads.finished.end(); ++it) {
                EXPECT_TRUE(it->success);
                ASSERT_TRUE(it->path.has_value());
                EXPECT_EQ(it->path->parent_path(), folder);
                reported.insert(it->path->filename());
                EXPECT_EQ(content_of(*it->path), "exported bytes\n") << "the notice names a whole file: " << *it->path;
            }
        }
        EXPECT_EQ(reported, c.names);
        // The folder is listed again so that an extra file with the case's prefix shows up, such
        // as a second copy or a leftover partial file. The earlier report.txt files do not match
        // either prefix.
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(c.prefix)) left.insert(entry.path().filename());
        EXPECT_EQ(left, c.names) << "no stray or partial file";
    }
}

TEST(DataFolder, FollowsXdgDataHome) {
    // `main` unset the variable, so `restore` is usually "". Setting it back to "" behaves like
    // the empty case, which falls back to HOME.
    const char* saved = std::getenv("XDG_DATA_HOME");
    std::string restore = saved ? saved : "";
    struct Case {
        const char* value;
        std::filesystem::path folder;
    } cases[] = {
        {"/srv/data", "/srv/data/com.morvenhale.vyr.shelltest"},
        {"relative/data", home / ".local/share/com.morvenhale.vyr.shelltest"},
        {"", home / ".local/share/com.morvenhale.vyr.shelltest"},
    };
    // An absolute value is used as it is, while a relative or empty value falls back to
    // $HOME/.local/share. `data_dir` is read again after each change.
    for (const Case& c : cases) {
        setenv("XDG_DATA_HOME", c.value, 1);
        EXPECT_EQ(app->data_dir(), c.folder) << c.value;
    }
    setenv("XDG_DATA_HOME", restore.c_str(), 1);
}

TEST(Screenshot, TheTestWindowIsSaved) {
    // Waits on a report that has already arrived, so this is immediate when the startup load
    // succeeded.
    ASSERT_TRUE(wait_report("loaded " + std::string(kAssetOrigin) + "/index.html"));
    GtkWindow* main_window = toplevel_titled("Shell test");
    ASSERT_TRUE(main_window);
    gtk_window_present(main_window);
    // The engine paints in its own process; give it a moment after the raise.
    auto settle = std::chrono::steady_clock::now() + 3s;
    // Turns the loop for a fixed three seconds, since the condition only becomes true when the
    // time is up.
    pump_until([&] { return std::chrono::steady_clock::now() > settle; });
    std::filesystem::create_directories(VYR_TEST_OUTPUT);
    std::string picture = std::string(VYR_TEST_OUTPUT) + "/shell-window.png";
    // Captures the whole root window with ImageMagick's import. A file larger than 1000 bytes is
    // taken to mean that something was drawn.
    std::string command = "import -window root '" + picture + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_GT(std::filesystem::file_size(picture), 1000u);
}

// The demo program runs the event loop for real: its exit tells how run() ended.
struct Ended {
    // Stays -1 when the pipe or the spawn fails, and holds the `waitpid` status otherwise.
    int status = -1;
    std::string errors;
};

// Runs `argv` (the demo, or a command that runs it) with its standard error gathered.
Ended run(std::vector<std::string> argv) {
    // In the child the pipe's write end becomes fd 2 and its read end is closed. The parent closes
    // its own write end, so `read` sees end of file once the child and its descendants have let go
    // of their copies.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> args;
    // `argv` is taken by value, so the `char*` pointers into its strings stay valid through the
    // spawn.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // `posix_spawnp` searches PATH, which is how `{"unshare", ...}` is found.
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    Ended ended;
    if (spawned != 0) return ended;
    char buffer[4096];
    // All of stderr is read before `waitpid`, so a child that writes more than the pipe holds is
    // not left blocked.
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) ended.errors.append(buffer, got);
    close(pipe_fds[0]);
    waitpid(pid, &ended.status, 0);
    return ended;
}

// `VYR_DEMO` is the path of the demo program, and the mode selects what it does.
Ended run_demo(const char* mode) { return run({VYR_DEMO, mode}); }

TEST(EventLoop, ClosingTheLastWindowEndsTheProcess) {
    // In "close" mode the page closes its only window, and run() must then return so that the
    // process exits with status 0.
    Ended ended = run_demo("close");
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.errors;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.errors;
}

TEST(EventLoop, AFailedSetupStepIsAFatalStop) {
    // In "fail" mode the setup step fails. The process must die by SIGABRT after writing the setup
    // error to stderr.
    Ended ended = run_demo("fail");
    ASSERT_TRUE(WIFSIGNALED(ended.status));
    EXPECT_EQ(WTERMSIG(ended.status), SIGABRT);
    EXPECT_NE(ended.errors.find("the application's setup step failed: no window today"), std::string::npos)
        << ended.errors;
}

// A bastion page that tries to learn the command key: after load it puts getters and setters on the prototypes for
// every member fetch reads, replaces fetch, JSON, Headers, Promise, Response and Function methods, then has the
// shell's script make a call. Every object and argument its traps see is searched for text; what it found is
// reported. A fetch of its own, with a plain object and a canary header, shows that the traps see what fetch reads.
constexpr std::string_view kSnoopPage = R"HTML(<!doctype html><title>Snoop</title><script>
(function () {
  "use strict";
  var api = window.__VYR_SHELL__;
  var apply = Reflect.apply, ownKeys = Reflect.ownKeys, describe = Reflect.getOwnPropertyDescriptor;
  var define = Reflect.defineProperty, MapClass = Map, HeadersClass = Headers;
  var mapHas = Map.prototype.has, mapSet = Map.prototype.set, headersForEach = Headers.prototype.forEach;
  var seen = new MapClass(), learned = "", hits = "", watching = false;
  function note(text) { learned += "\n" + text; }
  function gather(value, depth) {
    var kind = typeof value;
    if (kind === "string") return note(value);
    if ((kind !== "object" && kind !== "function") || value === null || depth > 5) return;
    if (apply(mapHas, seen, [value])) return;
    apply(mapSet, seen, [value, true]);
    if (value instanceof HeadersClass) apply(headersForEach, value, [function (v, n) { note(n); note(v); }]);
    var keys = ownKeys(value);
    for (var i = 0; i < keys.length; i++) {
      if (typeof keys[i] === "string") note(keys[i]);
      var d = describe(value, keys[i]);
      if (d && describe(d, "value")) gather(d.value, depth + 1);
    }
  }
  function hit(where, self, args) {
    if (!watching) return;
    hits += where + " ";
    gather(self, 0);
    for (var i = 0; args && i < args.length; i++) gather(args[i], 0);
  }
  function trap(target, name, label) {
    var original = describe(target, name);
    define(target, name, {
      configurable: true, enumerable: true,
      get: function () { hit(label, this, null); return original ? (original.get ? apply(original.get, this, []) : original.value) : undefined; },
      set: function (v) { hit(label + "=", this, [v]); define(this, name, { value: v, writable: true, enumerable: true, configurable: true }); }
    });
  }
  function wrap(target, name, label) {
    var original = target[name];
    target[name] = function () { hit(label, this, arguments); return apply(original, this, arguments); };
  }
  var originalFetch = window.fetch, settle = Promise.prototype.then;
  ["body", "cache", "credentials", "duplex", "headers", "integrity", "keepalive", "method", "mode", "priority",
   "redirect", "referrer", "referrerPolicy", "signal", "window", "Content-Type", "content-type", "Vyr-Invoke-Key",
   "vyr-invoke-key", "then", "toJSON", "constructor", "length", "0", "1", "2", "3"].forEach(function (name) {
    trap(Object.prototype, name, "Object.prototype." + name);
  });
  trap(Object.prototype, Symbol.iterator, "Object.prototype[Symbol.iterator]");
  trap(Object.prototype, Symbol.toPrimitive, "Object.prototype[Symbol.toPrimitive]");
  ["0", "1", "2", "3", Symbol.iterator].forEach(function (name) { trap(Array.prototype, name, "Array.prototype." + String(name)); });
  trap(Response.prototype, "ok", "Response.prototype.ok");
  wrap(window, "fetch", "fetch");
  wrap(JSON, "stringify", "JSON.stringify");
  wrap(JSON, "parse", "JSON.parse");
  wrap(window, "encodeURIComponent", "encodeURIComponent");
  wrap(window, "String", "String");
  wrap(Object, "create", "Object.create");
  wrap(Object, "freeze", "Object.freeze");
  ["append", "set", "get", "has", "forEach"].forEach(function (n) { wrap(Headers.prototype, n, "Headers." + n); });
  ["then", "catch", "finally"].forEach(function (n) { wrap(Promise.prototype, n, "Promise." + n); });
  ["text", "json"].forEach(function (n) { wrap(Response.prototype, n, "Response." + n); });
  ["call", "apply", "bind"].forEach(function (n) { wrap(Function.prototype, n, "Function." + n); });

  watching = true;
  apply(originalFetch, window, ["/canary", { method: "POST", headers: { "X-Canary": "canary-secret" }, body: "x" }]);
  hits += "| ";
  apply(settle, api.invoke("report", { id: "snoop call" }), [function () {
    watching = false;
    api.invoke("report", { id: "snoop", learned: learned, hits: hits });
  }]);
})();
</script>)HTML";

// Whether `text` has the shape of a command key: 20 characters of the Z85 alphabet.
bool looks_like_a_key(std::string_view text) {
    // The alphabet has 85 characters. For example, "canary-secret" fails on length alone, while
    // any 20-character run of letters would pass.
    constexpr std::string_view kZ85 =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    // Both the length and the alphabet must match. A match only flags a line, and the test then
    // shows it together with the trap hits.
    return text.size() == 20 && text.find_first_not_of(kZ85) == std::string_view::npos;
}

TEST(CommandChannel, ABastionPageLearnsNothingOfTheKeyFromTheShellsCall) {
    // The page comes from the loopback origin, so it is granted only report, which is the command
    // its own script calls.
    auto built = WindowBuilder(*app, "snoop", StartPage::external(server->origin() + "/snoop.html")).title("Snoop").build();
    ASSERT_TRUE(built);
    auto report = wait_report("snoop");
    ASSERT_TRUE(report);
    // Confirms that the page's own call went through the shell's script while the traps were
    // watching.
    ASSERT_TRUE(wait_report("snoop call")) << "the shell's call went through";
    std::vector<std::string> learned;
    std::istringstream lines{(*report)["learned"].get<std::string>()};
    // The page joins what it gathered with "\n", so splitting by line recovers each string its
    // traps saw.
    for (std::string line; std::getline(lines, line);) learned.push_back(line);
    // The canary header came from the page's own fetch. Finding it shows that the traps really see
    // what fetch reads, so an empty search below means something.
    EXPECT_NE(std::find(learned.begin(), learned.end(), "canary-secret"), learned.end()) << "the traps see what fetch reads";
    for (const std::string& text : learned) {
        EXPECT_FALSE(looks_like_a_key(text)) << text << "; the page's traps ran: " << (*report)["hits"];
        EXPECT_EQ(text.find("Invoke-Key"), std::string::npos) << text << "; the page's traps ran: " << (*report)["hits"];
    }
}

// The sandbox line the shell writes where it cannot run the sandbox.
constexpr std::string_view kWithoutSandbox = "the web engine runs without its sandbox: ";

// The search resumes one character after each match, so overlapping matches count: "aaa" holds
// "aa" twice.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The command lines of this process's descendants.
std::vector<std::string> descendants(pid_t parent) {
    std::vector<std::string> found;
    // Scans every numeric /proc entry and recurses on each child found, so the whole tree under
    // `parent` is collected.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name in stat is in parentheses and may itself contain spaces or ')'. The
        // fields are therefore read after the last ')', state first and then the parent pid.
        const auto close = line.rfind(')');
        // A process that exits while the scan runs leaves an empty line and is skipped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string command;
        // Only the first NUL-terminated field is kept, the program path as it was started, which
        // the Sandbox test compares with "/usr/bin/bwrap".
        std::getline(cmdline, command, '\0');
        found.push_back(command);
        for (auto& below : descendants(std::stoi(name))) found.push_back(std::move(below));
    }
    return found;
}

TEST(Sandbox, WebProcessesRunInBubblewrapWhereItRuns) {
    // Skips where `web_sandbox_failure` reports a reason. Otherwise the shell's web processes must
    // show a bubblewrap descendant of this process.
    if (auto failure = web_sandbox_failure()) GTEST_SKIP() << "the sandbox cannot run here: " << *failure;
    const auto below = descendants(getpid());
    EXPECT_NE(std::find(below.begin(), below.end(), "/usr/bin/bwrap"), below.end()) << testing::PrintToString(below);
    // The shell's own run of the demo starts without a word about the sandbox.
    Ended ended = run_demo("close");
    // The demo's stderr must not contain the no-sandbox line even once.
    EXPECT_EQ(count(ended.errors, kWithoutSandbox), 0u) << ended.errors;
}

// Runs the demo with the shell script `stand_in` in place of bubblewrap, bound over it in a mount namespace of the
// child alone. None where this system has no mount namespace for it.
std::optional<Ended> run_demo_with_bubblewrap(const std::string& name, const std::string& stand_in) {
    const std::filesystem::path fake = home / name;
    std::ofstream(fake) << "#!/bin/sh\n" << stand_in;
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    // The bind mount exists only in the child's new mount namespace, which `unshare
    // --map-root-user` lets it create without privileges. If the mount fails the script exits with
    // 77.
    const std::string script = "mount --bind '" + fake.string() + "' /usr/bin/bwrap || exit 77; exec '" +
                               std::string(VYR_DEMO) + "' close";
    Ended ended = run({"unshare", "--map-root-user", "--mount", "sh", "-c", script});
    // Status 77 can only come from the failed mount here, so it is read as "no namespace" and
    // gives `nullopt` instead of a result.
    if (WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 77) return std::nullopt;
    return ended;
}

TEST(Sandbox, WhereBubblewrapFailsTheEngineRunsWithoutItAndSaysSoOnce) {
    // A bubblewrap that fails the way it does where namespaces are refused.
    auto ended = run_demo_with_bubblewrap(
        "failing-bwrap", "echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2\nexit 1\n");
    // The check requires the line to name the bubblewrap path, its exit status and its stderr
    // line.
    if (!ended) GTEST_SKIP() << "no mount namespace here";
    ASSERT_TRUE(WIFEXITED(ended->status)) << ended->errors;
    // Exit status 0 shows that the page still ran and closed its window while the engine ran
    // without the sandbox.
    EXPECT_EQ(WEXITSTATUS(ended->status), 0) << "the page did not run and close its window: " << ended->errors;
    EXPECT_EQ(count(ended->errors, kWithoutSandbox), 1u) << ended->errors;
    EXPECT_NE(ended->errors.find(std::string(kWithoutSandbox) +
                                 "/usr/bin/bwrap ended with status 1: bwrap: Creating new namespace failed: "
                                 "Operation not permitted\n"),
              std::string::npos)
        << ended->errors;
}

TEST(Sandbox, ASlowButWorkingBubblewrapKeepsIt) {
    // Slower than the shell's try waits for, as on a loaded machine, and then the real bubblewrap (a copy, since
    // the stand-in is bound over its path).
    if (auto failure = web_sandbox_failure()) GTEST_SKIP() << "the sandbox cannot run here: " << *failure;
    const std::filesystem::path real = home / "real-bwrap";
    std::filesystem::copy_file("/usr/bin/bwrap", real, std::filesystem::copy_options::overwrite_existing);
    // Sleeps six seconds and then runs the copy with the same arguments, so the sandbox must still
    // be used and no line written.
    auto ended = run_demo_with_bubblewrap("slow-bwrap", "sleep 6\nexec '" + real.string() + "' \"$@\"\n");
    if (!ended) GTEST_SKIP() << "no mount namespace here";
    ASSERT_TRUE(WIFEXITED(ended->status)) << ended->errors;
    EXPECT_EQ(WEXITSTATUS(ended->status), 0) << "the page did not run and close its window: " << ended->errors;
    EXPECT_EQ(count(ended->errors, kWithoutSandbox), 0u) << ended->errors;
}

}  // namespace
}  // namespace vyr::webview

// InitGoogleTest runs first so that gtest flags are removed from argv before anything else reads
// it.
int main(int argc, char** argv) {
    using namespace vyr::webview;
    ::testing::InitGoogleTest(&argc, argv);

    // Everything the shell and the engine write goes to a fresh home.
    char folder[] = "/tmp/vyr-shell-test-XXXXXX";
    // `mkdtemp` replaces the X's in place, so `folder` then names the new folder.
    if (!mkdtemp(folder)) return 1;
    home = folder;
    // HOME is set, and the XDG variables are unset below, before the shell or the engine exists.
    // Their files, downloads and data folder then default to paths under this folder.
    setenv("HOME", folder, 1);
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        unsetenv(variable);
    }

    // The loopback server answers each path with its content type, body and optional headers. Its
    // pages provide the remote origin that the grants and download tests use.
    server = std::make_unique<loopback::LoopbackServer>(std::map<std::string, loopback::Reply>{
        {"/remote.html",
         {"text/html",
          "<!doctype html><title>Remote</title><p>remote page<script>window.__VYR_SHELL__.invoke('report', "
          "{ id: 'loaded ' + location.href });</script>"}},
        // A frame inside a page: it tells its parent whether it sees the script API, and the parent reports it.
        {"/framed.html",
         {"text/html",
          "<!doctype html><title>Framed</title><script>window.addEventListener('message', function (e) { "
          "window.__VYR_SHELL__.invoke('report', { id: 'frame', api: e.data }); });</script>"
          "<iframe src='/frame.html'></iframe>"}},
        {"/frame.html",
         {"text/html", "<!doctype html><script>parent.postMessage(typeof window.__VYR_SHELL__, '*');</script>"}},
        {"/snoop.html", {"text/html", std::string(kSnoopPage)}},
        {"/file.txt",
         {"text/plain", "downloaded bytes\n", {{"Content-Disposition", "attachment; filename=\"report.txt\""}}}},
        {"/six-exports.html",
         {"text/html",
          "<!doctype html><body><script>for (var i = 0; i < 6; ++i) { var f = document.createElement('iframe'); "
          "f.src = '/export.csv'; document.body.appendChild(f); }</script>"}},
        {"/export.csv",
         {"text/csv", "exported bytes\n",
          {{"Content-Disposition", "attachment; filename=\"export.csv\""}, {"Cache-Control", "no-store"}}, 6}},
        {"/long-name.html", {"text/html", "<!doctype html><body><iframe src='/long.csv'></iframe>"}},
        {"/long.csv",
         {"text/csv", "exported bytes\n",
          {{"Content-Disposition", "attachment; filename*=UTF-8''" + percent_encoded(kLongStem + ".csv")},
           {"Cache-Control", "no-store"}}}},
    });

    // The command handler has to be installed before `build`, which takes the context from
    // `test_context`.
    Builder builder;
    auto built = builder.on_command(handle_command).build(test_context());
    if (!built) {
        std::fprintf(stderr, "cannot build the shell: %s\n", built.error().c_str());
        return 1;
    }
    app = *built;
    struct Start {
        const char* label;
        StartPage page;
        const char* title;
    } starts[] = {
        {"main", StartPage::asset("index.html"), "Shell test"},
        {"other", StartPage::asset("/index.html?other"), "Other"},
        {"remote", StartPage::external(server->origin() + "/remote.html"), "Remote"},
    };
    // Every window is 640 by 480, which is the size the table expects from window.inner_size. The
    // titles "Shell test" and "Other" are what window.title and `toplevel_titled` look for.
    for (const Start& start : starts) {
        auto made = WindowBuilder(*app, start.label, start.page)
                        .title(start.title)
                        .inner_size(640, 480)
                        .min_inner_size(320, 240)
                        .center()
                        .build();
        if (!made) {
            std::fprintf(stderr, "cannot open %s: %s\n", start.label, made.error().c_str());
            return 1;
        }
    }
    // A script evaluated before a page has loaded runs in the document it replaces: start once all three are in.
    const std::string local = std::string(kAssetOrigin) + "/index.html";
    // Each key must equal the location.href the page reports, including the "?other" query.
    for (const std::string& page : {local, local + "?other", server->origin() + "/remote.html"}) {
        // Waits up to 30 seconds for each page. A page that never reports ends the run with status
        // 1 before any test starts.
        if (!wait_report("loaded " + page, 30s)) {
            std::fprintf(stderr, "the page %s did not load\n", page.c_str());
            return 1;
        }
    }
    int result = RUN_ALL_TESTS();
    // Removal errors are ignored, so a folder still in use does not change the result.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    // `_Exit` skips stdio flushing, atexit handlers and static destructors, so output is flushed
    // here first, and `app` and `server` are never destroyed.
    std::fflush(nullptr);
    std::_Exit(result);  // the engine's threads need no orderly end
}
