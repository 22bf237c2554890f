// vyr-bench: the relay measured side by side with a direct connection to the same test bastion, in one run.
// HTTP load with wrk, WebSocket throughput with a client of our own, and the relay's resident memory.

#include <sys/resource.h>
#include <cstdlib>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "process.hpp"

namespace {

using namespace vyr::bench;

constexpr std::string_view kHelp = R"help(Usage: vyr-bench [options]

Starts the test bastion and a Vyr relay in front of it, each in a process of its own, and measures side by
side in one run:
  - HTTP GET /ping with wrk at each number of connections: through the relay, keep-alive from the client as
    a browser does (the relay still opens a new TLS connection to the bastion per request); against wrk
    talking to the bastion directly over TLS with "Connection: close", a new connection and a full
    handshake per request. The bastion issues no TLS session tickets, so neither side resumes a session.
  - WebSocket echo throughput through the relay's tunnel (ws://) against a direct TLS WebSocket (wss://).
  - the relay's resident memory: idle, with idle connections open, and idle again after the load.
Prints a table with each pair and its ratio.

Options:
  --duration SECONDS        wrk time per side and number of connections (default 10), in two runs
  --connections LIST        comma-separated concurrent connections (default 1,8,64)
  --wrk-threads N           wrk threads at most (default 4; never more than the connections)
  --ws-mib N                WebSocket data sent and echoed per run, in MiB (default 256)
  --ws-message-kib N        WebSocket message size in KiB (default 1024)
  --idle N                  idle connections for the memory figures (default 1000)
  --bastion-threads N       test bastion threads (default 2)
  --relay-threads N         relay runtime threads (default: the number of cores)
  --test-bastion PATH       the vyr-test-bastion program (default: the one built with this program)
  --wrk PATH                wrk (default: wrk on the PATH)
  --wrk-script PATH         the wrk report script (default: bench/report.lua of the source tree)
  -h, --help                this text
)help";

struct Options {
    int duration = 10;
    std::vector<int> connections = {1, 8, 64};
    int wrk_threads = 4;
    std::uint64_t ws_mib = 256;
    std::size_t ws_message_kib = 1024;
    std::size_t idle = 1000;
    int bastion_threads = 2;  // the test bastion's own default; more threads make it slower here, not faster
    int relay_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string test_bastion = VYR_TEST_BASTION;
    std::string wrk = "wrk";
    std::string wrk_script = VYR_WRK_SCRIPT;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "vyr-bench: " << message << "\n(vyr-bench --help lists the options)\n";
    std::exit(2);
}

long long number(std::string_view text, const std::string& option, long long low, long long high) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        usage_error(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

Options parse_options(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage_error(arg + " needs a value");
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::cout << kHelp;
            std::exit(0);
        } else if (arg == "--duration") {
            o.duration = static_cast<int>(number(value(), arg, 1, 3600));
        } else if (arg == "--connections") {
            o.connections.clear();
            const std::string list = value();
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                o.connections.push_back(static_cast<int>(number(std::string_view(list).substr(at, comma - at), arg, 1, 10000)));
                at = comma + 1;
            }
        } else if (arg == "--wrk-threads") {
            o.wrk_threads = static_cast<int>(number(value(), arg, 1, 256));
        } else if (arg == "--ws-mib") {
            o.ws_mib = static_cast<std::uint64_t>(number(value(), arg, 1, 1 << 20));
        } else if (arg == "--ws-message-kib") {
            o.ws_message_kib = static_cast<std::size_t>(number(value(), arg, 1, 64 * 1024));
        } else if (arg == "--idle") {
            o.idle = static_cast<std::size_t>(number(value(), arg, 1, 1'000'000));
        } else if (arg == "--bastion-threads") {
            o.bastion_threads = static_cast<int>(number(value(), arg, 1, 256));
        } else if (arg == "--relay-threads") {
            o.relay_threads = static_cast<int>(number(value(), arg, 1, 256));
        } else if (arg == "--test-bastion") {
            o.test_bastion = value();
        } else if (arg == "--wrk") {
            o.wrk = value();
        } else if (arg == "--wrk-script") {
            o.wrk_script = value();
        } else {
            usage_error("unknown option " + arg);
        }
    }
    return o;
}

