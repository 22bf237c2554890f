// vyr-load-bench: the relay under many connections. It holds thousands of idle window connections and open
// web-socket tunnels at once, then sees 100,000 connections of every kind opened and closed; its descriptors
// and memory are read before and after.

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace vyr::bench;

// Printed verbatim by -h or --help, after which the program exits with status 0.
constexpr std::string_view kHelp = R"help(Usage: vyr-load-bench [options]

Starts the test bastion and a Vyr relay in front of it, each in a process of its own, then:
  1. warms the relay up with connections of every kind, and reads its descriptors and resident memory;
  2. opens the idle window connections (one GET /ping each, then kept open, as a browser keeps them) and
     the web-socket tunnels (/ws through the relay, one echo each, then kept open), all at once, and reads
     the relay's memory with each set open: the difference per connection and per tunnel;
  3. closes them all, then opens and closes connections of every kind in turn: forwarded requests,
     refused hosts, malformed heads, connections closed without a byte, tunnels, downloads walked away from
     and uploads given up halfway;
  4. reads the relay's descriptors and memory again, once its sockets are back to its listener alone.

Options:
  --idle N              idle window connections held at once (default 5000)
  --tunnels N           web-socket tunnels held at once (default 1000)
  --churn N             connections opened and closed in step 3 (default 100000)
  --concurrency N       connections in flight at a time while opening and churning (default 64)
  --bastion-threads N   test bastion threads (default 2)
  --relay-threads N     relay runtime threads (default: the number of cores)
  --test-bastion PATH   the vyr-test-bastion program (default: the one built with this program)
  -h, --help            this text
)help";

struct Options {
    std::size_t idle = 5000;
    std::size_t tunnels = 1000;
    std::size_t churn = 100'000;
    std::size_t concurrency = 64;
    int bastion_threads = 2;
    // `hardware_concurrency` may return 0; the max with 1 keeps the relay at one thread at least.
    int relay_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // `VYR_TEST_BASTION` is a macro that the build must define; without it this line does not
    // compile.
    std::string test_bastion = VYR_TEST_BASTION;
};

