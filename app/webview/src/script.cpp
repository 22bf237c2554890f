#include "core.hpp"

namespace vyr::webview {
namespace {

// Runs before any script of the page, so the page cannot replace fetch or JSON underneath it first. The key lives
// only in this closure; the global object is frozen and cannot be redefined.
constexpr std::string_view kBundle = R"JS((function () {
  "use strict";
  var key = "@VYR_COMMAND_KEY@";
  var channel = @CHANNEL@ + "/";
  var send = window.fetch.bind(window);
  var encode = JSON.stringify, decode = JSON.parse, escape = encodeURIComponent;
  function call(command, args) {
    return send(channel + escape(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json", @KEY_HEADER@: key },
      body: encode(args === undefined ? {} : args)
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = text === "" ? null : decode(text);
        if (response.ok) return value;
        throw value;
      });
    });
  }
  var api = {};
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
