/*
 * Checks the download notice helpers: download_message picks the French text from success and an
 * optional saved path, and download_notice_script places that text as a JSON string in a fixed
 * script that shows a fixed-position div and removes it after 5000 ms.
 */
#include <gtest/gtest.h>

#include "vyr/shell/notice.hpp"

namespace vyr::shell {
namespace {

TEST(DownloadNotice, MessageForEachOutcome) {
    EXPECT_EQ(download_message(false, std::nullopt), "Échec du téléchargement");
    // On failure, any path given is ignored.
    EXPECT_EQ(download_message(false, "/home/u/Téléchargements/a.txt"), "Échec du téléchargement");
    EXPECT_EQ(download_message(true, std::nullopt), "Fichier enregistré dans Téléchargements");
    // The path is shown unchanged, angle brackets included, because the script sets textContent
    // rather than HTML.
    EXPECT_EQ(download_message(true, "/home/u/Téléchargements/rapport <final>.pdf"),
              "Fichier enregistré : /home/u/Téléchargements/rapport <final>.pdf");
}

TEST(DownloadNotice, ScriptCarriesTheMessageAsAJsonString) {
    const struct {
        std::string_view message;
        std::string_view encoded;
    } cases[] = {
        {"Fichier enregistré : C:\\Users\\a.txt", R"("Fichier enregistré : C:\\Users\\a.txt")"},
        {"a\"b</div><script>", R"("a\"b</div><script>")"},
        {"\b\t\n\f\r\x01\x1f/", R"("\b\t\n\f\r\u0001\u001f/")"},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(download_notice_script(c.message),
                  "(function(){var d=document.createElement(\"div\");d.textContent=" + std::string(c.encoded) +
                      ";d.style.cssText=\"position:fixed;left:50%;bottom:24px;transform:translateX(-50%);"
                      "z-index:99999;padding:10px 16px;border-radius:8px;background:#1f2630;color:#e8edf2;"
                      "font:14px system-ui,sans-serif;box-shadow:0 4px 16px #0006;max-width:90vw;"
                      "overflow-wrap:anywhere\";document.body.appendChild(d);setTimeout(function(){d.remove();},"
                      "5000);})();");
    }
}

}  // namespace
}  // namespace vyr::shell
