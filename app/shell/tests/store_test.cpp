#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "vyr/shell/store.hpp"

namespace vyr::shell {
namespace {

using namespace std::string_view_literals;

}  // namespace

void PrintTo(const Saved& saved, std::ostream* out) {
    *out << "{" << saved.address << ", " << saved.fingerprint << ", " << saved.port << "}";
}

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
        {"a NUL byte after the value", "{\"address\":\"a\",\"fingerprint\":\"b\"}\0"sv, std::nullopt},
        {"a NUL byte before a second value", "{\"address\":\"a\",\"fingerprint\":\"b\"}\0{}"sv,
         std::nullopt},
        {"a NUL byte inside a text", "{\"address\":\"a\0\",\"fingerprint\":\"b\"}"sv, std::nullopt},
        {"an escaped NUL is a character like any other", R"({"address":"a\u0000","fingerprint":"b"})",
         Saved{std::string("a\0", 2), "b", 0}},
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
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's name has its case behind '/'
        root_ = std::filesystem::temp_directory_path() / ("vyr-store-" + std::to_string(::getpid()) + "-" + name);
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

TEST_F(StoreFiles, AFileInThePlaceOfTheFolder) {
    // Works for root too: no permission is involved.
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "data") << "x";
    auto written = write_saved_server(dir_, {"a", "b", 1});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Not a directory (os error 20)");
}

