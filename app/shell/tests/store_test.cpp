#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyr/shell/store.hpp"

namespace vyr::shell {
namespace {

constexpr std::string_view kFp =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

TEST(SavedServerReader, Table) {
    const Saved full{"https://bastion.example:8443", "fp", 41234};
    const Saved no_port{"https://bastion.example:8443", "fp", 0};
    const struct {
        std::string_view what;
        std::string_view file;
        std::optional<Saved> expected;
    } cases[] = {
        {"as written", "{\n  \"address\": \"https://bastion.example:8443\",\n  \"fingerprint\": \"fp\",\n  \"port\": 41234\n}",
         full},
        {"members in another order", R"({"port":41234,"fingerprint":"fp","address":"https://bastion.example:8443"})", full},
        {"extra members, nested too",
         R"({"x":[1,{"y":null}],"address":"https://bastion.example:8443","z":{"a":[]},"fingerprint":"fp","port":41234})",
         full},
        {"no port", R"({"address":"https://bastion.example:8443","fingerprint":"fp"})", no_port},
        {"port 0 and 65535", R"({"address":"a","fingerprint":"b","port":65535})", Saved{"a", "b", 65535}},
        {"port too large", R"({"address":"a","fingerprint":"b","port":70000})", std::nullopt},
        {"negative port", R"({"address":"a","fingerprint":"b","port":-1})", std::nullopt},
        {"port with a fraction", R"({"address":"a","fingerprint":"b","port":8443.5})", std::nullopt},
        {"port with an exponent", R"({"address":"a","fingerprint":"b","port":1e3})", std::nullopt},
        {"port as text", R"({"address":"a","fingerprint":"b","port":"8443"})", std::nullopt},
        {"address missing", R"({"fingerprint":"b","port":1})", std::nullopt},
        {"fingerprint not a text", R"({"address":"a","fingerprint":5})", std::nullopt},
        {"address twice", R"({"address":"a","address":"a","fingerprint":"b"})", std::nullopt},
        {"port twice", R"({"address":"a","fingerprint":"b","port":1,"port":1})", std::nullopt},
        {"an unknown key twice is fine", R"({"x":1,"x":2,"address":"a","fingerprint":"b"})", Saved{"a", "b", 0}},
        {"nested duplicate of a known key is fine", R"({"x":{"address":1,"address":2},"address":"a","fingerprint":"b"})",
         Saved{"a", "b", 0}},
        {"keys differ in case", R"({"Address":"a","fingerprint":"b"})", std::nullopt},
        {"array of two", R"(["a","b"])", Saved{"a", "b", 0}},
        {"array of three", R"(["a","b",443])", Saved{"a", "b", 443}},
        {"array of one", R"(["a"])", std::nullopt},
        {"array of four", R"(["a","b",1,2])", std::nullopt},
        {"array with a bad port", R"(["a","b",70000])", std::nullopt},
        {"null", "null", std::nullopt},
        {"a number", "42", std::nullopt},
        {"a text", R"("a")", std::nullopt},
        {"true", "true", std::nullopt},
        {"empty file", "", std::nullopt},
        {"whitespace only", " \n\t\r ", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"address\":\"a\",\"fingerprint\":\"b\"}", std::nullopt},
        {"final line feed and trailing spaces", "{\"address\":\"a\",\"fingerprint\":\"b\"}\n   ", Saved{"a", "b", 0}},
        {"a second value after the first", R"({"address":"a","fingerprint":"b"} {})", std::nullopt},
        {"trailing garbage", R"({"address":"a","fingerprint":"b"}x)", std::nullopt},
        {"malformed", R"({"address":"a","fingerprint":)", std::nullopt},
        {"invalid UTF-8 in a text", "{\"address\":\"\xFF\",\"fingerprint\":\"b\"}", std::nullopt},
        {"empty texts are kept", R"({"address":"","fingerprint":""})", Saved{"", "", 0}},
        {"escapes", R"({"address":"a\"\\\u00e9","fingerprint":"b"})", Saved{"a\"\\\u00e9", "b", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_saved_server(c.file), c.expected);
    }
}

TEST(SavedServerWriter, WritesFiveLinesThatReadBack) {
    const Saved saved{"https://[::1]:8443", std::string(kFp), 49152};
    EXPECT_EQ(serialize_saved_server(saved),
              "{\n  \"address\": \"https://[::1]:8443\",\n  \"fingerprint\": \"" + std::string(kFp) +
                  "\",\n  \"port\": 49152\n}");
    // Whatever characters the texts hold, the file reads back as the same record.
    const Saved odd{"é/\"\\\b\f\n\r\t\x01", "ü ﬁ \x1f", 0};
    EXPECT_EQ(serialize_saved_server(odd),
              "{\n  \"address\": \"é/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\",\n  \"fingerprint\": \"ü ﬁ \\u001f\",\n"
              "  \"port\": 0\n}");
    EXPECT_EQ(parse_saved_server(serialize_saved_server(odd)), odd);
}

class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("vyr-store-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        dir_ = root_ / "data" / "com.morvenhale.vyr";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    std::filesystem::path root_;
    std::filesystem::path dir_;
};

TEST_F(StoreFiles, FirstReadCreatesTheFolderAndFindsNothing) {
    EXPECT_EQ(load_saved_server(dir_), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(dir_));
}

TEST_F(StoreFiles, WriteReadDelete) {
    const Saved saved{"https://bastion.example", std::string(kFp), 8080};
    ASSERT_TRUE(write_saved_server(dir_, saved).has_value());
    EXPECT_EQ(load_saved_server(dir_), saved);
    ASSERT_TRUE(delete_saved_server(dir_).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "server.json"));
    EXPECT_TRUE(delete_saved_server(dir_).has_value()) << "a missing file is no error";
}

TEST_F(StoreFiles, AMalformedFileReadsAsNothingAndIsLeftAlone) {
    std::filesystem::create_directories(dir_);
    const std::string bad = "\xEF\xBB\xBF{\"address\":\"a\",\"fingerprint\":\"b\"}";
    std::ofstream(dir_ / "server.json", std::ios::binary) << bad;
    EXPECT_EQ(load_saved_server(dir_), std::nullopt);
    std::ifstream in(dir_ / "server.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
}

TEST_F(StoreFiles, FailuresAreTheSystemsTexts) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    std::filesystem::create_directories(root_);
    std::filesystem::permissions(root_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto written = write_saved_server(dir_, {"a", "b", 1});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Permission denied (os error 13)");
    EXPECT_EQ(delete_saved_server(dir_).error(), "Permission denied (os error 13)");
    EXPECT_EQ(load_saved_server(dir_), std::nullopt);
    EXPECT_EQ(write_saved_server(std::unexpected("no data folder"), {"a", "b", 1}).error(), "no data folder");
}

TEST_F(StoreFiles, AFileInThePlaceOfTheFolder) {
    // Works for root too: no permission is involved.
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "data") << "x";
    auto written = write_saved_server(dir_, {"a", "b", 1});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vyr::shell
