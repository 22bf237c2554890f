#include "vyr/shell/notice.hpp"

#include <nlohmann/json.hpp>

namespace vyr::shell {
namespace {

constexpr std::string_view kNoticeStyle =
    "position:fixed;left:50%;bottom:24px;transform:translateX(-50%);z-index:99999;padding:10px 16px;"
    "border-radius:8px;background:#1f2630;color:#e8edf2;font:14px system-ui,sans-serif;"
    "box-shadow:0 4px 16px #0006;max-width:90vw;overflow-wrap:anywhere";

}  // namespace

std::string download_message(bool success, const std::optional<std::filesystem::path>& path) {
    if (!success) return "Échec du téléchargement";
    if (!path) return "Fichier enregistré dans Téléchargements";
    return "Fichier enregistré : " + path->string();
}

std::string download_notice_script(std::string_view message) {
    // A JSON string is a valid script string. File names need not be UTF-8 here: stray bytes become U+FFFD
    // rather than breaking the script.
    const std::string text = nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "(function(){var d=document.createElement(\"div\");d.textContent=" + text + ";d.style.cssText=\"" +
           std::string(kNoticeStyle) +
           "\";document.body.appendChild(d);setTimeout(function(){d.remove();},5000);})();";
}

}  // namespace vyr::shell
