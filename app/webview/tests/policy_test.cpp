/*
 * Tests the policy helpers: completing a content security policy's script-src with 'self' and
 * script hashes, Z85 encoding, making command keys, and comparing keys. Each test checks a table
 * of inputs or repeated calls against fixed expectations.
 */
#include "vyr/webview/policy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyr::webview {
namespace {

// When no script-src directive exists, one is appended after "; ". 'self' always comes first,
// followed by the hashes in the order given, and surrounding blanks are trimmed.
TEST(CompletePolicy, AddsOrCompletesScriptSrc) {
    const std::vector<std::string> hash = {"'sha256-abc='"};
    struct Case {
        std::string_view policy;
        std::vector<std::string> hashes;
        std::string_view completed;
    } cases[] = {
        {"default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
         "http://ipc.localhost",
         hash,
         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
         "http://ipc.localhost; script-src 'self' 'sha256-abc='"},
        {"default-src 'none'", {}, "default-src 'none'; script-src 'self'"},
        {"default-src 'none'", {"'sha256-a='", "'sha256-b='"}, "default-src 'none'; script-src 'self' 'sha256-a=' 'sha256-b='"},
        {"", hash, "script-src 'self' 'sha256-abc='"},
        // An existing script-src is completed in place, case-insensitively, and only the first one.
        {"Script-Src https://cdn.test; img-src data:", hash,
         "Script-Src https://cdn.test 'self' 'sha256-abc='; img-src data:"},
        {"script-src a; script-src b", hash, "script-src a 'self' 'sha256-abc='; script-src b"},
        // script-src-elem is another directive.
        {"script-src-elem x", hash, "script-src-elem x; script-src 'self' 'sha256-abc='"},
        // Blank and empty directives are dropped.
        {"  default-src 'self' ;; ", hash, "default-src 'self'; script-src 'self' 'sha256-abc='"},
    };
    for (const Case& c : cases) EXPECT_EQ(complete_policy(c.policy, c.hashes), c.completed) << c.policy;
}

// Every 4 bytes become 5 characters, so 8 bytes give 10. The second vector checks an all-zero
// group and an all-ones group.
TEST(Z85, EncodesTheReferenceVector) {
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::uint8_t edges[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(z85_encode(edges), "00000%nSc0");
}

// Twenty Z85 characters encode 16 bytes, at 5 characters per 4 bytes. All 64 keys must differ and
// use only the alphabet's 85 characters.
TEST(CommandKey, IsTwentyZ85CharactersAndFreshEachTime) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto key = new_command_key();
        ASSERT_TRUE(key) << key.error();
        ASSERT_EQ(key->size(), 20u);
        EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
        seen.insert(*key);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// Keys of different length never match, even when one is a prefix of the other; two empty keys do
// match.
TEST(CommandKey, ComparesWholeKeys) {
    EXPECT_TRUE(same_key("abcde", "abcde"));
    EXPECT_FALSE(same_key("abcde", "abcdf"));
    EXPECT_FALSE(same_key("abcde", "abcd"));
    EXPECT_FALSE(same_key("", "a"));
    EXPECT_TRUE(same_key("", ""));
}

}  // namespace
}  // namespace vyr::webview