Options parse_options(int argc, char** argv) {
    Options o;
    // Options that take a value call `value()` once, so the walker skips that value. Any other
    // argument ends the program through `usage_error` with status 2.
    parse_command_line(argc, argv, kHelp, [&](const std::string& arg, const auto& value) {
        if (arg == "--idle") {
            o.idle = static_cast<std::size_t>(number(value(), arg, 1, 100'000));
        } else if (arg == "--tunnels") {
            o.tunnels = static_cast<std::size_t>(number(value(), arg, 1, 100'000));
        } else if (arg == "--churn") {
            // A churn of 0 is accepted. `run_many` then starts no workers, and the
            // CPU-per-connection figure prints as 0.
            o.churn = static_cast<std::size_t>(number(value(), arg, 0, 100'000'000));
        } else if (arg == "--concurrency") {
            o.concurrency = static_cast<std::size_t>(number(value(), arg, 1, 10'000));
        } else if (arg == "--bastion-threads") {
            o.bastion_threads = static_cast<int>(number(value(), arg, 1, 256));
        } else if (arg == "--relay-threads") {
            o.relay_threads = static_cast<int>(number(value(), arg, 1, 256));
        } else if (arg == "--test-bastion") {
            o.test_bastion = value();
        } else {
            usage_error("unknown option " + arg);
        }
    });
    return o;
}

// --- the relay's process ------------------------------------------------------------------------------------

std::size_t open_descriptors(pid_t pid) {
    // Counts the entries in /proc/<pid>/fd. Errors are returned through `ec` and stop the loop, so
    // a vanished process yields 0 instead of an exception.
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

struct Reading {
    std::size_t descriptors = 0;
    std::size_t sockets = 0;
    std::size_t resident = 0;
};

// The three readings are taken one after another, not at a single instant.
Reading read_relay(pid_t pid) { return {open_descriptors(pid), open_sockets(pid), resident_bytes(pid)}; }

// The relay gives its free memory back to the system once it has had no connection for a second; a reading
// of the quiet relay waits for that.
Reading read_quiet_relay(pid_t pid) {
    // A fixed two-second sleep rather than a check. Memory the relay releases later than that
    // still shows in the reading.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return read_relay(pid);
}

// --- clients ------------------------------------------------------------------------------------------------

constexpr auto kConnectionLimit = std::chrono::seconds(30);
// How long the relay may take to close what the clients closed.
constexpr auto kSettleLimit = std::chrono::seconds(60);

struct Client {
    std::uint16_t port;
    std::string host;  // the relay's own authority, the one Host it answers
    // Every client connects to the relay on loopback.
    tcp::endpoint endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port}; }
};

// GET /ping on `s`, already connected, and its answer.
asio::awaitable<http::response<http::string_body>> ping(tcp::socket& s, const Client& c) {
    co_await asio::async_write(s, asio::buffer("GET /ping HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"),
                               asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Reads exactly one response; the buffer is local, so anything read past it is dropped.
    co_await http::async_read(s, buffer, res, asio::use_awaitable);
    co_return res;
}

// One kind of connection, opened and closed; false when the relay answered other than it should.
asio::awaitable<bool> forwarded(const Client& c) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(c.endpoint(), asio::use_awaitable);
    // The socket closes when the coroutine returns, right after the answer.
    co_return (co_await ping(s, c)).result_int() == 200;
}

asio::awaitable<bool> answered_by_relay(const Client& c, std::string request, unsigned status) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(c.endpoint(), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(s, buffer, res, asio::use_awaitable);
    co_return res.result_int() == status;
}

asio::awaitable<bool> refused_host(const Client& c) {
    // Not a coroutine itself: it returns the awaitable of `answered_by_relay`, whose frame holds
    // its own copy of the request. Host "localhost" differs from the relay's own authority, and
    // 403 is the answer that counts as correct.
    return answered_by_relay(c, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403);
}

asio::awaitable<bool> malformed(const Client& c) {
    // '(' cannot appear in an HTTP method token, so the head cannot be parsed and 400 is the
    // answer that counts as correct.
    return answered_by_relay(c, "G(T / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", 400);
}

asio::awaitable<bool> silent(const Client& c) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(c.endpoint(), asio::use_awaitable);
    // Returns as soon as it is connected. The socket's destructor then closes it without a byte
    // sent.
    co_return true;
}

// A web socket through the relay's tunnel, with one echo.
asio::awaitable<std::unique_ptr<websocket::stream<tcp::socket>>> open_tunnel(const Client& c) {
    // A unique_ptr keeps the stream at a fixed address while it is returned and stored in the
    // tunnels vector.
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(co_await asio::this_coro::executor);
    co_await ws->next_layer().async_connect(c.endpoint(), asio::use_awaitable);
    co_await ws->async_handshake(c.host, "/ws", asio::use_awaitable);
    ws->binary(true);
    const std::string message = "vyr";
    co_await ws->async_write(asio::buffer(message), asio::use_awaitable);
    beast::flat_buffer echo;
    co_await ws->async_read(echo, asio::use_awaitable);
    // The relay must carry the three bytes to the bastion and back unchanged.
    if (beast::buffers_to_string(echo.data()) != message) throw std::runtime_error("a wrong echo");
    co_return ws;
}

asio::awaitable<bool> tunnel(const Client& c) {
    // The returned stream is discarded at once, so the tunnel's socket is destroyed without a
    // WebSocket close frame.
    co_await open_tunnel(c);
    co_return true;
}

asio::awaitable<bool> download_walked_away_from(const Client& c) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(c.endpoint(), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer("GET /huge?mib=64 HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"),
                               asio::use_awaitable);
    // Reads until at least 64 KiB of the 64 MiB answer has arrived, status line and headers
    // included. Each read overwrites the same buffer because only the count matters. The socket
    // then closes with the rest of the download still pending in the relay.
    std::vector<char> bytes(64 * 1024);
    std::size_t got = 0;
    while (got < bytes.size()) got += co_await s.async_read_some(asio::buffer(bytes), asio::use_awaitable);
    co_return true;
}

asio::awaitable<bool> upload_given_up(const Client& c) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(c.endpoint(), asio::use_awaitable);
    // Declares a 1,000,000-byte body but sends only 1000 bytes, then closes, leaving the relay
    // partway through the body.
    co_await asio::async_write(
        s, asio::buffer("POST /ping HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'u')),
        asio::use_awaitable);
    co_return true;
}

using Kind = asio::awaitable<bool> (*)(const Client&);
struct NamedKind {
    const char* name;
    Kind run;
};
// The churn picks the kind by index modulo `kKindCount`, so successive connections cycle through
// these seven in this order.
constexpr NamedKind kKinds[] = {
    {"forwarded request", forwarded},
    {"refused host", refused_host},
    {"malformed head", malformed},
    {"closed without a byte", silent},
    {"web-socket tunnel", tunnel},
    {"download walked away from", download_walked_away_from},
    {"upload given up halfway", upload_given_up},
};
constexpr std::size_t kKindCount = std::size(kKinds);

// Runs `one(i)` for i in [0, count), `concurrency` at a time, each under a time limit; counts failures.
std::size_t run_many(asio::io_context& context, std::size_t count, std::size_t concurrency,
                     std::function<asio::awaitable<bool>(std::size_t)> one, std::vector<std::size_t>* failures_by = nullptr) {
    // `next` and `failures` are shared by every worker without locks. The context is run on this
    // thread alone, so workers interleave only at their co_await points.
    std::size_t next = 0, failures = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        // One timer per worker, re-armed for each connection.
        asio::steady_timer limit(co_await asio::this_coro::executor);
        while (next < count) {
            const std::size_t i = next++;
            limit.expires_after(kConnectionLimit);
            bool ok = false;
            try {
                // Races the connection against the 30-second limit, and whichever finishes first
                // cancels the other. Index 0 means the connection finished; it must also have
                // returned true to count as a success.
                auto outcome = co_await (one(i) || limit.async_wait(asio::use_awaitable));
                ok = outcome.index() == 0 && std::get<0>(outcome);
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok) {
                ++failures;
                // Bucketed by the local index modulo the vector's size.
                if (failures_by) ++(*failures_by)[i % failures_by->size()];
            }
        }
    };
    // Starts min(concurrency, count) workers. A count of 0 starts none, and `run` returns at once.
    for (std::size_t w = 0; w < std::min(concurrency, count); ++w) asio::co_spawn(context, worker(), asio::detached);
    // The previous `run` left the context stopped. Without `restart`, this `run` would return at
    // once and do nothing.
    context.restart();
    // Returns when every worker has run out of indexes, which is when all `count` connections have
    // finished.
    context.run();
    return failures;
}

std::string mib(double bytes) {
    char text[64];
    // Divides by 1 << 20, so 3,145,728 bytes prints as "3.0 MiB".
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
    return text;
}

std::string kib(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    return text;
}

void row(const std::string& what, const Reading& r) {
    std::printf("  %-44s %8zu %8zu %12s\n", what.c_str(), r.descriptors, r.sockets, mib(static_cast<double>(r.resident)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Usage errors from here on start with this program's name.
    program_name = "vyr-load-bench";
    try {
        const Options o = parse_options(argc, argv);
        // Each tunnel holds a client socket here; the relay holds two per tunnel in its own process.
        raise_descriptor_limit(o.idle + o.tunnels + o.concurrency + 256);

        Child bastion({o.test_bastion, "--no-session-tickets", "--threads", std::to_string(o.bastion_threads)});
        // The bastion's first output line is parsed as JSON; its `bastion_port` and `fingerprint`
        // set up the relay.
        const auto bastion_ready = nlohmann::json::parse(bastion.read_line());
        const std::uint16_t bastion_port = bastion_ready["bastion_port"];
        // The relay is a second process of the same program, forwarding to the bastion's port and
        // pinned to its fingerprint.
        Child relay({o.test_bastion, "--relay-to", "127.0.0.1:" + std::to_string(bastion_port), "--pin",
                     bastion_ready["fingerprint"].get<std::string>(), "--relay-threads",
                     std::to_string(o.relay_threads)});
        const auto relay_ready = nlohmann::json::parse(relay.read_line());
        const std::string relay_url = relay_ready["relay_url"];
        // The port is whatever follows the last ':' in the URL; a URL ending in ":40123" gives
        // 40123. `stoi` throws when no digits follow, and the outer catch reports that.
        const auto relay_port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
        const Client client{relay_port, "127.0.0.1:" + std::to_string(relay_port)};
        const pid_t pid = relay.pid();
        // Taken before any client connects. Each later wait compares the relay's sockets against
        // this baseline plus what the clients should hold.
        const std::size_t listener_only = open_sockets(pid);
        std::cerr << "vyr-load-bench: relay " << relay_url << " (pid " << pid << ")\n";

        // A concurrency hint of 1 fits running the context only on this thread, which lets
        // `run_many` share its counters without locks.
        asio::io_context context(1);
        bool settled = true;
        std::size_t failures = 0;

        // 1. Warm-up: every kind a few hundred times, so that what the relay allocates once is in the baseline.
        std::cerr << "vyr-load-bench: warm-up\n";
        // 7 × 200 = 1400 connections, 200 of each kind.
        failures += run_many(context, kKindCount * 200, o.concurrency,
                             [&](std::size_t i) { return kKinds[i % kKindCount].run(client); });
        // A wait that runs out of time leaves `settled` false for the rest of the run, which makes
        // the exit status 1 and prints a warning.
        settled &= wait_for_sockets(pid, listener_only, kSettleLimit);
        const Reading start = read_quiet_relay(pid);

        // 2. Idle connections and tunnels, all open at once.
        std::cerr << "vyr-load-bench: " << o.idle << " idle connections, then " << o.tunnels << " tunnels\n";
        // The sockets are created before any worker starts, so the vector never reallocates under
        // coroutines that hold `idle[i]`.
        std::vector<tcp::socket> idle;
        idle.reserve(o.idle);
        for (std::size_t i = 0; i < o.idle; ++i) idle.emplace_back(context);
        failures += run_many(context, o.idle, o.concurrency, [&](std::size_t i) -> asio::awaitable<bool> {
            co_await idle[i].async_connect(client.endpoint(), asio::use_awaitable);
            const auto res = co_await ping(idle[i], client);
            // Counts as a failure unless the relay answered 200 and kept the connection open.
            co_return res.result_int() == 200 && res.keep_alive();
        });
        // One relay socket per idle connection, on top of the listener baseline.
        settled &= wait_for_sockets(pid, listener_only + o.idle, kSettleLimit);
        const Reading with_idle = read_relay(pid);

        // Empty slots, each filled by its own index while the tunnels open.
        std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> tunnels(o.tunnels);
        failures += run_many(context, o.tunnels, o.concurrency, [&](std::size_t i) -> asio::awaitable<bool> {
            tunnels[i] = co_await open_tunnel(client);
            co_return true;
        });
        // Two relay sockets per tunnel: the client's side and the side toward the bastion.
        settled &= wait_for_sockets(pid, listener_only + o.idle + 2 * o.tunnels, kSettleLimit);
        const Reading with_tunnels = read_relay(pid);

        // Destroying the sockets and streams closes every client connection, and the relay should
        // drop back to the listener alone.
        idle.clear();
        tunnels.clear();
        settled &= wait_for_sockets(pid, listener_only, kSettleLimit);
        const Reading after_hold = read_quiet_relay(pid);

        // 3. Connections of every kind, opened and closed.
        std::cerr << "vyr-load-bench: " << o.churn << " connections of every kind, opened and closed\n";
        // In two halves: memory that settles after the first half is the allocator's, memory that grows
        // again in the second is held by the relay.
        std::vector<std::size_t> churn_failures(kKindCount, 0);
        const auto churn_start = std::chrono::steady_clock::now();
        const double relay_cpu_before = cpu_seconds(pid);
        // Runs `to - from` connections, with kinds offset by `from` so the second half continues
        // the rotation where the first half stopped.
        auto churn = [&](std::size_t from, std::size_t to) {
            failures += run_many(
                context, to - from, o.concurrency,
                [&](std::size_t i) { return kKinds[(from + i) % kKindCount].run(client); }, &churn_failures);
        };
        // With the default 100,000 each half is 50,000. An odd count gives the extra connection to
        // the second half: 7 splits into 3 and 4.
        churn(0, o.churn / 2);
        const double first_half_cpu = cpu_seconds(pid) - relay_cpu_before;
        const double first_half_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - churn_start).count();
        // The settle wait and quiet read between the halves fall outside the timing, which
        // restarts below for the second half.
        settled &= wait_for_sockets(pid, listener_only, kSettleLimit);
        const Reading after_half = read_quiet_relay(pid);
        const auto second_start = std::chrono::steady_clock::now();
        const double second_cpu_before = cpu_seconds(pid);
        churn(o.churn / 2, o.churn);
        const double churn_seconds =
            first_half_seconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - second_start).count();
        // Relay CPU over both halves only, excluding the pause between them.
        const double relay_cpu = first_half_cpu + cpu_seconds(pid) - second_cpu_before;
        settled &= wait_for_sockets(pid, listener_only, kSettleLimit);
        const Reading after_churn = read_quiet_relay(pid);

        std::printf("\nVyr relay under load: %u cores, relay %d threads, bastion %d threads, each in its own process\n\n",
                    std::thread::hardware_concurrency(), o.relay_threads, o.bastion_threads);
        std::printf("  %-44s %8s %8s %12s\n", "relay", "fds", "sockets", "RSS");
        row("at start (after a warm-up)", start);
        row(std::to_string(o.idle) + " idle window connections", with_idle);
        row("  and " + std::to_string(o.tunnels) + " idle web-socket tunnels", with_tunnels);
        row("all closed", after_hold);
        row("after " + std::to_string(o.churn / 2) + " connections opened and closed", after_half);
        row("after " + std::to_string(o.churn) + " connections opened and closed", after_churn);
        // For example, with 20 MiB more resident memory over 5000 idle connections: 20,971,520 /
        // 5000 ≈ 4194 bytes, printed as "4.1 KiB".
        std::printf("\n  %-44s %12s\n", "memory per idle window connection",
                    kib((static_cast<double>(with_idle.resident) - static_cast<double>(start.resident)) /
                        static_cast<double>(o.idle))
                        .c_str());
        // Measured from the reading with the idle connections open, so it covers the tunnels
        // alone.
        std::printf("  %-44s %12s\n", "memory per idle tunnel (two sockets, TLS)",
                    kib((static_cast<double>(with_tunnels.resident) - static_cast<double>(with_idle.resident)) /
                        static_cast<double>(o.tunnels))
                        .c_str());
        // Computed in double, so a shrink prints as a negative figure instead of wrapping as
        // unsigned.
        std::printf("  %-44s %12s\n", "memory, second half of the churn",
                    kib(static_cast<double>(after_churn.resident) - static_cast<double>(after_half.resident)).c_str());
        std::printf("  %-44s %12s\n", "memory after all, against the start",
                    kib(static_cast<double>(after_churn.resident) - static_cast<double>(start.resident)).c_str());
        // Signed, printed with an explicit sign; 0 means the relay ended with the descriptors it
        // started with.
        std::printf("  %-44s %+12lld\n", "descriptors after all, against the start",
                    static_cast<long long>(after_churn.descriptors) - static_cast<long long>(start.descriptors));
        // Rate over both halves' elapsed time; for example, 100,000 connections in 20 s prints
        // 5000/s. The CPU figure is guarded against a churn of 0.
        std::printf("  %-44s %9.0f/s (relay CPU %.0f us each)\n", "connections opened and closed",
                    static_cast<double>(o.churn) / churn_seconds,
                    o.churn ? relay_cpu / static_cast<double>(o.churn) * 1e6 : 0.0);
        for (std::size_t k = 0; k < kKindCount; ++k)
            if (churn_failures[k]) std::printf("  failures, %s: %zu\n", kKinds[k].name, churn_failures[k]);
        // Covers every phase: warm-up, idle connections, tunnels and churn.
        if (failures) std::printf("  %zu connections in all failed or were answered wrongly\n", failures);
        if (!settled)
            std::printf("Warning: the relay's sockets did not come back to the expected count in time; "
                        "the figures may be taken mid-way.\n");
        // Exit status 1 on any failed connection or any wait that timed out, otherwise 0.
        return failures || !settled ? 1 : 0;
    } catch (const std::exception& error) {
        // Runtime errors end with status 1 here, while command-line errors have already exited
        // with status 2 in `usage_error`.
        std::cerr << "vyr-load-bench: " << error.what() << "\n";
        return 1;
    }
}
