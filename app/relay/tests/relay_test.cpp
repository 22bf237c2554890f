// A relay's life over real sockets: the port it listens on, what stopping it ends and what it leaves running,
// the settings path and the state every connection shares.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay_fixture.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// This is true only for a refusal. A successful connect or any other error gives false.
bool connection_refused(std::uint16_t port) {
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec == asio::error::connection_refused;
}

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

using RelayLifecycle = RelayFixture;

TEST_F(RelayLifecycle, PortZeroListensOnASystemPortThatAllItsNamesShow) {
    // The relay listens on IPv4 loopback, and its authority and local URL carry the port it
    // actually bound.
    EXPECT_EQ(relay->listen_addr.address().to_string(), "127.0.0.1");
    EXPECT_NE(port(), 0);
    EXPECT_EQ(authority(), "127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(local_url(*relay), url_of(port()));

    auto res = get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
}

TEST_F(RelayLifecycle, ListensOnAFreePreferredPort) {
    const auto preferred = test::free_loopback_port();
    // The relay is started with the bastion's address, the accepted fingerprint and the preferred
    // port. The error text is printed when the start fails.
    auto started = runtime.run(start_relay({"127.0.0.1", bastion.port()}, cert.fingerprint, preferred, {}));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->listen_addr.port(), preferred);
    EXPECT_EQ(started->shared->local_authority, "127.0.0.1:" + std::to_string(preferred));
    EXPECT_EQ(local_url(*started), url_of(preferred));
    // Stopping the relay here keeps it from outliving the test.
    stop_relay(std::move(*started));
}

