// vyr-probe-bench: how long one probe of the test bastion takes (TCP, a TLS handshake with a fresh pinned
// configuration, close), against the same handshake from one client configuration made once and shared,
// measured side by side in one run.

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "vyr/relay/connect.hpp"
#include "vyr/test/servers.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 400;

// Takes the upper middle element for an even count, for example index 200 of 400. The copy is
// sorted, so the caller's order stays. The vector must not be empty.
double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Picks index floor(p × (n − 1)): with 400 samples and p 0.9, 0.9 × 399 = 359.1 gives index 359.
double percentile_ms(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Blocks the calling thread until the coroutine has finished on the context, which another thread
// must be running; an exception from the coroutine is rethrown by get().
template <class T>
T run(asio::io_context& context, asio::awaitable<T> task) {
    std::promise<T> result;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) result.set_exception(e);
        else result.set_value(std::move(value));
    });
    return result.get_future().get();
}

// The floor: a handshake with a client context made once, verifying nothing.
asio::awaitable<bool> plain_handshake(asio::ssl::context& shared, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    // A new stream on each call, so every round makes a fresh TCP connection and a full handshake;
    // the stream closes when the coroutine returns.
    asio::ssl::stream<asio::ip::tcp::socket> stream(ex, shared);
    co_await stream.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return true;
}

}  // namespace

int main() {
    const auto certificate = vyr::test::Certificate::generate();
    vyr::test::TlsServer server({.certificate = certificate});
    asio::io_context context;
    // Keeps context.run() from returning while no task is queued between rounds.
    auto guard = asio::make_work_guard(context);
    std::thread worker([&] { context.run(); });

    asio::ssl::context shared(asio::ssl::context::tls_client);
    // With the session cache off, no handshake is resumed, so every floor round pays for a full
    // one.
    SSL_CTX_set_session_cache_mode(shared.native_handle(), SSL_SESS_CACHE_OFF);
    const vyr::relay::BastionTarget target{"127.0.0.1", server.port()};

    std::vector<double> probe, floor;
    for (int i = 0; i < kRounds; ++i) {
        // Interleaved, so both see the same machine at the same moments.
        auto start = Clock::now();
        auto seen = run(context, vyr::relay::relay_probe(target));
        probe.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // An empty result, or the fingerprint of another certificate, ends the run with status 1.
        if (!seen || *seen != certificate.fingerprint) {
            std::fprintf(stderr, "probe failed\n");
            return 1;
        }
        start = Clock::now();
        run(context, plain_handshake(shared, server.port()));
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Without the guard, run() returns once the queue is empty, so the worker thread can be
    // joined.
    guard.reset();
    worker.join();

    std::printf("%d rounds against the test bastion on 127.0.0.1 (ECDSA P-256), %u cores\n", kRounds,
                std::thread::hardware_concurrency());
    std::printf("%-44s %10s %10s\n", "", "median ms", "p90 ms");
    std::printf("%-44s %10.3f %10.3f\n", "probe (fresh pinned configuration, close)", median_ms(probe),
                percentile_ms(probe, 0.9));
    std::printf("%-44s %10.3f %10.3f\n", "handshake with one shared configuration", median_ms(floor),
                percentile_ms(floor, 0.9));
    // Above 1 means the probe costs more than the bare handshake with the shared configuration.
    std::printf("ratio probe / shared handshake (median): %.2f\n", median_ms(probe) / median_ms(floor));
}