void raise_descriptor_limit(std::size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < needed)
        throw std::runtime_error("the descriptor limit (" + std::to_string(limit.rlim_cur) + ") is below the " +
                                 std::to_string(needed) + " that the idle connections need; raise ulimit -n");
}

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string mib(std::size_t bytes) { return format("%.1f MiB", static_cast<double>(bytes) / (1 << 20)); }

std::string millis(double microseconds) {
    return microseconds < 1000 ? format("%.0f us", microseconds) : format("%.2f ms", microseconds / 1000);
}

// --- wrk --------------------------------------------------------------------------------------------------

// One side of a pair, summed over its runs.
struct LoadRun {
    std::uint64_t requests = 0;
    double seconds = 0;
    double p50_sum_us = 0, p99_sum_us = 0;
    int runs = 0;
    std::uint64_t errors = 0;  // socket errors, timeouts and answers other than 2xx and 3xx
    double cpu_seconds = 0;    // wrk, the relay and the bastion together
    double relay_cpu_seconds = 0;

    double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
    // connections / rate: the time one request took, connection set-up included
    double mean_us(int connections) const { return rate() > 0 ? connections / rate() * 1e6 : 0; }
    double p50_us() const { return runs ? p50_sum_us / runs : 0; }
    double p99_us() const { return runs ? p99_sum_us / runs : 0; }
    double cpu_us_per_request() const { return requests ? cpu_seconds / static_cast<double>(requests) * 1e6 : 0; }
    double relay_cpu_us_per_request() const {
        return requests ? relay_cpu_seconds / static_cast<double>(requests) * 1e6 : 0;
    }
};

struct Servers {
    pid_t bastion;
    pid_t relay;
};

void run_wrk(const Options& o, const Servers& servers, int connections, int seconds, const std::string& url,
             bool close_each, LoadRun& into) {
    std::vector<std::string> argv = {o.wrk,
                                     "--threads", std::to_string(std::min(connections, o.wrk_threads)),
                                     "--connections", std::to_string(connections),
                                     "--duration", std::to_string(seconds) + "s",
                                     "--latency",
                                     "--script", o.wrk_script};
    if (close_each) argv.insert(argv.end(), {"--header", "Connection: close"});
    argv.push_back(url);
    const double bastion_before = cpu_seconds(servers.bastion), relay_before = cpu_seconds(servers.relay);
    double wrk_cpu = 0;
    const std::string output = run_to_end(argv, &wrk_cpu);
    const double bastion_cpu = cpu_seconds(servers.bastion) - bastion_before;
    const double relay_cpu = cpu_seconds(servers.relay) - relay_before;
    const auto at = output.find("vyr-bench ");
    if (at == std::string::npos) throw std::runtime_error("wrk printed no figures:\n" + output);
    const auto figures = nlohmann::json::parse(output.substr(at + 10, output.find('\n', at) - at - 10));
    into.requests += figures["requests"].get<std::uint64_t>();
    into.seconds += figures["duration_us"].get<double>() / 1e6;
    into.p50_sum_us += figures["p50_us"].get<double>();
    into.p99_sum_us += figures["p99_us"].get<double>();
    ++into.runs;
    for (const char* kind : {"connect", "read", "write", "timeout", "status"})
        into.errors += figures[kind].get<std::uint64_t>();
    into.cpu_seconds += wrk_cpu + bastion_cpu + relay_cpu;
    into.relay_cpu_seconds += relay_cpu;
}

// --- memory -----------------------------------------------------------------------------------------------