TEST_F(RelayLifecycle, FallsBackToASystemPortWhenThePreferredOneHasAListener) {
    asio::io_context context;
    // Binding port 0 takes a system-chosen port and holds a listener on it for the rest of the
    // test.
    tcp::acceptor other(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto taken = other.local_endpoint().port();

    auto started = runtime.run(start_relay({"127.0.0.1", bastion.port()}, cert.fingerprint, taken, {}));
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto chosen = started->listen_addr.port();
    EXPECT_NE(chosen, taken);
    EXPECT_NE(chosen, 0);
    EXPECT_EQ(started->shared->local_authority, "127.0.0.1:" + std::to_string(chosen));

    // The request names the relay's local authority as the host, so the relay forwards it and does
    // not refuse it.
    auto res = test::http_get(chosen, "/", started->shared->local_authority);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    stop_relay(std::move(*started));
}

// A reconnect stops the relay and at once starts its successor on the same port, the one the window's origin and
// the saved record name, while connections the stopped relay accepted may still be open.
TEST_F(RelayLifecycle, ARelayStartedAsTheLastOneStopsGetsItsPortBack) {
    constexpr int kRestarts = 20;
    const auto first_port = port();
    // The connections are held until the test ends, so every restart happens while earlier relays'
    // accepted connections are still open.
    std::vector<std::unique_ptr<HttpConnection>> kept;
    for (int round = 0; round < kRestarts; ++round) {
        SCOPED_TRACE(round);
        kept.push_back(std::make_unique<HttpConnection>(port()));
        kept.back()->send_request("GET", "/", authority());
        ASSERT_TRUE(kept.back()->read_response());
        const auto previous = port();
        // stop_relay consumes the relay, and reset empties the optional, so the fixture does not
        // stop it a second time.
        stop_relay(std::move(*relay));
        relay.reset();
        auto started = runtime.run(start_relay({"127.0.0.1", bastion.port()}, cert.fingerprint, previous, {}));
        ASSERT_TRUE(started.has_value()) << started.error();
        relay.emplace(std::move(*started));
        // The port is compared with the first relay's on every one of the 20 rounds, not merely
        // with the previous round's.
        ASSERT_EQ(port(), first_port);
        auto res = get("/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200u);
    }
}

// The count includes ".", ".." and the descriptor opendir itself holds. It is only ever compared
// with another count taken the same way, so those cancel out. If the directory cannot be opened,
// the count is 0.
std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// With every descriptor of the process taken, neither the preferred port nor the fallback can be bound.
TEST_F(RelayLifecycle, FailsWithTheSystemTextWhenNoSocketCanBeMade) {
#if defined(VYR_UNDEFINED_SANITIZER)
    // UndefinedBehaviorSanitizer checks a call through a vptr it has not seen by writing the object to a pipe;
    // with every descriptor taken it cannot make one and reports a wrong vptr in Asio's scheduler that is not
    // there.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own to check calls through vptrs";
#endif
    // Both a system-chosen port and a preferred free port must fail the same way.
    for (const std::uint16_t preferred : {std::uint16_t{0}, test::free_loopback_port()}) {
        SCOPED_TRACE(preferred);
        const auto before = open_descriptors();
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        // Capping the limit just above the current count keeps the filling loop short.
        tight.rlim_cur = before + 16;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> fillers;
        // /dev/null is opened until open fails, which takes every descriptor below the cap.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

        auto started = runtime.run(start_relay({"127.0.0.1", bastion.port()}, cert.fingerprint, preferred, {}));

        // Descriptors and the limit are restored before any assertion, because a failing ASSERT
        // returns early and would otherwise leave the process unable to open files.
        for (int fd : fillers) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_FALSE(started.has_value());
        // The error is the system's message followed by its error number.
        EXPECT_EQ(started.error(), "Too many open files (os error 24)");
        // The failed start must leave no descriptor of its own open.
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(RelayLifecycle, StoppingEndsTheListenerAndTheAnswerUnderWayGoesOn) {
    bastion.set_responder([](const RecordedRequest&) { return Reply{.body_kind = Reply::Body::Endless}; });
    HttpConnection downloading(port());
    downloading.send_request("GET", "/download", authority());
    // Reading the first 1,000 bytes makes sure the answer has begun before the relay stops.
    ASSERT_FALSE(downloading.read_exactly(1000).empty()) << "the answer has begun";
    // A weak_ptr observes when the shared state ends without keeping it alive.
    const std::weak_ptr<const RelayState> state = relay->shared;
    const auto stopped_port = port();

    stop_relay(std::move(*relay));
    relay.reset();
    // The check is repeated until a connect to the old port is refused.
    EXPECT_TRUE(eventually([&] { return connection_refused(stopped_port); }));

    // The answer under way keeps coming, with the stopped relay's state.
    EXPECT_EQ(downloading.read_exactly(100'000).size(), 100'000u);
    // The state is still alive because the open connection holds it.
    EXPECT_FALSE(state.expired());

    // The state goes with the last connection that holds it.
    downloading.socket().close();
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

struct SettingsCase {
    std::string_view name;
    // {host} is filled in by fill before sending.
    std::string request;  // {host} stands for the relay's authority
    bool answered_by_relay;
    friend void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }
};

// Paths with a query, a POST body or the absolute form still reach the relay's settings answer. A
// trailing slash, a letter-case change or a percent-encoded letter goes to the bastion.
const SettingsCase kSettingsCases[] = {
    {"Plain", "GET /__vyr_app/settings HTTP/1.1\r\nHost: {host}\r\n\r\n", true},
    {"WithQuery", "GET /__vyr_app/settings?from=error HTTP/1.1\r\nHost: {host}\r\n\r\n", true},
    {"Post", "POST /__vyr_app/settings HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nabc", true},
    {"AbsoluteForm", "GET http://elsewhere.invalid/__vyr_app/settings HTTP/1.1\r\nHost: {host}\r\n\r\n", true},
    {"TrailingSlash", "GET /__vyr_app/settings/ HTTP/1.1\r\nHost: {host}\r\n\r\n", false},
    {"OtherCase", "GET /__vyr_app/Settings HTTP/1.1\r\nHost: {host}\r\n\r\n", false},
    {"Encoded", "GET /__vyr_app/%73ettings HTTP/1.1\r\nHost: {host}\r\n\r\n", false},
};

class RelaySettingsPath : public RelayFixture, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(RelaySettingsPath, RunsTheCallbackOnlyForTheExactPath) {
    const std::string request = fill(GetParam().request, "{host}", authority());
    HttpConnection connection(port());
    connection.send(request);
    auto res = connection.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    if (GetParam().answered_by_relay) {
        EXPECT_EQ(res->body(), kBackToSettings);
        EXPECT_EQ(values(*res, "content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
        // settings_calls counts callback runs, and it must be exactly one per settings request.
        EXPECT_EQ(*settings_calls, 1);
        EXPECT_EQ(bastion.handshakes(), 0);
    } else {
        EXPECT_EQ(res->body(), "ok");
        EXPECT_EQ(*settings_calls, 0);
        // The forwarded target must match the request line from index 4, just after "GET ", up to
        // the next space. For example, "GET /__vyr_app/settings/ HTTP/1.1" gives
        // "/__vyr_app/settings/". Every forwarded case uses GET, so offset 4 fits.
        EXPECT_EQ(recorded().target, request.substr(4, request.find(' ', 4) - 4));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, RelaySettingsPath, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLifecycle, SettingsPathWithAWrongHostIsRefusedWithoutCallingBack) {
    // "localhost" with the port is not the relay's authority, so the request is refused before the
    // path is looked at.
    auto res = test::http_get(port(), "/__vyr_app/settings", "localhost:" + std::to_string(port()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 403u);
    EXPECT_EQ(*settings_calls, 0);
}

TEST_F(RelayLifecycle, SettingsPathIsAnsweredWithoutACallback) {
    stop_relay(std::move(*relay));
    // The relay is restarted without a settings callback, and the settings path must still be
    // answered.
    start(std::nullopt, /*with_callback=*/false);
    auto res = get("/__vyr_app/settings");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), kBackToSettings);
    EXPECT_EQ(bastion.handshakes(), 0);
}

// The fingerprint is kept as it was given and still pins in any of its written forms.
TEST_F(RelayLifecycle, AcceptedFingerprintIsKeptAsGivenAndPinsInEveryForm) {
    std::string lower = cert.fingerprint;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare = cert.fingerprint;
    std::erase(bare, ':');
    // The three forms are lowercase, no colons, and the fingerprint surrounded by whitespace. Each
    // is stored exactly as given, and each still lets a request through to the bastion.
    for (const std::string& form : {lower, bare, " " + cert.fingerprint + "\n"}) {
        SCOPED_TRACE(form);
        auto started = runtime.run(start_relay({"127.0.0.1", bastion.port()}, form, 0, {}));
        ASSERT_TRUE(started.has_value()) << started.error();
        EXPECT_EQ(started->shared->accepted_fingerprint, form);
        auto res = test::http_get(started->listen_addr.port(), "/", started->shared->local_authority);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200u);
        stop_relay(std::move(*started));
    }
}

}  // namespace
}  // namespace vyr::relay::testing
