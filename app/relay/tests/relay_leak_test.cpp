// Thousands of connections of every kind, opened and dropped: the relay must give back every descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "relay_fixture.hpp"
#include "sockets.hpp"

namespace vyr::relay::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ::readlink(link.c_str(), target, sizeof target - 1);
            out.push_back(std::string(entry->d_name) + " -> " + target);
        }
        ::closedir(dir);
    }
    return out;
}

std::string listing(const std::vector<std::string>& descriptors) {
    std::string out;
    for (const auto& d : descriptors) out += d + "\n";
    return out;
}

class RelayLeaks : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        bastion.set_responder([](const RecordedRequest& req) {
            if (req.target == "/tunnel")
                return Reply{.status = 101,
                             .headers = {{"Connection", "Upgrade"}, {"Upgrade", "vyr-echo"}},
                             .body_kind = Reply::Body::None,
                             .misbehaviour = Reply::Misbehaviour::RawEcho};
            if (req.target == "/endless") return Reply{.body_kind = Reply::Body::Endless};
            return Reply{};
        });
    }

    // One connection of each kind, each dropped by the window once it has seen what it waited for.
    void one_of_each() {
        const std::string host = "Host: " + authority() + "\r\n";
        {  // forwarded and answered
            HttpConnection c(port());
            c.send("GET / HTTP/1.1\r\n" + host + "\r\n");
            EXPECT_TRUE(c.read_response());
        }
        {  // refused by the host check
            HttpConnection c(port());
            c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_TRUE(c.read_response());
        }
        {  // a malformed head
            HttpConnection c(port());
            c.send("G(T / HTTP/1.1\r\n" + host + "\r\n");
            EXPECT_TRUE(c.read_response());
        }
        {  // the HTTP/2 preface
            HttpConnection c(port());
            c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
            EXPECT_TRUE(c.closed_by_peer());
        }
        {  // a tunnel, used and closed by the window
            HttpConnection c(port());
            c.send("GET /tunnel HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: vyr-echo\r\n\r\n");
            EXPECT_TRUE(c.read_response());
            c.send("x");
            EXPECT_EQ(c.read_exactly(1), "x");
        }
        {  // a download the window walks away from
            HttpConnection c(port());
            c.send("GET /endless HTTP/1.1\r\n" + host + "\r\n");
            EXPECT_FALSE(c.read_exactly(1).empty());
        }
        {  // an upload the window gives up halfway
            HttpConnection c(port());
            c.send("POST /upload HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'u'));
        }
    }
};

TEST_F(RelayLeaks, GivesBackEveryDescriptorAfterThousandsOfConnections) {
    const auto before = open_descriptors();

    constexpr int kThreads = 4;
    constexpr int kRoundsEach = 75;  // seven connections a round: 2,100 in all
    std::vector<std::thread> windows;
    for (int t = 0; t < kThreads; ++t)
        windows.emplace_back([&] {
            for (int round = 0; round < kRoundsEach; ++round) one_of_each();
        });
    for (auto& w : windows) w.join();

    std::vector<std::string> after;
    const bool settled = eventually(
        [&] {
            after = open_descriptors();
            return after.size() == before.size();
        },
        10s);
    EXPECT_TRUE(settled) << "before:\n" << listing(before) << "after:\n" << listing(after);

    auto still = get("/");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->result_int(), 200u);
}

// A browser keeps its connections open between requests; each one the relay holds idle must cost it little,
// whatever buffer the request before needed. The bound also covers this process's own client side.
TEST_F(RelayLeaks, KeepsIdleConnectionsSmall) {
    if (!kMemoryIsMeasurable) GTEST_SKIP() << "resident memory says little of the relay under a sanitizer";
    constexpr int kIdle = 400;
    constexpr std::int64_t kBoundPerConnectionKib = 16;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) {  // what the relay allocates once belongs to the baseline
        HttpConnection c(port());
        c.send(request);
        ASSERT_TRUE(c.read_response());
    }
    const std::int64_t before = resident_kib();
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
        auto& c = idle.emplace_back(std::make_unique<HttpConnection>(port()));
        c->send(request);
        ASSERT_TRUE(c->read_response());
    }
    const std::int64_t growth = resident_kib() - before;
    EXPECT_LT(growth, kIdle * kBoundPerConnectionKib) << growth / kIdle << " KiB per idle connection";
}

TEST_F(RelayLeaks, EverySocketOfTheRelayIsCloseOnExec) {
    // Held open at once: an idle window connection, and a tunnel with its bastion connection.
    HttpConnection idle(port());
    HttpConnection tunnel(port());
    tunnel.send("GET /tunnel HTTP/1.1\r\nHost: " + authority() + "\r\nConnection: Upgrade\r\nUpgrade: vyr-echo\r\n\r\n");
    ASSERT_TRUE(tunnel.read_response());
    tunnel.send("x");
    ASSERT_EQ(tunnel.read_exactly(1), "x");
    idle.send("GET / HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
    ASSERT_TRUE(idle.read_response());

    // The relay's sockets, told apart from the test's own by their ports: the listener and what it accepted
    // are on the relay's port, and its connections lead to the bastion's.
    int listeners = 0, accepted = 0, to_bastion = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        const auto local = socket_port(fd, false);
        const auto remote = socket_port(fd, true);
        const bool relay_side = local == port();
        const bool bastion_leg = remote == bastion.port();
        if (!relay_side && !bastion_leg) continue;
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        EXPECT_TRUE(flags & FD_CLOEXEC);
        (bastion_leg ? to_bastion : remote ? accepted : listeners)++;
    }
    EXPECT_EQ(listeners, 1);
    EXPECT_GE(accepted, 2);
    EXPECT_GE(to_bastion, 1);
}

// The window closes while the bastion has not answered: the runtime ends under exchanges that wait for their
// answer, one without a body and one with, each also watching its window. Every task's frame goes with the
// runtime, and with them the sockets they hold.
TEST(RelayTornDown, WhileExchangesWaitForTheBastionGivesBackTheirSockets) {
    const auto cert = Certificate::generate();
    HttpBastion bastion{cert};
    bastion.set_responder([](const RecordedRequest&) { return Reply{.misbehaviour = Reply::Misbehaviour::NeverAnswer}; });
    auto runtime = std::make_unique<Runtime>();
    auto started = runtime->run(start_relay(BastionTarget{"127.0.0.1", bastion.port()}, cert.fingerprint, 0, {}));
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::uint16_t relay_port = started->listen_addr.port();
    const std::string host = "Host: " + started->shared->local_authority + "\r\n";
    HttpConnection bodiless(relay_port);
    HttpConnection with_body(relay_port);
    bodiless.send("GET /silent HTTP/1.1\r\n" + host + "\r\n");
    with_body.send("POST /silent HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(bastion.wait_for_requests(2));
    std::this_thread::sleep_for(100ms);  // the relay, done writing, now watches both windows
    // Its listener, the two window connections and their two bastion connections.
    EXPECT_EQ(relay_sockets(relay_port, bastion.port()).total(), 5);

    stop_relay(std::move(*started));
    runtime.reset();
    EXPECT_EQ(relay_sockets(relay_port, bastion.port()).total(), 0);
}

}  // namespace
}  // namespace vyr::relay::testing