// Waits until the relay holds `count` sockets (every connection accepted, every bastion connection
// closed), then lets it settle before its memory is read.
bool wait_for_sockets(pid_t pid, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open_sockets(pid) != count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

struct MemoryFigures {
    std::size_t idle = 0;
    std::size_t fresh = 0;      // with the idle connections open, nothing sent on them
    std::size_t used = 0;       // the same connections after one request each
    std::size_t after_load = 0;
    bool settled = true;
};

void measure_connections(const Options& o, pid_t relay, std::uint16_t relay_port, MemoryFigures& memory) {
    const std::size_t base = open_sockets(relay);
    memory.idle = resident_bytes(relay);
    {
        IdleConnections connections(relay_port, o.idle);
        memory.settled &= wait_for_sockets(relay, base + o.idle);
        memory.fresh = resident_bytes(relay);
        connections.one_request_each("/ping");
        memory.settled &= wait_for_sockets(relay, base + o.idle);
        memory.used = resident_bytes(relay);
    }
    memory.settled &= wait_for_sockets(relay, base);
}

// --- the table --------------------------------------------------------------------------------------------

void row(const std::string& group, const std::string& what, const std::string& relay, const std::string& direct,
         const std::string& ratio) {
    std::printf("%-16s %-30s %14s %14s %9s\n", group.c_str(), what.c_str(), relay.c_str(), direct.c_str(),
                ratio.c_str());
}

std::string ratio(double relay, double direct) { return direct > 0 ? format("%.2f", relay / direct) : "-"; }

std::string verdict(double value, double target) {
    return format("%.2f (target >= %.1f: %s)", value, target, value >= target ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        raise_descriptor_limit(o.idle + 256);

        Child bastion({o.test_bastion, "--no-session-tickets", "--threads", std::to_string(o.bastion_threads)});
        const auto bastion_ready = nlohmann::json::parse(bastion.read_line());
        const std::uint16_t bastion_port = bastion_ready["bastion_port"];
        Child relay({o.test_bastion, "--relay-to", "127.0.0.1:" + std::to_string(bastion_port), "--pin",
                     bastion_ready["fingerprint"].get<std::string>(), "--relay-threads",
                     std::to_string(o.relay_threads)});
        const auto relay_ready = nlohmann::json::parse(relay.read_line());
        const std::string relay_url = relay_ready["relay_url"];
        const auto relay_port =
            static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
        const std::string bastion_url = "https://127.0.0.1:" + std::to_string(bastion_port) + "/";

        std::cerr << "vyr-bench: bastion " << bastion_url << " (pid " << bastion.pid() << "), relay " << relay_url
                  << " (pid " << relay.pid() << ")\n";

        MemoryFigures memory;
        std::cerr << "vyr-bench: relay memory with " << o.idle << " idle connections\n";
        measure_connections(o, relay.pid(), relay_port, memory);

        // Each side gets two runs of half the duration, in the order relay, direct, direct, relay, so that a
        // machine that gets busier or quieter during the pair weighs on both sides alike.
        struct Pair {
            int connections;
            LoadRun relay, direct;
        };
        const Servers servers{bastion.pid(), relay.pid()};
        const int half = std::max(1, o.duration / 2);
        std::vector<Pair> loads;
        for (int c : o.connections) {
            std::cerr << "vyr-bench: wrk, " << c << " connection(s): relay, direct, direct, relay, " << half
                      << " s each\n";
            Pair& pair = loads.emplace_back(Pair{c, {}, {}});
            run_wrk(o, servers, c, half, relay_url + "ping", false, pair.relay);
            run_wrk(o, servers, c, half, bastion_url + "ping", true, pair.direct);
            run_wrk(o, servers, c, half, bastion_url + "ping", true, pair.direct);
            run_wrk(o, servers, c, half, relay_url + "ping", false, pair.relay);
        }

        const std::size_t message = o.ws_message_kib * 1024;
        const std::uint64_t total = o.ws_mib << 20;
        std::cerr << "vyr-bench: WebSocket echo, " << o.ws_mib << " MiB, relay then direct\n";
        const EchoRun ws_relay = websocket_echo(relay_port, false, message, total);
        const EchoRun ws_direct = websocket_echo(bastion_port, true, message, total);
        memory.after_load = resident_bytes(relay.pid());

        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        std::printf("\nVyr relay benchmark: %u cores, load average %.2f at start; bastion %d threads, relay %d "
                    "threads, each in its own process\n",
                    std::thread::hardware_concurrency(), load[0], o.bastion_threads, o.relay_threads);
        std::printf("HTTP: wrk, GET /ping (5-byte body), up to %d threads; each side 2 runs of %d s (relay, direct, "
                    "direct, relay)\n\n",
                    o.wrk_threads, half);
        row("", "", "relay", "direct", "ratio");
        row("HTTP GET", "", "keep-alive", "Conn: close", "rel/dir");
        bool errors = false;
        for (const auto& [c, r, d] : loads) {
            const std::string group = std::to_string(c) + (c == 1 ? " connection" : " connections");
            row(group, "requests/s", format("%.0f", r.rate()), format("%.0f", d.rate()), ratio(r.rate(), d.rate()));
            row("", "mean time per request", millis(r.mean_us(c)), millis(d.mean_us(c)),
                ratio(r.mean_us(c), d.mean_us(c)));
            row("", "latency p50 (*)", millis(r.p50_us()), millis(d.p50_us()), ratio(r.p50_us(), d.p50_us()));
            row("", "latency p99 (*)", millis(r.p99_us()), millis(d.p99_us()), ratio(r.p99_us(), d.p99_us()));
            row("", "CPU per request, all (**)", millis(r.cpu_us_per_request()), millis(d.cpu_us_per_request()),
                ratio(r.cpu_us_per_request(), d.cpu_us_per_request()));
            row("", "  of which the relay", millis(r.relay_cpu_us_per_request()), "", "");
            if (r.errors || d.errors) {
                row("", "errors", std::to_string(r.errors), std::to_string(d.errors), "");
                errors = true;
            }
        }
        std::printf("\n");
        row("WebSocket echo", format("%llu MiB, %zu KiB messages", static_cast<unsigned long long>(o.ws_mib),
                                     o.ws_message_kib),
            "tunnel ws://", "direct wss://", "rel/dir");
        const double relay_mbps = static_cast<double>(ws_relay.bytes) / ws_relay.seconds / 1e6;
        const double direct_mbps = static_cast<double>(ws_direct.bytes) / ws_direct.seconds / 1e6;
        row("", "MB/s each way", format("%.0f", relay_mbps), format("%.0f", direct_mbps),
            ratio(relay_mbps, direct_mbps));
        std::printf("\n");
        row("Relay memory", "", "RSS", "", "vs idle");
        row("", "idle, at start", mib(memory.idle), "", "1.00");
        row("", format("%zu idle connections", o.idle), mib(memory.fresh), "",
            ratio(static_cast<double>(memory.fresh), static_cast<double>(memory.idle)));
        row("", "  after one request each", mib(memory.used), "",
            ratio(static_cast<double>(memory.used), static_cast<double>(memory.idle)));
        row("", "idle, after all the load", mib(memory.after_load), "",
            ratio(static_cast<double>(memory.after_load), static_cast<double>(memory.idle)));
        std::printf("%-16s %-30s %14s\n", "", "per idle connection",
                    format("%.1f KiB", (static_cast<double>(memory.used) - static_cast<double>(memory.idle)) /
                                           static_cast<double>(o.idle) / 1024)
                        .c_str());

        std::printf("\n(*) wrk times a request from its first byte sent. For the direct runs that leaves out the TCP\n"
                    "    connect and TLS handshake made just before it; the relay's figures include its own\n"
                    "    connection to the bastion. The mean time per request (connections / rate) includes both.\n"
                    "(**) processor time of wrk, the relay and the bastion together, divided by the requests.\n");
        if (errors) std::printf("Errors: socket errors, timeouts and answers other than 2xx/3xx, as wrk counts them.\n");
        if (!memory.settled)
            std::printf("Warning: the relay's sockets did not settle at the expected count within 30 s; the\n"
                        "memory figures may be taken mid-way.\n");

        double worst_rate = 1e9;
        for (const auto& [c, r, d] : loads) worst_rate = std::min(worst_rate, d.rate() > 0 ? r.rate() / d.rate() : 0);
        std::printf("\nLowest relay/direct request rate: %s\n", verdict(worst_rate, 0.9).c_str());
        std::printf("Tunnel/direct WebSocket throughput: %s\n", verdict(relay_mbps / direct_mbps, 0.8).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vyr-bench: " << error.what() << "\n";
        return 1;
    }
}
