/*
 * Checks the embedded asset record against the page files as checked out under VYR_UI_DIR: every
 * key decodes to its file's bytes, keys match exactly, content types follow extensions, and
 * malformed Brotli input is refused. Other tests pin down how the CSP script hash is formed. The
 * hash is taken over app.js with CR LF pairs turned into LF, both through `embed::script_hash` and
 * by running the embedder program (VYR_EMBED_ASSETS) on copies of the page folder. The helpers
 * read and write files, replace text, and compute the expected `'sha256-…'` source with OpenSSL,
 * independent of the embedder.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "embed.hpp"
#include "vyr/assets/assets.hpp"
#include "vyr/assets/script_api.hpp"

namespace vyr::assets {
namespace {

namespace fs = std::filesystem;

const fs::path kUiDir = VYR_UI_DIR;

// EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void; a
// missing file is recorded as a failure and gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// The ASSERT here returns only from this helper, not from the calling test.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

// Searching resumes after the inserted text, so the output is not scanned again. For example,
// "a\r\r\nb" with "\r\n"→"\n" matches at index 2, gives "a\r\nb", and the next search starts at
// index 3 and finds nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The CSP source for a script text, computed here without the embedder.
std::string csp_sha256(std::string_view text) {
    // SHA-256 gives 32 bytes, which base64 writes as 44 characters (11 groups of 4, one '=' pad).
    // EVP_EncodeBlock adds a NUL, hence 45. The full source is 8 + 44 + 1 = 53 characters.
    unsigned char digest[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr), 1);
    unsigned char b64[45];
    EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), 44) + "'";
}

struct PageFile {
    std::string_view key;
    std::string_view type;
};

// The four page files, each with the content type it must be served with; several tests below loop
// over them.
constexpr PageFile kPageFiles[] = {
    {"/index.html", "text/html"},
    {"/app.js", "text/javascript"},
    {"/style.css", "text/css"},
    {"/favicon.svg", "image/svg+xml"},
};

// The leading '/' is dropped because joining an absolute path with `/` would replace kUiDir
// instead of going below it.
std::string file_of(std::string_view key) { return read_file(kUiDir / key.substr(1)); }

TEST(EmbeddedAssets, EveryKeyDecodesToItsFileBytes) {
    const auto record = embedded_asset_record();
    for (const auto& [key, type] : kPageFiles) {
        SCOPED_TRACE(key);
        const EmbeddedAsset* asset = record.find(key);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->key, key);
        const auto decoded = decode(*asset);
        ASSERT_TRUE(decoded.has_value());
        // The comparison is against the bytes on disk, so the embedded copy must keep each file's
        // line ends.
        EXPECT_EQ(*decoded, file_of(key));
        EXPECT_EQ(content_type(key), type);
    }
}

TEST(EmbeddedAssets, HoldsTheFourKeysAndNoOther) {
    const auto record = embedded_asset_record();
    std::set<std::string_view> keys;
    for (const auto& asset : record.table) keys.insert(asset.key);
    EXPECT_EQ(record.table.size(), 4u);
    EXPECT_EQ(keys, (std::set<std::string_view>{"/index.html", "/app.js", "/style.css", "/favicon.svg"}));

    // Lookup is by exact key: no case folding, no path clean-up, no default document.
    for (std::string_view key : {"", "/", "index.html", "/INDEX.html", "/index.html ", "/index.html/", "//app.js",
                                 "/./app.js", "/ui/app.js", "/favicon.ico", "/style.css?v=1"})
        EXPECT_EQ(record.find(key), nullptr) << '"' << key << '"';
}

TEST(EmbeddedAssets, ContentTypeFollowsTheExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},         {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},           {"/favicon.svg", "image/svg+xml"},
        {"/favicon.ico", "application/octet-stream"}, {"/app.json", "application/octet-stream"},
        {"/html", "application/octet-stream"},        {"", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
}

// Every bad input must give nullopt. Empty or truncated input leaves the decoder wanting more
// input. A trailing byte or a second stream leaves input unread after success. Flipped bits should
// make the decoder report an error.
TEST(EmbeddedAssets, DecodeRefusesAnythingButOneWholeStream) {
    const auto record = embedded_asset_record();
    const auto stream = record.find("/app.js")->brotli;
    std::vector<std::uint8_t> bytes(stream.begin(), stream.end());

    auto decoded = [](const std::vector<std::uint8_t>& b) { return decode(EmbeddedAsset{"/app.js", b}); };
    ASSERT_TRUE(decoded(bytes).has_value());

    const std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
    auto trailing = bytes;
    trailing.push_back(0);
    auto twice = bytes;
    twice.insert(twice.end(), bytes.begin(), bytes.end());
    auto damaged = bytes;
    // XORs every seventh byte, starting with the first.
    for (std::size_t i = 0; i < damaged.size(); i += 7) damaged[i] ^= 0x5a;

    EXPECT_FALSE(decoded({}).has_value()) << "empty";
    EXPECT_FALSE(decoded(truncated).has_value()) << "truncated";
    EXPECT_FALSE(decoded(trailing).has_value()) << "a byte after the stream";
    EXPECT_FALSE(decoded(twice).has_value()) << "two streams";
    EXPECT_FALSE(decoded(damaged).has_value()) << "damaged";
}

TEST(EmbeddedAssets, ScriptHashIsAppJsWithLfLineEnds) {
    const auto record = embedded_asset_record();
    const std::string app_js = file_of("/app.js");
    // If the checkout had LF line ends, the hash of the raw file would equal the normalised hash,
    // and the check below that they differ could not pass.
    ASSERT_NE(app_js.find("\r\n"), std::string::npos) << "app.js is checked out with CR LF line ends";
    const std::string expected = csp_sha256(replace_all(app_js, "\r\n", "\n"));

    ASSERT_EQ(record.script_hashes.size(), 1u);
    EXPECT_EQ(record.script_hashes[0], expected);
    // 53 characters and a trailing "='" follow from the 32-byte digest, as worked out in
    // csp_sha256.
    EXPECT_EQ(record.script_hashes[0].size(), 53u);
    EXPECT_TRUE(record.script_hashes[0].ends_with("='"));
    EXPECT_NE(record.script_hashes[0], csp_sha256(app_js)) << "the served CR LF bytes are not what is hashed";
}

TEST(EmbeddedAssets, OnlyIndexHtmlHasAPageEntryAndItsListIsEmpty) {
    const auto record = embedded_asset_record();
    ASSERT_EQ(record.page_hashes.size(), 1u);
    EXPECT_EQ(record.page_hashes[0].page, "/index.html");
    EXPECT_TRUE(record.page_hashes[0].hashes.empty());

    const std::vector<std::string_view> script_only(record.script_hashes.begin(), record.script_hashes.end());
    EXPECT_EQ(record.hashes_for("/index.html"), script_only);
    // A page with no entry of its own still gets the shared script hashes, the same as index.html
    // with its empty list.
    EXPECT_EQ(record.hashes_for("/other.html"), script_only);
}

// The page reaches the application only through the shell's global script API, under the one name both share.
TEST(PageFiles, AppJsTakesInvokeFromTheScriptApi) {
    // Built from the two shared constants, so renaming either one in the header without changing
    // app.js fails here.
    const std::string use = "window." + std::string(kScriptApiGlobal) + "." + std::string(kScriptApiInvoke) + ";";
    EXPECT_NE(file_of("/app.js").find("const invoke = " + use), std::string::npos) << use;
}

// What the page's security policy hash and the embedded bytes rely on: each file keeps its own line ends.
TEST(PageFiles, KeepTheirLineEnds) {
    struct Case {
        std::string_view key;
        bool crlf;        // every line ends in CR LF (else in LF alone)
        bool one_line;    // no line end at all
    };
    const Case cases[] = {
        {"/index.html", false, false},
        {"/app.js", true, false},
        {"/style.css", true, false},
        {"/favicon.svg", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string text = file_of(c.key);
        const auto lf = std::ranges::count(text, '\n');
        const auto cr = std::ranges::count(text, '\r');
        if (c.one_line) {
            EXPECT_EQ(lf, 0);
            EXPECT_EQ(cr, 0);
            continue;
        }
        // More than ten line ends rules out an empty or cut-short file being taken as valid.
        EXPECT_GT(lf, 10);
        EXPECT_TRUE(text.ends_with('\n'));
        // For a CR LF file, CR and LF counts must be equal. Once every CR LF pair is removed, no
        // lone CR or LF may remain.
        EXPECT_EQ(cr, c.crlf ? lf : 0);
        if (c.crlf) {
            EXPECT_EQ(replace_all(text, "\r\n", "").find_first_of("\r\n"), std::string::npos);
        }
    }
}

TEST(ScriptHash, KnownDigestsAndCrLfPairs) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
        {"a\nb\n", "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
        {"a\r\nb\r\n", "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
        {"a\r\nb\n", "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
    };
    // The three CR LF and LF spellings of the same two lines must give one hash.
    for (const auto& [text, hash] : cases) EXPECT_EQ(embed::script_hash(text), hash);

    // Only CR LF pairs change: a lone CR stays, and "\r\r\n" becomes "\r\n".
    EXPECT_EQ(embed::script_hash("a\rb"), csp_sha256("a\rb"));
    EXPECT_EQ(embed::script_hash("a\r\r\nb"), csp_sha256("a\r\nb"));
    // "\n\r" is not a CR LF pair, so it is hashed unchanged.
    EXPECT_EQ(embed::script_hash("a\n\rb"), csp_sha256("a\n\rb"));
}

// The embedder program, run as the build runs it, on the page folder as checked out and on a copy whose app.js
// has LF line ends: both give the same script hash.
TEST(ScriptHash, EmbedderGivesOneHashForCrLfAndLfAppJs) {
    const std::string app_js = file_of("/app.js");
    const std::string lf_app_js = replace_all(app_js, "\r\n", "\n");
    const std::string expected = csp_sha256(lf_app_js);

    // One folder per process: test runs of other builds may embed at the same time.
    const fs::path work = fs::path(testing::TempDir()) / ("vyr_embed_line_ends_" + std::to_string(::getpid()));
    // Clears anything left in this process's folder before both runs write into it.
    fs::remove_all(work);
    for (const auto& [name, script] : {std::pair{"crlf", app_js}, std::pair{"lf", lf_app_js}}) {
        SCOPED_TRACE(name);
        const fs::path dir = work / name;
        fs::create_directories(dir);
        // Each run gets a full copy of the page folder, then app.js is overwritten with that run's
        // line ends.
        for (const auto& file : kPageFiles) write_file(dir / file.key.substr(1), file_of(file.key));
        write_file(dir / "app.js", script);

        const fs::path output = dir / "embedded.cpp";
        const std::string command = std::string("'") + VYR_EMBED_ASSETS + "' '" + output.string() + "' '" +
                                    dir.string() + "' index.html app.js style.css favicon.svg";
        // `std::system` gives 0 only when the shell ran the embedder and it exited with status 0.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string source = read_file(output);
        // The hash must appear as a quoted string literal in the generated source, and so must
        // every key below.
        EXPECT_NE(source.find('"' + expected + '"'), std::string::npos);
        for (const auto& file : kPageFiles) EXPECT_NE(source.find('"' + std::string(file.key) + '"'), std::string::npos);
    }
    fs::remove_all(work);
}

}  // namespace
}  // namespace vyr::assets
