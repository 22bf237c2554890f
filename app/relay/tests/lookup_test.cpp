// Name lookups under the connection's time limit, with a resolver that answers as slowly as a test asks
// (slow_resolver.cpp takes the place of the system's in this program).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>

#include "net/lookup.hpp"
#include "relay_fixture.hpp"
#include "runtime.hpp"
#include "slow_resolver.hpp"
#include "vyr/relay/connect.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;
using Clock = std::chrono::steady_clock;

struct Outcome {
    std::expected<std::string, RelayError> result;
    Clock::duration elapsed;
};

// Starts a probe of each target at once and waits for all of them.
std::vector<Outcome> probe_together(Runtime& runtime, const std::vector<BastionTarget>& targets) {
    std::vector<std::future<Outcome>> pending;
    for (const auto& target : targets)
        pending.push_back(boost::asio::co_spawn(
            runtime.context(),
            [](BastionTarget t) -> boost::asio::awaitable<Outcome> {
                const auto start = Clock::now();
                auto result = co_await relay_probe(std::move(t));
                co_return Outcome{std::move(result), Clock::now() - start};
            }(target),
            boost::asio::use_future));
    std::vector<Outcome> out;
    for (auto& p : pending) out.push_back(p.get());
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(SlowLookups, ThatAnswerInTimeRunSideBySideNotOneAfterTheOther) {
    // Two names of two seconds each, far within the limit however slowly the machine runs: the resolver counts
    // the lookups under way, so that both at once show that neither waited for the other.
    const auto cert = test::Certificate::generate();
    test::TlsServer server({.certificate = cert});
    Runtime runtime;
    const auto outcomes = probe_together(runtime, {{"slow-2000-a.test", server.port()}, {"slow-2000-b.test", server.port()}});
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.result.has_value()) << error_text(o.result.error());
        EXPECT_EQ(*o.result, cert.fingerprint);
    }
    EXPECT_EQ(testing::most_slow_lookups_at_once(), 2);
}

TEST(SlowLookups, ThatAnswerLateAreAbandonedAtEachCallsOwnLimit) {
    const auto answered_before = testing::slow_lookups_answered();
    test::StalledPort never_reached;
    Runtime runtime;
    const auto outcomes =
        probe_together(runtime, {{"slow-25000.test", never_reached.port()}, {"slow-25000.test", never_reached.port()}});
    // Both gave up before either lookup answered: the limit did not wait for the resolver.
    EXPECT_EQ(testing::slow_lookups_answered(), answered_before);
    for (const auto& o : outcomes) {
        ASSERT_FALSE(o.result.has_value());
        EXPECT_EQ(o.result.error(), RelayError::unreachable("délai dépassé"));
        EXPECT_GE(o.elapsed, kConnectLimit);
        std::cout << "a lookup of 25 s under a limit of 10 s ended after " << seconds(o.elapsed) << " s\n";
    }
}

TEST(SlowLookups, LeaveTheAttemptsOnlyWhatRemainsOfTheLimit) {
    // A lookup of 6 s, then an address that never answers: the call ends at 10 s, not 6 + 10.
    test::StalledPort stalled;
    Runtime runtime;
    const auto outcomes = probe_together(runtime, {{"slow-6000.test", stalled.port()}});
    ASSERT_FALSE(outcomes[0].result.has_value());
    EXPECT_EQ(outcomes[0].result.error(), RelayError::unreachable("délai dépassé"));
    EXPECT_GE(outcomes[0].elapsed, kConnectLimit);
    EXPECT_LT(outcomes[0].elapsed, 6s + kConnectLimit);
}

