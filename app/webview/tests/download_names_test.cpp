#include "vyr/webview/download_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyr::webview {
namespace {

std::string repeated(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

TEST(DownloadFileName, NumbersAndShortensKeepingTheExtensionAndWholeCharacters) {
    const std::string cjk = "\u8cc7";  // three bytes in UTF-8
    const std::string long_name = "x" + repeated(cjk, 82) + ".csv";  // 251 bytes
    const struct {
        std::string suggested;
        int n;
        std::string expected;
    } cases[] = {
        {"report.txt", 0, "report.txt"},
        {"report.txt", 3, "report (3).txt"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"README", 2, "README (2)"},
        // Only the last path component, and never a name that leaves the folder.
        {"../../etc/passwd", 0, "passwd"},
        {"", 0, "download"},
        {"..", 1, "download (1)"},
        // 244 bytes at most, so that the engine's partial name fits in 255: 238 bytes of the stem, since the 80th
        // character would end at byte 241 with its first byte at 239.
        {long_name, 0, "x" + repeated(cjk, 79) + ".csv"},
        {long_name, 12, "x" + repeated(cjk, 78) + " (12).csv"},
        // Exactly as long as allowed: unchanged.
        {repeated("a", 240) + ".csv", 0, repeated("a", 240) + ".csv"},
        // An "extension" too long to be one is cut with the rest.
        {repeated("a", 200) + "." + repeated("b", 60), 0, repeated("a", 200) + "." + repeated("b", 43)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested + " #" + std::to_string(c.n));
        const std::string name = download_file_name(c.suggested, c.n);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size() + kPartialDownloadSuffix.size(), kMaxFileNameBytes);
    }
}

}  // namespace
}  // namespace vyr::webview