TEST_F(StoreFiles, AFileBeyondTheReadLimitReadsAsNothing) {
    std::filesystem::create_directories(dir_);
    const std::string record = R"({"address":"a","fingerprint":"b"})";
    const struct {
        std::size_t size;
        std::optional<Saved> expected;
    } cases[] = {
        {1024 * 1024, Saved{"a", "b", 0}},
        {1024 * 1024 + 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::ofstream(dir_ / "server.json", std::ios::binary) << record << std::string(c.size - record.size(), ' ');
        EXPECT_EQ(load_saved_server(dir_), c.expected);
    }
}

// The writer never leaves a file that the reader would refuse: a record whose five-line form would pass the read
// limit is refused, and the record before it stays as it was.
TEST_F(StoreFiles, ARecordWhoseFileWouldPassTheReadLimitIsRefused) {
    const std::size_t frame = serialize_saved_server(Saved{"", "", 0}).size();
    const Saved before{"https://before.example", std::string(kFp), 1};
    const struct {
        std::string_view what;
        Saved record;
        std::size_t file_size;  // of the five-line form
    } cases[] = {
        {"at the limit", {std::string(kMaxSavedFileBytes - frame, 'a'), "", 0}, kMaxSavedFileBytes},
        {"a byte over", {std::string(kMaxSavedFileBytes - frame + 1, 'a'), "", 0}, kMaxSavedFileBytes + 1},
        // Under the limit as text, over it once each control character is escaped in six bytes.
        {"over through escapes", {"", std::string(kMaxSavedFileBytes / 6 + 1, '\x01'), 0},
         frame + 6 * (kMaxSavedFileBytes / 6 + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(serialize_saved_server(c.record).size(), c.file_size);
        ASSERT_TRUE(write_saved_server(dir_, before).has_value());
        const auto written = write_saved_server(dir_, c.record);
        if (c.file_size <= kMaxSavedFileBytes) {
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(load_saved_server(dir_), c.record);
            continue;
        }
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "serveur non enregistré : server.json ferait " + std::to_string(c.file_size) +
                                       " octets, au-delà de la limite de 1048576");
        EXPECT_EQ(load_saved_server(dir_), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary file was left";
    }
}

// Whatever stands in place of server.json, the reader answers at once, reads only a regular file (following a link
// to one), and a write replaces the name itself, never what it points to.
TEST_F(StoreFiles, WhatIsNotARegularFileReadsAsNothingAtOnceAndIsNeverWrittenThrough) {
    const Saved kept{"https://kept.example", "fp", 1};
    const Saved next{"https://next.example", "fp", 2};
    const std::filesystem::path outside = root_ / "outside";
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path& file)> make;  // puts something in place of `file`
        std::optional<Saved> read;
        std::string write_error;  // empty: the write succeeds
    } cases[] = {
        {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt, ""},
        {"a link to a FIFO",
         [&](const auto& file) {
             ASSERT_EQ(::mkfifo(outside.c_str(), 0600), 0);
             std::filesystem::create_symlink(outside, file);
         },
         std::nullopt, ""},
        {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }, std::nullopt,
         "Is a directory (os error 21)"},
        {"a link to a record",
         [&](const auto& file) {
             ASSERT_TRUE(write_saved_server(root_, kept));
             std::filesystem::rename(root_ / "server.json", outside);
             std::filesystem::create_symlink(outside, file);
         },
         kept, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(dir_);
        const auto file = dir_ / "server.json";
        c.make(file);
        const auto outside_type = std::filesystem::symlink_status(outside).type();

        auto reading = std::async(std::launch::async, [&] { return load_saved_server(dir_); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits for a writer";
            ::close(::open(std::filesystem::exists(outside) ? outside.c_str() : file.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_EQ(reading.get(), c.read);

        const auto written = write_saved_server(dir_, next);
        EXPECT_EQ(written ? "" : written.error(), c.write_error);
        if (written) {
            EXPECT_EQ(load_saved_server(dir_), next);
        }
        EXPECT_EQ(std::filesystem::symlink_status(outside).type(), outside_type) << "what the link points to is untouched";
        if (c.read) {
            std::ifstream in(outside, std::ios::binary);
            EXPECT_EQ(parse_saved_server(std::string(std::istreambuf_iterator<char>(in), {})), c.read);
        }
    }
}

// The names in the data folder: a write leaves nothing behind but server.json.
std::set<std::string> folder_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Runs `body` in a child process and gives its exit status and what it wrote to standard error. A file-size limit
// or a mount stays with the child.
std::pair<int, std::string> in_child(const std::function<int()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {-1, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        std::fflush(nullptr);
        ::_exit(body());
    }
    ::close(pipe_fds[1]);
    std::string errors;
    char buffer[1024];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
}

constexpr int kChildSkip = 77;

// A small tmpfs over `folder`, in a mount namespace of this child; as another user than root, inside a user
// namespace of its own. False where the system allows neither.
bool mount_small_tmpfs(const std::filesystem::path& folder) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::filesystem::create_directories(folder);
    return ::mount("vyr-test", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// Fills the file system that holds `folder` until it has no room left.
void fill(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// Ways to run out of room for the next record, each set up in a child process after `previous` is written.
struct OutOfRoom {
    const char* name;
    // Readies the folder's file system and writes `previous`; then limits the room. False: not on this machine.
    bool (*limit)(const std::filesystem::path& dir, const Saved& previous);
    const char* error;
};

const OutOfRoom kOutOfRoom[] = {
    {"AFullDisk",
     [](const std::filesystem::path& dir, const Saved& previous) {
         if (!mount_small_tmpfs(dir.parent_path())) return false;
         if (!write_saved_server(dir, previous)) return false;
         fill(dir);
         return true;
     },
     "No space left on device (os error 28)"},
    {"AFileSizeLimitSmallerThanTheRecord",
     [](const std::filesystem::path& dir, const Saved& previous) {
         if (!write_saved_server(dir, previous)) return false;
         ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
         const rlimit limit{16, 16};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
     },
     "File too large (os error 27)"},
};

void PrintTo(const OutOfRoom& room, std::ostream* out) { *out << room.name; }

class StoreOutOfRoom : public StoreFiles, public ::testing::WithParamInterface<OutOfRoom> {};

TEST_P(StoreOutOfRoom, AWriteLeavesThePreviousRecordWhole) {
    const Saved previous{"https://bastion.example", std::string(kFp), 8080};
    const Saved next{"https://other.example:8443", std::string(kFp), 40000};
    const OutOfRoom& room = GetParam();
    const auto [status, errors] = in_child([&] {
        if (!room.limit(dir_, previous)) return kChildSkip;
        auto written = write_saved_server(dir_, next);
        if (written) std::fprintf(stderr, "the write succeeded\n");
        else if (written.error() != room.error) std::fprintf(stderr, "error: %s\n", written.error().c_str());
        if (load_saved_server(dir_) != previous) std::fprintf(stderr, "the previous record is lost\n");
        std::filesystem::remove(dir_ / "filler");
        if (folder_names(dir_) != std::set<std::string>{"server.json"}) std::fprintf(stderr, "a file is left over\n");
        return 0;
    });
    if (status == kChildSkip) GTEST_SKIP() << room.name << " cannot be set up here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Room, StoreOutOfRoom, ::testing::ValuesIn(kOutOfRoom),
                         [](const auto& info) { return std::string(info.param.name); });

// Ways for a write and a delete of server.json to fail, each where root fails as well as any other user.
struct StoreFailure {
    const char* name;
    // Readies the files under `root` (not made yet) and gives the data folder.
    DataDir (*make)(const std::filesystem::path& root);
    const char* write_error;
    const char* delete_error;
    // Run by a user without rights over the files of others: as root, in a child under the unprivileged user.
    bool unprivileged = false;
};

const StoreFailure kStoreFailures[] = {
    {"AFolderInThePlaceOfTheFile",  // the write fails at the rename, the delete at the unlink
     [](const std::filesystem::path& root) -> DataDir {
         std::filesystem::create_directories(root / "server.json");
         std::ofstream(root / "server.json" / "kept") << "x";
         return root;
     },
     "Is a directory (os error 21)", "Is a directory (os error 21)"},
    {"APathTooLongForTheFile",  // the folder can be made; the temporary file and server.json cannot be named
     [](const std::filesystem::path& root) -> DataDir {
         constexpr std::size_t kFolderLength = PATH_MAX - 6;  // with "/server.json", past what a path may be
         std::filesystem::path folder = root;
         while (folder.native().size() + 1 + NAME_MAX < kFolderLength) folder /= std::string(NAME_MAX, 'd');
         folder /= std::string(kFolderLength - folder.native().size() - 1, 'e');
         std::filesystem::create_directories(folder);
         return folder;
     },
     "File name too long (os error 36)", "File name too long (os error 36)"},
    {"AFolderWithoutWritePermission",  // the data folder cannot be made
     [](const std::filesystem::path& root) -> DataDir {
         std::filesystem::create_directories(root);
         std::filesystem::permissions(root, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         return root / "data" / "com.morvenhale.vyr";
     },
     "Permission denied (os error 13)", "Permission denied (os error 13)", true},
    {"ADataFolderThatCannotBeFound",  // the shell's own text goes through unchanged
     [](const std::filesystem::path&) -> DataDir { return std::unexpected("no data folder"); }, "no data folder",
     "no data folder"},
};

void PrintTo(const StoreFailure& failure, std::ostream* out) { *out << failure.name; }

// Where this process runs as root, makes it the unprivileged user; false where the system does not let it.
bool as_unprivileged_user() {
    if (::geteuid() != 0) return true;
    constexpr uid_t kNobody = 65534;  // the overflow user, which owns nothing here
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

class StoreFailures : public StoreFiles, public ::testing::WithParamInterface<StoreFailure> {};

// A failed write or delete gives the text of the system's error, a read finds nothing, and the files are left.
TEST_P(StoreFailures, AreTheSystemsTexts) {
    const StoreFailure& failure = GetParam();
    // What went otherwise, a line each; empty when all held.
    const auto fails_as_expected = [&] {
        std::string wrong;
        const DataDir dir = failure.make(root_);
        const auto written = write_saved_server(dir, {"a", "b", 1});
        if (written || written.error() != failure.write_error)
            wrong += "write: " + (written ? "succeeded" : written.error()) + "\n";
        const auto deleted = delete_saved_server(dir);
        if (deleted || deleted.error() != failure.delete_error)
            wrong += "delete: " + (deleted ? "succeeded" : deleted.error()) + "\n";
        if (load_saved_server(dir)) wrong += "read: found a record\n";
        return wrong;
    };
    if (!failure.unprivileged) {
        EXPECT_EQ(fails_as_expected(), "");
        return;
    }
    const auto [status, errors] = in_child([&] {
        if (!as_unprivileged_user()) return kChildSkip;
        std::fputs(fails_as_expected().c_str(), stderr);
        return 0;
    });
    if (status == kChildSkip) GTEST_SKIP() << "permissions do not bind root, which cannot take another user here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Failures, StoreFailures, ::testing::ValuesIn(kStoreFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFiles, ConcurrentWritesEachReplaceTheWholeFile) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 50;
    // Records of different lengths, so that a file mixed from two of them would show.
    std::vector<Saved> records;
    for (int i = 0; i < kWriters; ++i)
        records.push_back({"https://bastion-" + std::string(static_cast<std::size_t>(i) * 40, 'x') + ".example",
                           std::string(kFp), static_cast<std::uint16_t>(40000 + i)});
    ASSERT_TRUE(write_saved_server(dir_, records[0]));

    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (writing) {
            const auto read = load_saved_server(dir_);
            if (!read || std::find(records.begin(), records.end(), *read) == records.end()) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                if (!write_saved_server(dir_, records[static_cast<std::size_t>(i)])) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0) << "a read found the file empty, partial or mixed";
    const auto last = load_saved_server(dir_);
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(std::find(records.begin(), records.end(), *last), records.end());
    EXPECT_EQ(folder_names(dir_), std::set<std::string>{"server.json"});
}

}  // namespace
}  // namespace vyr::shell
