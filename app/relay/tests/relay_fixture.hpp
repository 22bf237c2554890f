#pragma once
// A relay in front of a test bastion, both on loopback, for tests that speak to the relay over real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime.hpp"
#include "vyr/relay/relay.hpp"
#include "vyr/test/http_bastion.hpp"
#include "vyr/test/http_client.hpp"

namespace vyr::relay::testing {

using test::Certificate;
using test::Headers;
using test::HttpBastion;
using test::HttpConnection;
using test::RecordedRequest;
using test::Reply;
using test::Response;

inline constexpr std::string_view kHostRefused = "Hôte refusé par le relais Vyr.";
inline constexpr std::string_view kBackToSettings = "Retour aux réglages…";
inline constexpr std::string_view kInvalidRequest = "Requête invalide.";

// Polls `condition` for up to `limit`; for events that happen on the relay's own time.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// `text` with every `placeholder` in it replaced by `value`: table rows name what a test learns only once it
// runs (ports, authorities) by placeholders.
inline std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
        text.replace(at, placeholder.size(), value);
    return text;
}

// The window's header values of one name, by case-insensitive name.
inline std::vector<std::string> values(const Response& response, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& field : response)
        if (boost::beast::iequals(field.name_string(), name)) out.emplace_back(field.value());
    return out;
}

// Resident memory of this process, where the relay, the bastion and the client all run.
inline std::int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return -1;
}

// AddressSanitizer holds freed memory back for a while (256 MiB by default) to catch its reuse, and
// ThreadSanitizer adds shadow memory to every allocation, so under either resident memory says little of what
// the relay holds: memory bounds are checked only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// A memory bound, checked where resident memory is measurable; elsewhere the test shows as skipped once its
// other checks have run (a failure among them still fails it).
inline void expect_memory_within(std::int64_t grown_kib, std::int64_t bound_kib) {
    if (!kMemoryIsMeasurable) GTEST_SKIP() << "resident memory says little of the relay under a sanitizer";
    EXPECT_LT(grown_kib, bound_kib) << "resident memory grew by " << grown_kib << " KiB";
}

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override {
        if (relay) stop_relay(std::move(*relay));
    }

    // Starts the relay in front of `target` (the fixture's bastion by default), with a settings callback that
    // counts its calls unless `with_callback` is false.
    void start(std::optional<BastionTarget> target = std::nullopt, bool with_callback = true) {
        SettingsCallback callback;
        if (with_callback) callback = [calls = settings_calls] { ++*calls; };
        auto started = runtime.run(start_relay(target.value_or(BastionTarget{"127.0.0.1", bastion.port()}),
                                               cert.fingerprint, 0, std::move(callback)));
        ASSERT_TRUE(started.has_value()) << started.error();
        relay.emplace(std::move(*started));
    }

    std::uint16_t port() const { return relay->listen_addr.port(); }
    const std::string& authority() const { return relay->shared->local_authority; }
    std::string bastion_authority() const { return "127.0.0.1:" + std::to_string(bastion.port()); }

    // One request on a new connection with the relay's own Host.
    std::optional<Response> get(std::string_view target, const Headers& headers = {}) {
        return test::http_get(port(), target, authority(), headers);
    }

    // The request the bastion recorded last, once there are `count`.
    RecordedRequest recorded(std::size_t count = 1) {
        EXPECT_TRUE(bastion.wait_for_requests(count));
        auto all = bastion.requests();
        return all.empty() ? RecordedRequest{} : all.back();
    }

    Certificate cert = Certificate::generate();
    HttpBastion bastion{cert};
    Runtime runtime;
    std::optional<RelayHandle> relay;
    std::shared_ptr<std::atomic<int>> settings_calls = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vyr::relay::testing