TEST(SlowLookups, OfOneNameAtOnceShareOneLookupAndItsAnswer) {
    constexpr int kRequests = 20;
    const auto cert = test::Certificate::generate();
    test::TlsServer server({.certificate = cert});
    Runtime runtime;
    const int started_before = testing::slow_lookups_started();
    const auto outcomes =
        probe_together(runtime, std::vector<BastionTarget>(kRequests, {"slow-3000-shared.test", server.port()}));
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.result.has_value()) << error_text(o.result.error());
        EXPECT_EQ(*o.result, cert.fingerprint);
    }
    EXPECT_EQ(testing::slow_lookups_started() - started_before, 1);
}

TEST(SlowLookups, ManyRequestsDuringLongLookupsHoldAtMostTheCapOfLookupThreads) {
    // Twice as many names as lookup threads, each taking longer than the limit; a busy window asks for them all.
    constexpr int kRequests = 200;
    constexpr std::size_t kNames = 2 * detail::kMaxLookupThreads;
    test::StalledPort never_reached;
    std::vector<BastionTarget> targets;
    for (int i = 0; i < kRequests; ++i)
        targets.push_back({"slow-25000-many-" + std::to_string(i % kNames) + ".test", never_reached.port()});
    Runtime runtime;
    const int started_before = testing::slow_lookups_started();
    const int answered_before = testing::slow_lookups_answered();
    const auto outcomes = probe_together(runtime, targets);
    for (const auto& o : outcomes) {
        ASSERT_FALSE(o.result.has_value());
        EXPECT_EQ(o.result.error(), RelayError::unreachable("délai dépassé"));
        EXPECT_GE(o.elapsed, kConnectLimit);
    }
    // Every request had its answer before any lookup ended: none waited for the resolver.
    EXPECT_EQ(testing::slow_lookups_answered(), answered_before);
    EXPECT_LE(testing::slow_lookups_started() - started_before, static_cast<int>(detail::kMaxLookupThreads));
    EXPECT_LE(testing::most_slow_lookups_at_once(), static_cast<int>(detail::kMaxLookupThreads));
}

TEST(SlowLookups, ALookupThatOutlivesItsRuntimeHoldsNothingOfIt) {
    // The runtime goes away while the lookup is under way; its answer comes later, to nobody. What the lookup
    // kept of the runtime would be used after the runtime is gone (a fault that the sanitizers see).
    const int started_before = testing::slow_lookups_started();
    const int answered_before = testing::slow_lookups_answered();
    {
        Runtime runtime;
        boost::asio::co_spawn(runtime.context(), relay_probe({"slow-1500-outlived.test", 8443}), boost::asio::detached);
        ASSERT_TRUE(testing::eventually([&] { return testing::slow_lookups_started() > started_before; }));
    }
    ASSERT_TRUE(testing::eventually([&] { return testing::slow_lookups_answered() > answered_before; }));
    // The lookup thread hands the answer on after the resolver returns.
    std::this_thread::sleep_for(200ms);
}

TEST(SlowLookups, LeaveTheHandshakeItsOwnLimitFromItsStart) {
    // A lookup of 3 s, then a server that never answers the client hello: the handshake has its ten seconds
    // from its own start, whatever the connection took before it.
    auto silent = test::silent_server();
    Runtime runtime;
    const auto outcomes = probe_together(runtime, {{"slow-3000.test", silent->port()}});
    ASSERT_FALSE(outcomes[0].result.has_value());
    EXPECT_EQ(outcomes[0].result.error(), RelayError::unreachable("délai dépassé pendant la poignée de main TLS"));
    EXPECT_GE(outcomes[0].elapsed, 3s + kHandshakeLimit);
}

TEST(Lookups, AFailedLookupCarriesTheResolversText) {
    Runtime runtime;
    const auto outcomes = probe_together(runtime, {{"unknown.test", 8443}});
    ASSERT_FALSE(outcomes[0].result.has_value());
    EXPECT_EQ(outcomes[0].result.error(),
              RelayError::unreachable("failed to lookup address information: Name or service not known"))
        << error_text(outcomes[0].result.error());
}

}  // namespace
}  // namespace vyr::relay
