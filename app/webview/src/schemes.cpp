// The two schemes the shell serves itself: its page assets, and the command channel that pages reach with fetch().

#include "core.hpp"
#include "text.hpp"
#include "vyr/webview/access.hpp"
#include "vyr/webview/policy.hpp"

namespace vyr::webview::detail {
namespace {

// Arguments are small JSON objects; anything this large is not a call the shell should parse.
constexpr gsize kMaxArgumentBytes = 16 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The size is taken before the body is moved. The response and stream references made here are
// released once the request is finished.
void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type, std::string body,
            const Headers& headers) {
    gsize size = body.size();
    // The memory stream reads this buffer without copying it, so the string must live as long as
    // the stream. The data attached below deletes it when the stream is destroyed.
    auto* bytes = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(size),
                                                               nullptr);
    g_object_set_data_full(G_OBJECT(stream), "vyr-body", bytes, [](gpointer data) { delete static_cast<std::string*>(data); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Gives an empty string when the request has no headers or lacks the name, so a missing header and
// an empty one look the same to callers.
std::string header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// Percent-decodes the path. A null path, or a failed unescape, gives an empty string.
std::string unescaped_path(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    char* plain = g_uri_unescape_string(path ? path : "", nullptr);
    std::string out = plain ? plain : "";
    g_free(plain);
    return out;
}

// A request without a body gives an empty string. A read error, or a body that grows past
// kMaxArgumentBytes, gives nullopt. The stream is released on every exit.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    std::string body;
    if (!stream) return body;
    char chunk[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (got < 0) {
            g_object_unref(stream);
            return std::nullopt;
        }
        if (got == 0) break;
        body.append(chunk, static_cast<std::size_t>(got));
        // The check follows each append, so exactly 16 MiB is accepted and one byte more is
        // refused.
        if (body.size() > kMaxArgumentBytes) {
            g_object_unref(stream);
            return std::nullopt;
        }
    }
    g_object_unref(stream);
    return body;
}

// With no Origin header the channel allows any origin ("*"). Otherwise it echoes the caller's
// origin.
Headers channel_headers(const std::string& origin) {
    return {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Headers", "Content-Type, " + std::string(kKeyHeader)},
            {"Cache-Control", "no-store"}};
}

}  // namespace

// Assets are only looked up for URIs under the asset origin followed by "/". Any other URI gets
// 404 even when the key exists. HTML gets a Content-Security-Policy only when one is configured,
// completed with that asset's hashes.
void AppCore::serve_asset(WebKitURISchemeRequest* request) {
    std::string key = unescaped_path(request);
    std::optional<ServedAsset> asset;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    bool our_origin = uri && std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/");
    if (our_origin && context.assets) asset = context.assets->get(key);
    if (!asset) {
        finish(request, 404, "text/plain", "not found", {});
        return;
    }
    Headers headers;
    if (asset->content_type == "text/html" && !context.config.content_security_policy.empty()) {
        headers.emplace_back("Content-Security-Policy",
                             complete_policy(context.config.content_security_policy, context.assets->hashes_for(key)));
    }
    finish(request, 200, asset->content_type, std::move(asset->body), headers);
}

// A responder dropped without an answer still replies 500, so the request is not left open.
Responder::~Responder() {
    if (!answered) answer(500, json_string(detail::concat("command ", command, " gave no answer")));
}

void Responder::answer(unsigned status, std::string json_body) {
    // The exchange lets only the first answer through. Later or concurrent calls return without
    // touching the request.
    if (answered.exchange(true)) return;
    WebKitURISchemeRequest* held = std::exchange(request, nullptr);
    // The request is finished on the loop. This lambda releases the reference taken in
    // serve_command, after finishing it.
    post_to_loop([held, status, body = std::move(json_body), origin = origin]() mutable {
        finish(held, status, "application/json", std::move(body), channel_headers(origin));
        g_object_unref(held);
    });
}

// The checks run in order: OPTIONS preflight (answered 204 with no key), POST only, a known
// window, the command key, readable arguments, then the route. Each refusal carries the channel
// headers.
void AppCore::serve_command(WebKitURISchemeRequest* request) {
    std::string method = webkit_uri_scheme_request_get_http_method(request)
                             ? webkit_uri_scheme_request_get_http_method(request)
                             : "";
    std::string origin = header(request, "Origin");
    std::string command = unescaped_path(request);
    if (command.starts_with('/')) command.erase(0, 1);
    auto refuse = [&](unsigned status, std::string text) {
        finish(request, status, "application/json", json_string(text), channel_headers(origin));
    };

    // Preflight comes before the method check, so OPTIONS gets 204 instead of 405.
    if (method == "OPTIONS") return finish(request, 204, "text/plain", "", channel_headers(origin));
    if (method != "POST") return refuse(405, "the command channel takes POST requests only");

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto window = view ? window_for_view(view) : nullptr;
    if (!window) return refuse(403, not_allowed_text(command));
    if (!same_key(header(request, kKeyHeader.data()), command_key)) {
        return refuse(403, detail::concat("command ", command, " refused: the call does not carry the command key"));
    }

    auto body = read_body(request);
    if (!body) return refuse(400, detail::concat("command ", command, ": the arguments cannot be read"));
    // An empty body stands for {}. Parsing runs without exceptions, so malformed JSON yields a
    // value that is not an object and is refused with 400.
    nlohmann::json args = nlohmann::json::object();
    if (!body->empty()) {
        args = nlohmann::json::parse(*body, nullptr, false);
        if (!args.is_object()) return refuse(400, detail::concat("command ", command, ": the arguments must be a JSON object"));
    }

    // The engine sets Origin; a page cannot. Only our own asset origin counts as a local page.
    bool local = origin == kAssetOrigin;
    bool module = is_module_command(context.permissions, command);
    Caller caller{.window = window->label, .webview = window->label, .local = local, .origin = origin};
    Route route = decide_route(command, module, caller, context.grants);
    if (route == Route::Refused) return refuse(403, not_allowed_text(command));

    // The responder holds the core through shared_from_this and its own reference on the request,
    // so both outlive this call until it answers.
    auto responder = std::make_shared<Responder>();
    responder->app = shared_from_this();
    responder->command = command;
    responder->args = std::move(args);
    responder->window_label = window->label;
    responder->origin = origin;
    responder->local = local;
    responder->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    Invocation call = invocation(responder);

    if (route == Route::Module) {
        auto answer = serve_module_command(*this, call);
        if (answer) call.resolve(*answer);
        else call.reject(answer.error());
        return;
    }
    // With no handler, or one that returns false, the call is rejected as not found.
    if (!handler || !handler(call)) call.reject(not_found_text(command));
}

}  // namespace vyr::webview::detail
