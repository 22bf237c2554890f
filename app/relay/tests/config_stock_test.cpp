// The relay's stock of TLS configurations built ahead, and connections that take theirs from it.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "runtime.hpp"
#include "vyr/relay/connect.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay {
namespace {

using test::Certificate;
using test::TlsServer;
using testing::Runtime;
using testing::WorkerRuntime;

BastionTarget loopback(std::uint16_t port) { return {"127.0.0.1", port}; }

// Polls `condition` for up to ten seconds: the stock works on its own thread's time.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ConfigStock, GivesEveryConfigurationToOneConnectionOnlyWithItsOwnVerifierAndTlsObjectForTheStocksPin) {
    const auto cert = Certificate::generate();
    TlsConfigStock stock(cert.fingerprint);
    // More than the stock holds, taken faster than it refills: some are built by the taker. All are kept
    // until the end, so that no address is reused.
    std::vector<TlsClientSetup> taken;
    std::set<const void*> contexts, verifiers, objects;
    for (std::size_t i = 0; i < 3 * TlsConfigStock::kReady; ++i) {
        if (i == 1) {
            ASSERT_TRUE(eventually([&] { return stock.ready() == TlsConfigStock::kReady; }));
        }
        auto& [config, ssl] = taken.emplace_back(stock.take());
        ASSERT_NE(config.first, nullptr);
        ASSERT_NE(config.second, nullptr);
        ASSERT_NE(ssl, nullptr);
        EXPECT_EQ(SSL_get_SSL_CTX(ssl.get()), config.first->native_handle()) << "made from its own configuration";
        contexts.insert(config.first->native_handle());
        verifiers.insert(config.second.get());
        objects.insert(ssl.get());
        EXPECT_EQ(config.second->pinned(), normalize_fingerprint(cert.fingerprint));
        EXPECT_FALSE(config.second->seen().has_value());
    }
    EXPECT_EQ(contexts.size(), taken.size());
    EXPECT_EQ(verifiers.size(), taken.size());
    EXPECT_EQ(objects.size(), taken.size());
}

TEST(ConfigStock, IsFilledOnlyOnceAConnectionTookOneAndRefilledOnceHalfIsTaken) {
    TlsConfigStock stock(std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stock.ready(), 0u) << "a relay that nobody uses builds nothing";
    (void)stock.take();
    ASSERT_TRUE(eventually([&] { return stock.ready() == TlsConfigStock::kReady; }));
    for (std::size_t i = 0; i < TlsConfigStock::kReady / 2; ++i) (void)stock.take();
    EXPECT_TRUE(eventually([&] { return stock.ready() == TlsConfigStock::kReady; }));
}

TEST(ConfigStock, KeepsTheConfigurationsOfEachThreadsLibraryContextApart) {
    // Threads take turns over one library context per core: with a single core they share it.
    const std::size_t contexts = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
    TlsConfigStock stock(std::nullopt);
    (void)stock.take();
    ASSERT_TRUE(eventually([&] { return stock.ready() == TlsConfigStock::kReady; }));
    // A connection on another thread neither takes what was built for the first one's nor waits for it.
    std::thread([&] { (void)stock.take(); }).join();
    EXPECT_TRUE(eventually([&] { return stock.ready() == contexts * TlsConfigStock::kReady; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stock.ready(), contexts * TlsConfigStock::kReady);
}

// A connection made with the relay's stock, on both kinds of runtime: the pin decides as it does for a
// configuration built on the spot, and the finished connection's TLS state goes back to the stock's thread.
template <class Kind>
void connect_with_stock(Kind& runtime) {
    const auto cert = Certificate::generate();
    const auto other = Certificate::generate();
    TlsServer server({.certificate = cert});
    const struct {
        const char* what;
        std::string pin;
        bool accepted;
    } cases[] = {
        {"the server's certificate", cert.fingerprint, true},
        {"another certificate", other.fingerprint, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stock = std::make_shared<TlsConfigStock>(c.pin);
        for (int round = 0; round < 3; ++round) {  // the first builds its own, the next come from the stock
            auto result = runtime.run(connect_bastion(loopback(server.port()), stock));
            if (!c.accepted) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), RelayError::cert_mismatch(cert.fingerprint));
                continue;
            }
            ASSERT_TRUE(result.has_value()) << error_text(result.error());
            EXPECT_EQ(result->seen, cert.fingerprint);
            result->stream.reset();
            EXPECT_EQ(stock->finished(), 1u) << "handed back, not freed on the connection's thread";
            EXPECT_TRUE(eventually([&] { return stock->finished() == 0; }));
        }
    }
}

TEST(ConfigStock, ConnectionsTakeTheirConfigurationFromItOnAContextRunByManyThreads) {
    Runtime runtime;
    connect_with_stock(runtime);
}

TEST(ConfigStock, ConnectionsTakeTheirConfigurationFromItOnTheProgramsWorkers) {
    WorkerRuntime runtime;
    connect_with_stock(runtime);
}

TEST(ConfigStock, AConnectionMayOutliveItsStock) {
    const auto cert = Certificate::generate();
    TlsServer server({.certificate = cert});
    WorkerRuntime runtime;
    auto stock = std::make_shared<TlsConfigStock>(cert.fingerprint);
    auto result = runtime.run(connect_bastion(loopback(server.port()), stock));
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    stock.reset();  // the relay goes, with its stock and its thread
    result->stream.reset();
}

// Where a connection runs: in place on a worker of the program's runtime, which runs one thing at a time,
// and on a strand of its own on a context that several threads run.
TEST(Connect, RunsInPlaceOnAWorkerAndOnAStrandOfItsOwnElsewhere) {
    const auto cert = Certificate::generate();
    TlsServer server({.certificate = cert});
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    {
        WorkerRuntime workers;
        auto result = workers.run(connect_bastion(loopback(server.port()), cert.fingerprint));
        ASSERT_TRUE(result.has_value()) << error_text(result.error());
        EXPECT_EQ(result->stream->stream().get_executor().target<Strand>(), nullptr);
    }
    {
        Runtime shared;
        auto result = shared.run(connect_bastion(loopback(server.port()), cert.fingerprint));
        ASSERT_TRUE(result.has_value()) << error_text(result.error());
        EXPECT_NE(result->stream->stream().get_executor().target<Strand>(), nullptr);
    }
}

}  // namespace
}  // namespace vyr::relay
