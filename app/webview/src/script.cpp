#include "core.hpp"

namespace vyr::webview {
namespace {

// Runs before any script of the page. The page may later replace any built-in or put getters and setters on any
// prototype, so a call looks up nothing at run time: every function it uses is taken here, called through bound
// functions (which read no property), and the objects handed to fetch have no prototype, with every member fetch
// reads set on them. The key lives only in this closure; the global object is frozen and cannot be redefined.
constexpr std::string_view kBundle = R"JS((function () {
  "use strict";
  var key = "@VYR_COMMAND_KEY@";
  var channel = @CHANNEL@ + "/";
  // method(f)(self, a, b) runs f with `this` = self and arguments a, b.
  var method = Function.prototype.bind.bind(Function.prototype.call);
  var send = Function.prototype.bind.call(window.fetch, window);
  var Pledge = Promise, then = method(Promise.prototype.then);
  var bodyText = method(Response.prototype.text);
  var isOk = method(Object.getOwnPropertyDescriptor(Response.prototype, "ok").get);
  var encode = JSON.stringify, decode = JSON.parse, escape = encodeURIComponent, text = String;
  var bare = Object.create;
  function call(command, args) {
    var headers = bare(null);
    headers["Content-Type"] = "application/json";
    headers[@KEY_HEADER@] = key;
    var init = bare(null);
    init.body = encode(args === undefined ? {} : args);
    init.cache = "default";
    init.credentials = "same-origin";
    init.duplex = "half";
    init.headers = headers;
    init.integrity = "";
    init.keepalive = false;
    init.method = "POST";
    init.mode = "cors";
    init.priority = "auto";
    init.redirect = "follow";
    init.referrer = "about:client";
    init.referrerPolicy = "";
    init.signal = null;
    init.window = null;
    // Settled through its own resolve and reject, never by returning a promise from a reaction: that would have
    // the engine call the page's Promise.prototype.then.
    return new Pledge(function (resolve, reject) {
      then(send(channel + escape(text(command)), init), function (response) {
        then(bodyText(response), function (body) {
          var value;
          try {
            value = body === "" ? null : decode(body);
          } catch (error) {
            reject(error);
            return;
          }
          if (isOk(response)) resolve(value);
          else reject(value);
        }, reject);
      }, reject);
    });
  }
  var api = bare(null);
  api[@INVOKE@] = call;
  Object.defineProperty(window, @GLOBAL@, { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
})();
)JS";

void fill(std::string& text, std::string_view placeholder, std::string_view value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string script_api_bundle(std::string_view global, std::string_view invoke) {
    std::string script(kBundle);
    fill(script, "@CHANNEL@", detail::json_string(kIpcOrigin));
    fill(script, "@KEY_HEADER@", detail::json_string(detail::kKeyHeader));
    fill(script, "@INVOKE@", detail::json_string(invoke));
    fill(script, "@GLOBAL@", detail::json_string(global));
    return script;  // "@VYR_COMMAND_KEY@" stays for the shell to fill in at build
}

}  // namespace vyr::webview
