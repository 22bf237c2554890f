/*
 * Tests the shell's command dispatch end to end: each test gets a fresh data folder under the temp
 * directory and a runtime pool, hands StandInCall objects to dispatch_command, and waits on each
 * call's future for its first resolve or reject. TLS bastions from the test library listen on
 * loopback behind the commands, so probe, connect, saved and forget are checked against live
 * relays, the record file and the state's running relay. A process-wide fsync override lets a test
 * freeze a record write mid-flush, to show that relays and the dispatching thread keep going
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include <boost/system/system_error.hpp>

#include "vyr/runtime/pool.hpp"
#include "vyr/shell/commands.hpp"
#include "vyr/test/http_bastion.hpp"
#include "vyr/test/http_client.hpp"

namespace {

// A disk that can be made to stall: while `held`, fsync (which the record's writer calls) waits, as it does on a
// slow or failing disk. It stands in for the C library's fsync in this program.
struct StallingDisk {
    std::mutex mutex;
    // One condition variable serves both sides: it is notified when `held` changes and when a
    // writer becomes stuck, so stalled writers wait for release and tests wait for a stuck writer
    // on the same object, both under `mutex`.
    std::condition_variable changed;
    // Read and written only under `mutex`; it affects only fsync calls that test it after it is
    // set.
    bool held = false;
    int stuck = 0;  // writers waiting in fsync
} disk;

// Notifies every waiter after the change, so releasing wakes all stalled fsync callers together;
// holding again only stalls fsync calls made after this.
void hold_disk(bool held) {
    std::lock_guard lock(disk.mutex);
    disk.held = held;
    disk.changed.notify_all();
}

// Returns true at once if a writer is already stuck, since wait_for tests the predicate first;
// otherwise waits up to 30 seconds and returns false on timeout, which callers read as no write
// reaching the disk.
bool a_write_is_stuck() {
    std::unique_lock lock(disk.mutex);
    return disk.changed.wait_for(lock, std::chrono::seconds(30), [] { return disk.stuck > 0; });
}

}  // namespace

// Defined with C linkage in the program itself, so the program's fsync calls resolve here. A held
// disk makes the caller count itself stuck, wake the waiting test and block until release; the
// real call is made after the lock is dropped, so flushing never happens under `disk.mutex`.
extern "C" int fsync(int fd) {
    {
        std::unique_lock lock(disk.mutex);
        if (disk.held) {
            ++disk.stuck;
            disk.changed.notify_all();
            // The wait releases `disk.mutex` while blocked, which lets hold_disk(false) take the
            // lock and wake this writer.
            disk.changed.wait(lock, [] { return !disk.held; });
            --disk.stuck;
        }
    }
    // RTLD_NEXT looks up the next fsync after this object in lookup order, the C library's; the
    // function-local static resolves it once, on first use, with thread-safe initialization.
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

namespace vyr::shell {
namespace {

using test::Certificate;
using test::HttpBastion;
using json = nlohmann::json;

// The application as the commands see it, without a window: a data folder of its own, the program's kind of
// runtime, the state. The runtime outlives the application: a relay's settings callback holds the
// application, and the last reference may go on a runtime thread.
class StandInApplication : public Application {
public:
    StandInApplication(std::filesystem::path data, runtime::Pool& runtime) : data_(std::move(data)), runtime_(runtime) {}
    // Counts every call before returning and, when a hook is set, passes it the new count, so the
    // first call sees 1. A hook that throws makes data_dir throw instead of returning the folder.
    DataDir data_dir() const override {
        if (on_data_dir) on_data_dir(++data_dir_calls);
        return data_;
    }
    // When other_runtime is set, every task goes to that io_context instead of one taken from the
    // pool.
    boost::asio::io_context& runtime() const override { return other_runtime ? *other_runtime : runtime_.next(); }
    AppState& state() const override { return state_; }
    // Only counts, so a test can read settings_opened to see whether the relay's settings path
    // reached the application.
    void open_settings() const override { ++settings_opened; }

    mutable std::atomic<int> settings_opened{0};
    // Runs at each data_dir() with the count of calls so far: a fault where a command asks for the folder.
    std::function<void(int)> on_data_dir;
    // Not owned: the test that sets it clears it right after destroying the io_context it points
    // to.
    boost::asio::io_context* other_runtime = nullptr;
    mutable std::atomic<int> data_dir_calls{0};

private:
    std::filesystem::path data_;
    runtime::Pool& runtime_;
    // Mutable because state() is const yet hands out a writable reference.
    mutable AppState state_;
};

// A page call: its arguments as a JSON object; the answer is kept for the test to wait on.
class StandInCall : public Call {
public:
    StandInCall(std::string command, json args) : command_(std::move(command)), args_(std::move(args)) {}

    const std::string& command() const override { return command_; }
    // A missing key and a value that is not a string give two different rejection texts, both
    // naming the command; e.g. {"address": 8443} for probe_server gives the invalid-type text. The
    // tests compare these exact texts.
    std::expected<std::string, std::string> string_arg(std::string_view name) const override {
        const auto it = args_.find(name);
        if (it == args_.end())
            return std::unexpected("command " + command_ + " missing required key " + std::string(name));
        if (!it->is_string())
            return std::unexpected("invalid type for key " + std::string(name) + " of command " + command_);
        return it->get<std::string>();
    }
    // Both resolve and reject go through settle, so whichever answer comes first is the one the
    // future holds.
    void resolve(std::string text) override { settle({true, std::move(text)}); }
    void reject(std::string text) override { settle({false, std::move(text)}); }

    struct Outcome {
        bool resolved;
        std::string text;
    };
    // A promise gives its future only once: a second call throws std::future_error, so each test
    // takes it once, before dispatching.
    std::future<Outcome> outcome() { return promise_.get_future(); }
    // Counts every resolve and reject, including the ones settle ignored, so a test can check that
    // a command answered exactly once.
    int answers() const { return answers_; }

private:
    void settle(Outcome o) {
        // The atomic post-increment lets exactly one caller see 0 and set the promise, even when
        // answers race; every later answer only raises the count.
        if (answers_++ == 0) promise_.set_value(std::move(o));
    }
    std::string command_;
    json args_;
    std::promise<Outcome> promise_;
    std::atomic<int> answers_{0};
};

// A call whose arguments cannot be read: reading one throws what `thrown` throws.
class ThrowingCall : public StandInCall {
public:
    ThrowingCall(std::string command, std::function<void()> thrown)
        : StandInCall(std::move(command), json::object()), thrown_(std::move(thrown)) {}
    std::expected<std::string, std::string> string_arg(std::string_view) const override {
        // The throw leaves string_arg before any return, so the command meets the exception at its
        // first argument read; the empty return is reached only if `thrown` returns normally.
        thrown_();
        return "";
    }

private:
    std::function<void()> thrown_;
};

class Commands : public ::testing::Test {
protected:
    // The folder name joins the process id and the test name, so concurrent runs and separate
    // tests never share files; removing it first clears what an earlier aborted run left. Only
    // root_ is named here: the data folder is left for the commands to create, which some tests
    // check.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("vyr-commands-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        runtime_ = std::make_unique<runtime::Pool>(4);
        app_ = std::make_shared<StandInApplication>(root_ / "com.morvenhale.vyr", *runtime_);
    }
    // The relay is stopped first, then the application goes before the pool, since the application
    // holds a reference to it; files are removed last.
    void TearDown() override {
        app_->state().stop_running_relay();
        app_.reset();
        runtime_.reset();
        std::filesystem::remove_all(root_);
    }

    StandInCall::Outcome call(const std::string& command, json args = json::object()) {
        return call(std::make_shared<StandInCall>(command, std::move(args)));
    }
    // Expects dispatch to take the name, then waits up to 30 seconds. On timeout it records a
    // failure and returns a rejected outcome with placeholder text so the test goes on; otherwise
    // it also checks that exactly one answer had been given by then.
    StandInCall::Outcome call(std::shared_ptr<StandInCall> c) {
        auto future = c->outcome();
        EXPECT_TRUE(dispatch_command(c, app_)) << c->command();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << c->command() << " gave no answer";
            return {false, "(no answer)"};
        }
        auto outcome = future.get();
        EXPECT_EQ(c->answers(), 1);
        return outcome;
    }
    // A rejection fails the expectation and gives a null json; since saved_server with nothing
    // saved also resolves to null, the expectation here is what tells the two apart.
    json resolved(const std::string& command, json args = json::object()) {
        auto o = call(command, std::move(args));
        EXPECT_TRUE(o.resolved) << o.text;
        return o.resolved ? json::parse(o.text) : json();
    }
    // Connects to a bastion on loopback with the given fingerprint; gives the answer.
    json connect_to(std::uint16_t port, const std::string& fingerprint) {
        return resolved("connect_server", {{"address", "127.0.0.1:" + std::to_string(port)}, {"fingerprint", fingerprint}});
    }
    // Connects again to a bastion with the disk held: gives the call's answer to come, once the write of its
    // record is stuck flushing to disk, or none (the disk let go) when no write comes.
    std::optional<std::future<StandInCall::Outcome>> reconnect_stuck_on_disk(std::uint16_t port,
                                                                             const std::string& fingerprint) {
        // Held before dispatch, so the record's write stalls whenever it comes, even if it is
        // quick.
        hold_disk(true);
        auto reconnect = std::make_shared<StandInCall>(
            "connect_server", json{{"address", "127.0.0.1:" + std::to_string(port)}, {"fingerprint", fingerprint}});
        auto answered = reconnect->outcome();
        EXPECT_TRUE(dispatch_command(reconnect, app_));
        // On timeout the disk is released before returning, so no later step runs with a held
        // disk; the dispatched call still answers, but nobody waits on it.
        if (!a_write_is_stuck()) {
            hold_disk(false);
            return std::nullopt;
        }
        return answered;
    }
    std::filesystem::path file() const { return root_ / "com.morvenhale.vyr" / "server.json"; }
    std::string file_text() const {
        std::ifstream in(file(), std::ios::binary);
        // Reads the whole file as bytes; a missing file yields an empty string, as the stream
        // fails to open and the iterator range is empty.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Reads running_relay under its mutex, as the commands replace it from runtime threads;
    // nullopt means no relay runs.
    std::optional<std::uint16_t> running_port() {
        std::lock_guard lock(app_->state().running_relay_mutex);
        if (!app_->state().running_relay) return std::nullopt;
        return app_->state().running_relay->listen_addr.port();
    }

    std::filesystem::path root_;
    std::unique_ptr<runtime::Pool> runtime_;
    std::shared_ptr<StandInApplication> app_;
};

std::string origin_of(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

// E.g. "AB:CD:0F" becomes "abcd0f". The unsigned char cast keeps tolower defined for bytes above
// 127.
std::string lower_bare(std::string fp) {
    std::erase(fp, ':');
    for (char& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fp;
}

// A port that refuses new connections: the stopped relay's listener has closed.
bool refuses(std::uint16_t port) {
    // Up to 100 attempts 20 ms apart, about two seconds: a connect that succeeds means the port
    // still listens, so the probe is closed as it leaves scope and the loop retries; the first
    // failed connect proves the listener closed.
    for (int i = 0; i < 100; ++i) {
        try {
            test::HttpConnection probe(port);
        } catch (const std::exception&) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(Commands, OnlyTheFourExactNamesAreTaken) {
    // Each name is close to a command name but differs by case, a trailing blank, a missing or
    // extra suffix, or is empty; dispatch must refuse every one and leave the call unanswered.
    for (const char* name : {"Saved_server", "saved_server ", "probe", "connect_server2", ""}) {
        auto c = std::make_shared<StandInCall>(name, json::object());
        EXPECT_FALSE(dispatch_command(c, app_)) << name;
        EXPECT_EQ(c->answers(), 0);
    }
}

TEST_F(Commands, ProbeAnswersOrRejects) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    test::RefusedPort refused;
    // The first case shows the address is trimmed and answered as an https origin with the
    // bastion's fingerprint; the others reject on blank input, a plain-HTTP scheme, a closed port
    // and bad arguments.
    const struct {
        const char* what;
        json args;
        bool resolved;
        std::string text;  // the answer, or the start of the rejection
    } cases[] = {
        {"a bastion", {{"address", "  127.0.0.1:" + std::to_string(bastion.port()) + " "}}, true,
         R"({"address":")" + origin_of(bastion.port()) + R"(","fingerprint":")" + cert.fingerprint + "\"}"},
        {"blank", {{"address", " \t"}}, false, "adresse vide"},
        {"plain HTTP", {{"address", "http://127.0.0.1"}}, false, "Vyr doit être joint en HTTPS (https://…)"},
        {"nothing listens", {{"address", "127.0.0.1:" + std::to_string(refused.port())}}, false,
         "serveur injoignable : Connection refused (os error 111)"},
        {"no address", json::object(), false, "command probe_server missing required key address"},
        {"a number as address", {{"address", 8443}}, false, "invalid type for key address of command probe_server"},
    };
    // Every case runs in order against the same fixture, and the answer text must match exactly,
    // rejections included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = call("probe_server", c.args);
        EXPECT_EQ(outcome.resolved, c.resolved);
        EXPECT_EQ(outcome.text, c.text);
    }
    // The bastion ends its side of the probe's handshake a moment after the probe has its answer.
    for (int i = 0; i < 500 && bastion.handshakes() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A single handshake shows every rejected case failed on its arguments or scheme before
    // connecting, apart from the closed port, which no bastion listens on.
    EXPECT_EQ(bastion.handshakes(), 1) << "only the valid address reached the bastion";
    // Not even root_ exists, so a probe does not create the data folder either.
    EXPECT_FALSE(std::filesystem::exists(root_)) << "a probe touches no file";
}

TEST_F(Commands, TwoProbesRunSideBySide) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    // The silent server accepts the connection but never completes the handshake, so its probe
    // ends only at the timeout.
    auto silent = test::silent_server();  // holds its probe for the whole handshake limit
    auto slow = std::make_shared<StandInCall>("probe_server", json{{"address", "127.0.0.1:" + std::to_string(silent->port())}});
    auto fast = std::make_shared<StandInCall>("probe_server", json{{"address", "127.0.0.1:" + std::to_string(bastion.port())}});
    auto slow_outcome = slow->outcome();
    auto fast_outcome = fast->outcome();
    ASSERT_TRUE(dispatch_command(slow, app_));
    ASSERT_TRUE(dispatch_command(fast, app_));
    // The fast probe must answer within 5 seconds while the slow one is still open, so probes do
    // not queue behind one another.
    ASSERT_EQ(fast_outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(fast_outcome.get().resolved);
    EXPECT_EQ(slow_outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // get() blocks until the slow probe's handshake timeout passes, then checks that it rejects
    // with the timeout text.
    EXPECT_EQ(slow_outcome.get().text, "serveur injoignable : délai dépassé pendant la poignée de main TLS");
}

TEST_F(Commands, ConnectOutcomesAndTheirEffects) {
    const auto cert = Certificate::generate();
    const auto other = Certificate::generate();
    HttpBastion bastion(cert);
    test::RefusedPort refused;
    const std::string address = "127.0.0.1:" + std::to_string(bastion.port());

    // First start: nothing saved.
    EXPECT_EQ(resolved("saved_server"), json());
    // Unlike a probe, saved_server creates the data folder even when nothing is saved.
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "com.morvenhale.vyr"));

    // Ready with the fingerprint in another text form: the record keeps it exactly as sent.
    const std::string accepted = lower_bare(cert.fingerprint);
    auto ready = resolved("connect_server", {{"address", address}, {"fingerprint", accepted}});
    ASSERT_EQ(ready["status"], "ready") << ready.dump();
    const auto port = running_port();
    ASSERT_TRUE(port.has_value());
    // The url carries the relay's own loopback port, not the bastion's.
    EXPECT_EQ(ready.dump(), R"({"status":"ready","url":"http://127.0.0.1:)" + std::to_string(*port) + R"(/"})");
    EXPECT_EQ(resolved("saved_server"),
              (json{{"address", origin_of(bastion.port())}, {"fingerprint", accepted}, {"port", *port}}));
    // Compares the raw text to pin the answer's key order and spacing: address, fingerprint, port.
    EXPECT_EQ(call("saved_server").text, R"({"address":")" + origin_of(bastion.port()) + R"(","fingerprint":")" +
                                             accepted + R"(","port":)" + std::to_string(*port) + "}");
    // A request sent to the relay reaches the bastion, whose body "ok" comes back unchanged.
    auto through = test::http_get(*port, "/", "127.0.0.1:" + std::to_string(*port));
    ASSERT_TRUE(through.has_value());
    EXPECT_EQ(through->body(), "ok");

    // Outcomes that change nothing: the relay keeps running and the file keeps its record.
    const std::string saved_text = file_text();
    // The two cert_changed cases resolve yet change nothing, and report the bastion's real
    // fingerprint, even for an empty one sent; an unreachable bastion resolves with an error
    // status, while a bad scheme and a missing key reject.
    const struct {
        const char* what;
        json args;
        bool resolved;
        std::string text;
    } unchanged[] = {
        {"another certificate's fingerprint", {{"address", address}, {"fingerprint", other.fingerprint}}, true,
         R"({"status":"cert_changed","fingerprint":")" + cert.fingerprint + "\"}"},
        {"an empty fingerprint", {{"address", address}, {"fingerprint", ""}}, true,
         R"({"status":"cert_changed","fingerprint":")" + cert.fingerprint + "\"}"},
        {"an unreachable bastion", {{"address", "127.0.0.1:" + std::to_string(refused.port())}, {"fingerprint", accepted}},
         true, R"j({"status":"error","message":"serveur injoignable : Connection refused (os error 111)"})j"},
        {"plain HTTP", {{"address", "http://" + address}, {"fingerprint", accepted}}, false,
         "Vyr doit être joint en HTTPS (https://…)"},
        {"no fingerprint", {{"address", address}}, false, "command connect_server missing required key fingerprint"},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.what);
        const auto outcome = call("connect_server", c.args);
        EXPECT_EQ(outcome.resolved, c.resolved);
        EXPECT_EQ(outcome.text, c.text);
        // After every case the same relay still runs and the file is byte for byte the same.
        EXPECT_EQ(running_port(), port);
        EXPECT_EQ(file_text(), saved_text);
    }

    // The bastion's certificate changes; the user accepts the new one.
    bastion.set_certificate(other);
    // The fingerprint accepted before now yields cert_changed with the new one; only a connect
    // that sends the new fingerprint gets "ready" and stores it.
    EXPECT_EQ(call("connect_server", {{"address", address}, {"fingerprint", accepted}}).text,
              R"({"status":"cert_changed","fingerprint":")" + other.fingerprint + "\"}");
    ASSERT_EQ(resolved("connect_server", {{"address", address}, {"fingerprint", other.fingerprint}})["status"], "ready");
    EXPECT_EQ(load_saved_server(root_ / "com.morvenhale.vyr")->fingerprint, other.fingerprint);
}

TEST_F(Commands, ThePortOfTheSavedOrRunningRelayIsPreferred) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    HttpBastion second(cert);
    const std::string host_alone = "127.0.0.1:" + std::to_string(bastion.port());

    // A record for the same origin, typed differently: its port is taken.
    const std::uint16_t saved_port = test::free_loopback_port();
    // The record has the origin form and fingerprint "x"; the connect sends scheme and path, and
    // the relay still takes the saved port, so records are matched on the origin and a fingerprint
    // that differs from the bastion's does not stop the port being reused.
    ASSERT_TRUE(write_saved_server(root_ / "com.morvenhale.vyr", {origin_of(bastion.port()), "x", saved_port}));
    ASSERT_EQ(resolved("connect_server", {{"address", "https://" + host_alone + "/path"}, {"fingerprint", cert.fingerprint}})["status"],
              "ready");
    EXPECT_EQ(running_port(), saved_port);

    // Another bastion while that relay runs: the old relay is stopped and its port preferred.
    auto ready = connect_to(second.port(), cert.fingerprint);
    ASSERT_EQ(ready["status"], "ready");
    const auto port = *running_port();
    EXPECT_EQ(load_saved_server(root_ / "com.morvenhale.vyr")->port, port);
    EXPECT_EQ(ready["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(test::http_get(port, "/", "127.0.0.1:" + std::to_string(port)).has_value());
    ASSERT_TRUE(second.wait_for_requests(1)) << "the new relay serves the second bastion";

    // A saved port held by another program: a free port instead, and the record says which.
    app_->state().stop_running_relay();
    test::TcpServer squatter([](test::TcpSocket) -> boost::asio::awaitable<void> { co_return; });
    ASSERT_TRUE(write_saved_server(root_ / "com.morvenhale.vyr", {origin_of(bastion.port()), "x", squatter.port()}));
    ASSERT_EQ(resolved("connect_server", {{"address", host_alone}, {"fingerprint", cert.fingerprint}})["status"], "ready");
    // The relay falls back to another port, and the record is rewritten with that port.
    EXPECT_NE(running_port(), squatter.port());
    EXPECT_EQ(load_saved_server(root_ / "com.morvenhale.vyr")->port, running_port());
}

TEST_F(Commands, ReconnectingKeepsTheSavedPort) {
    // "Se connecter" in the saved view, again and again: the relay that replaces the running one gets its port
    // back, so the window's origin and the record stay the same.
    constexpr int kReconnects = 20;
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    ASSERT_EQ(connect_to(bastion.port(), cert.fingerprint)["status"], "ready");
    const auto port = *running_port();
    // Each round replaces a running relay with a new one on the same port; url, state and record
    // must all keep the first port.
    for (int round = 0; round < kReconnects; ++round) {
        SCOPED_TRACE(round);
        const auto ready = connect_to(bastion.port(), cert.fingerprint);
        EXPECT_EQ(ready["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(running_port(), port);
        EXPECT_EQ(load_saved_server(root_ / "com.morvenhale.vyr")->port, port);
    }
}

TEST_F(Commands, AWriteStuckOnTheDiskLeavesTheRelaysConnectionsServed) {
    // One worker: a write made on it would hold up every connection.
    app_.reset();
    runtime_ = std::make_unique<runtime::Pool>(1);
    app_ = std::make_shared<StandInApplication>(root_ / "com.morvenhale.vyr", *runtime_);
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    ASSERT_EQ(connect_to(bastion.port(), cert.fingerprint)["status"], "ready");
    const auto port = *running_port();
    const std::string host = "127.0.0.1:" + std::to_string(port);

    // A reconnect whose record does not reach the disk: the new relay already listens on the port.
    auto answered = reconnect_stuck_on_disk(bastion.port(), cert.fingerprint);
    ASSERT_TRUE(answered.has_value()) << "the record was never written";
    // Runs on its own thread so the test can time it: with one worker, a write done on that worker
    // would leave this request unserved until the disk is released.
    auto through = std::async(std::launch::async, [&] { return test::http_get(port, "/", host); });
    const bool served_meanwhile = through.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before any check, so a failed expectation cannot leave the write stalled for the
    // rest of the run.
    hold_disk(false);
    EXPECT_TRUE(served_meanwhile) << "the relay's connection waited for the disk";
    const auto response = through.get();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "ok");
    ASSERT_EQ(answered->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Once the flush completes, the reconnect still answers "ready" on the same port.
    EXPECT_EQ(answered->get().text, R"({"status":"ready","url":"http://)" + host + R"(/"})");
}

TEST_F(Commands, ForgettingWhileAWriteIsStuckLeavesTheWindowFree) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    ASSERT_EQ(connect_to(bastion.port(), cert.fingerprint)["status"], "ready");

    auto reconnected = reconnect_stuck_on_disk(bastion.port(), cert.fingerprint);
    ASSERT_TRUE(reconnected.has_value()) << "the record was never written";
    // The window's thread hands the call over and is back at its events while the write is still stuck.
    auto forget = std::make_shared<StandInCall>("forget_server", json::object());
    auto forgotten = forget->outcome();
    // Runs dispatch on its own thread so its return can be timed: returning within 30 seconds
    // while the disk is held shows dispatch_command only hands the call over.
    auto handed_over = std::async(std::launch::async, [&] { return dispatch_command(forget, app_); });
    const bool free_meanwhile = handed_over.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    hold_disk(false);
    EXPECT_TRUE(free_meanwhile) << "the window's thread waited for the disk";
    EXPECT_TRUE(handed_over.get());

    // The delete came after the write and wins: no record is left.
    ASSERT_EQ(reconnected->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(reconnected->get().resolved);
    ASSERT_EQ(forgotten.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto answer = forgotten.get();
    EXPECT_TRUE(answer.resolved);
    // forget_server resolves with the text "null".
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(forget->answers(), 1);
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The data folder holds no file at all after the delete.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 0);
}

TEST_F(Commands, OverlappingConnectionsLeaveOneRelayAndItsRecord) {
    const auto cert = Certificate::generate();
    constexpr int kBastions = 4;
    std::vector<std::unique_ptr<HttpBastion>> bastions;
    std::vector<std::shared_ptr<StandInCall>> calls;
    std::vector<std::future<StandInCall::Outcome>> outcomes;
    for (int i = 0; i < kBastions; ++i) {
        bastions.push_back(std::make_unique<HttpBastion>(cert));
        calls.push_back(std::make_shared<StandInCall>(
            "connect_server", json{{"address", "127.0.0.1:" + std::to_string(bastions.back()->port())},
                                   {"fingerprint", cert.fingerprint}}));
        outcomes.push_back(calls.back()->outcome());
    }
    // All four are dispatched before any is waited on, so the connects overlap on the pool.
    for (auto& c : calls) ASSERT_TRUE(dispatch_command(c, app_));
    std::vector<std::uint16_t> ports;
    for (auto& outcome : outcomes) {
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto answer = outcome.get();
        ASSERT_TRUE(answer.resolved) << answer.text;
        const auto url = json::parse(answer.text)["url"].get<std::string>();
        ports.push_back(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    }

    // The relay that stayed is the one the file names, with the bastion it serves; every other relay is stopped.
    const auto saved = load_saved_server(root_ / "com.morvenhale.vyr");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(running_port(), saved->port);
    {
        std::lock_guard lock(app_->state().running_relay_mutex);
        ASSERT_TRUE(app_->state().running_relay);
        // The running relay's target must be the bastion the record names, compared as an origin.
        EXPECT_EQ(origin_of(app_->state().running_relay->shared->target.port), saved->address);
    }
    // Every relay that lost the race must have closed its listener.
    for (const std::uint16_t port : ports) {
        if (port != saved->port) {
            EXPECT_TRUE(refuses(port)) << port;
        }
    }
    // Exactly one entry remains in the data folder: the record.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "com.morvenhale.vyr"), {}), 1);
}

TEST_F(Commands, AFailedWriteLeavesNoRelayRunning) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    const std::filesystem::path data = root_ / "com.morvenhale.vyr";
    // A record saved before the failing connect; the second case checks it is left as it was.
    const Saved before{"https://before.example", "fp", 1};
    const struct {
        std::string_view what;
        std::function<void()> arrange;
        std::string fingerprint;
        std::string text_begins;
    } cases[] = {
        {"a file where the data folder belongs",
         [&] {
             // A regular file at the data folder's path makes every attempt to write inside it
             // fail.
             std::filesystem::create_directories(root_);
             std::ofstream(data) << "a file where the data folder belongs";
         },
         cert.fingerprint, "Not a directory (os error 20)"},
        // Blanks do not count in the comparison of fingerprints, but the record keeps them: its file would be
        // larger than the store reads, and the record saved before stays.
        {"a record too large for the file", [&] { ASSERT_TRUE(write_saved_server(data, before).has_value()); },
         cert.fingerprint + std::string(kMaxSavedFileBytes, ' '), "serveur non enregistré : server.json ferait "},
    };
    // root_ is removed before each arrange, so the cases share no files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        c.arrange();
        const auto outcome = call("connect_server", {{"address", "127.0.0.1:" + std::to_string(bastion.port())},
                                                     {"fingerprint", c.fingerprint}});
        EXPECT_FALSE(outcome.resolved);
        EXPECT_TRUE(outcome.text.starts_with(c.text_begins)) << outcome.text;
        EXPECT_EQ(running_port(), std::nullopt);
        // Only checked when the folder is a folder; in the first case it is a file, and no record
        // was saved.
        if (std::filesystem::is_directory(data)) {
            EXPECT_EQ(load_saved_server(data), before);
        }
    }
}

// Each case throws a resource-shortage exception from the argument read: std::bad_alloc,
// std::system_error and boost::system::system_error. Both commands must turn it into a rejection
// naming the command, with a text chosen by exception type.
TEST_F(Commands, ATaskThatThrowsForWantOfResourcesRejectsItsCall) {
    const struct {
        const char* what;
        std::function<void()> thrown;
        std::string text;
    } cases[] = {
        {"memory", [] { throw std::bad_alloc(); }, "n'a pas abouti : mémoire insuffisante"},
        {"threads", [] { throw std::system_error(EAGAIN, std::system_category(), "thread"); },
         "n'a pas abouti : Resource temporarily unavailable (os error 11)"},
        {"descriptors", [] { throw boost::system::system_error(EMFILE, boost::system::system_category()); },
         "n'a pas abouti : Too many open files (os error 24)"},
    };
    for (const char* command : {"probe_server", "connect_server"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + ", " + c.what);
            const auto outcome = call(std::make_shared<ThrowingCall>(command, c.thrown));
            EXPECT_FALSE(outcome.resolved);
            EXPECT_EQ(outcome.text, "la commande " + std::string(command) + " " + c.text);
        }
    }
}

TEST_F(Commands, ATaskThatThrowsAnythingElseEndsTheProgram) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, as
    // the pool's threads are already running in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with EXIT_FAILURE and write exactly one line to stderr naming the
    // command and the exception's message; std::exit(0) makes a call that returns count as a wrong
    // exit code.
    EXPECT_EXIT(
        {
            call(std::make_shared<ThrowingCall>("connect_server", [] { throw std::logic_error("a broken invariant"); }));
            std::exit(0);  // not reached
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "^erreur interne de la commande connect_server: a broken invariant\n$");
}

TEST_F(Commands, ATaskItsRuntimeDropsRejectsItsCall) {
    for (const char* command : {"probe_server", "connect_server"}) {
        SCOPED_TRACE(command);
        // The task posted to this io_context never runs; destroying the context destroys it unrun,
        // and the call must be rejected at that moment.
        auto idle = std::make_unique<boost::asio::io_context>();  // never run
        app_->other_runtime = idle.get();
        auto c = std::make_shared<StandInCall>(command, json{{"address", "127.0.0.1:1"}, {"fingerprint", ""}});
        auto future = c->outcome();
        ASSERT_TRUE(dispatch_command(c, app_));
        // No answer while the task sits unrun.
        EXPECT_EQ(c->answers(), 0);
        idle.reset();
        app_->other_runtime = nullptr;
        // A zero wait shows the rejection was given during the io_context's destruction.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const auto outcome = future.get();
        EXPECT_FALSE(outcome.resolved);
        EXPECT_EQ(outcome.text, "la commande " + std::string(command) + " a été interrompue avant sa réponse");
        EXPECT_EQ(c->answers(), 1);
    }
}

TEST_F(Commands, AConnectionThatFailsAfterItsRelayStartedLeavesNoRelayRunning) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    // The saved port for this bastion, so the relay's port is known before it starts.
    const std::uint16_t port = test::free_loopback_port();
    // Saving a record with a chosen free port makes the relay start on a port the test knows.
    ASSERT_TRUE(write_saved_server(root_ / "com.morvenhale.vyr", {origin_of(bastion.port()), "x", port}));
    const struct {
        const char* what;
        std::function<void(int)> on_data_dir;  // the second call is the write, after the relay started
        std::string text;
    } cases[] = {
        {"the write throws", [](int n) { if (n == 2) throw std::bad_alloc(); },
         "la commande connect_server n'a pas abouti : mémoire insuffisante"},
        {"the write fails",
         [this](int n) {
             if (n != 2) return;
             std::filesystem::remove_all(root_ / "com.morvenhale.vyr");
             std::ofstream(root_ / "com.morvenhale.vyr") << "a file where the data folder belongs";
         },
         "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case so the hook sees 1 at the first folder read and 2 at the write.
        app_->data_dir_calls = 0;
        app_->on_data_dir = c.on_data_dir;
        const auto outcome = call("connect_server", {{"address", "127.0.0.1:" + std::to_string(bastion.port())},
                                                     {"fingerprint", cert.fingerprint}});
        // Cleared right after the call so later steps, TearDown included, read the folder with no
        // fault.
        app_->on_data_dir = nullptr;
        EXPECT_FALSE(outcome.resolved);
        EXPECT_EQ(outcome.text, c.text);
        // Exactly two folder reads: the connect did not read the folder again after the write
        // failed.
        EXPECT_EQ(app_->data_dir_calls, 2);
        EXPECT_EQ(running_port(), std::nullopt);
        // The relay started before the write must have been stopped and closed its listener.
        EXPECT_TRUE(refuses(port)) << "the relay started on the saved port still listens";
        // Restores the folder and record, since the second case turns the folder into a file.
        std::filesystem::remove_all(root_ / "com.morvenhale.vyr");
        ASSERT_TRUE(write_saved_server(root_ / "com.morvenhale.vyr", {origin_of(bastion.port()), "x", port}));
    }
}

TEST_F(Commands, ForgetStopsTheRelayAndDeletesTheRecord) {
    // Nothing to forget: null, and the folder is there.
    EXPECT_EQ(call("forget_server").text, "null");
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "com.morvenhale.vyr"));

    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    ASSERT_EQ(connect_to(bastion.port(), cert.fingerprint)["status"], "ready");
    const auto port = *running_port();
    // A connection the relay accepted before the stop serves no new request after it: the server is forgotten.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The connection is opened and used once before forgetting, so it is already accepted by the
    // relay.
    test::HttpConnection open_before(port);
    open_before.send_request("GET", "/", host);
    ASSERT_TRUE(open_before.read_response().has_value());
    EXPECT_EQ(call("forget_server").text, "null");
    EXPECT_EQ(running_port(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(refuses(port));
    // A second request on that same connection must find it closed, and the bastion must have seen
    // only the first.
    open_before.send_request("GET", "/", host);
    EXPECT_TRUE(open_before.closed_by_peer());
    EXPECT_EQ(bastion.requests().size(), 1u);
    EXPECT_EQ(resolved("saved_server"), json());
}

TEST_F(Commands, TheRelaysSettingsPathOpensTheSettings) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    ASSERT_EQ(connect_to(bastion.port(), cert.fingerprint)["status"], "ready");
    const auto port = *running_port();
    // The relay answers this path with its own body and calls open_settings exactly once.
    auto res = test::http_get(port, "/__vyr_app/settings", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body(), "Retour aux réglages…");
    EXPECT_EQ(app_->settings_opened.load(), 1);
}

}  // namespace
}  // namespace vyr::shell
