// vyr-bench: the relay measured side by side with a direct connection to the same test bastion and with an
// nginx reverse proxy in front of it, in one run. HTTP load with wrk, bulk transfers with curl, WebSocket
// throughput with a client of our own, and the relay's resident memory.

#include <sys/resource.h>
#include <cstdlib>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "clients.hpp"
#include "peers.hpp"
#include "process.hpp"

namespace {

using namespace vyr::bench;

constexpr std::string_view kHelp = R"help(Usage: vyr-bench [options]

Starts the test bastion (ECDSA P-256 certificate, no TLS session tickets), a Vyr relay in front of it and an
nginx reverse proxy in front of it (each in processes of their own), and measures side by side in one run,
in rounds whose order turns so that a machine that gets busier or quieter weighs on every side alike:
  - HTTP GET /ping with wrk at each number of connections: through the relay and through nginx, keep-alive
    from the client as a browser does (each opens a new TLS connection to the bastion per request); against
    wrk talking to the bastion directly over TLS with "Connection: close", a new connection and a full
    handshake per request. Nothing resumes a TLS session anywhere.
  - a bulk download and a bulk upload with curl: through the relay and nginx, and directly over TLS.
  - WebSocket echo throughput through the relay's tunnel (ws://) against a direct TLS WebSocket (wss://).
  - the relay's resident memory: idle, with idle connections open, and idle again after the load.
  - the processor time of the relay and of nginx per request and per MiB, and their system calls per
    request (perf stat, in a 2 s wrk run of their own at each number of connections, when perf can count).
Prints a table with each figure, its ratio to direct, and the medians of the rounds.

Options:
  --duration SECONDS        wrk time per side and number of connections, split over the rounds (default 9)
  --rounds N                rounds of every measure (default 3)
  --connections LIST        comma-separated concurrent connections (default 1,8,64)
  --wrk-threads N           wrk threads at most (default 4; never more than the connections)
  --bulk-mib N              size of each bulk download and upload, in MiB (default 512)
  --ws-mib N                WebSocket data sent and echoed per run, in MiB (default 256)
  --ws-message-kib N        WebSocket message size in KiB (default 1024)
  --idle N                  idle connections for the memory figures (default 1000)
  --bastion-threads N       test bastion threads (default 2)
  --relay-threads N         relay runtime threads, and nginx worker processes (default: the number of cores)
  --test-bastion PATH       the vyr-test-bastion program (default: the one built with this program)
  --wrk PATH                wrk (default: wrk on the PATH)
  --curl PATH               curl (default: curl on the PATH)
  --nginx PATH              nginx (default: /usr/sbin/nginx)
  --wrk-script PATH         the wrk report script (default: bench/report.lua of the source tree)
  -h, --help                this text
)help";

struct Options {
    int duration = 9;
    int rounds = 3;
    std::vector<int> connections = {1, 8, 64};
    int wrk_threads = 4;
    std::uint64_t bulk_mib = 512;
    std::uint64_t ws_mib = 256;
    std::size_t ws_message_kib = 1024;
    std::size_t idle = 1000;
    int bastion_threads = 2;  // the test bastion's own default; more threads make it slower here, not faster
    int relay_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string test_bastion = VYR_TEST_BASTION;
    std::string wrk = "wrk";
    std::string curl = "curl";
    std::string nginx = "/usr/sbin/nginx";
    std::string wrk_script = VYR_WRK_SCRIPT;
};

Options parse_options(int argc, char** argv) {
    Options o;
    parse_command_line(argc, argv, kHelp, [&](const std::string& arg, const auto& value) {
        if (arg == "--duration") {
            o.duration = static_cast<int>(number(value(), arg, 1, 3600));
        } else if (arg == "--rounds") {
            o.rounds = static_cast<int>(number(value(), arg, 1, 100));
        } else if (arg == "--bulk-mib") {
            o.bulk_mib = static_cast<std::uint64_t>(number(value(), arg, 1, 1 << 20));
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
        } else if (arg == "--curl") {
            o.curl = value();
        } else if (arg == "--nginx") {
            o.nginx = value();
        } else if (arg == "--wrk-script") {
            o.wrk_script = value();
        } else {
            usage_error("unknown option " + arg);
        }
    });
    return o;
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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One side of a comparison at one number of connections, over its rounds.
struct LoadRun {
    std::vector<double> rates, p50s_us, p99s_us;
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;  // socket errors, timeouts and answers other than 2xx and 3xx
    double cpu_seconds = 0;    // wrk, the proxy (relay or nginx) and the bastion together
    double proxy_cpu_seconds = 0;
    double proxy_syscalls_per_request = -1;  // from a run of its own; none for direct runs or without perf

    double rate() const { return median(rates); }
    // connections / rate: the time one request took, connection set-up included
    double mean_us(int connections) const { return rate() > 0 ? connections / rate() * 1e6 : 0; }
    double p50_us() const { return median(p50s_us); }
    double p99_us() const { return median(p99s_us); }
    double cpu_us_per_request() const { return requests ? cpu_seconds / static_cast<double>(requests) * 1e6 : 0; }
    double proxy_cpu_us_per_request() const {
        return requests ? proxy_cpu_seconds / static_cast<double>(requests) * 1e6 : 0;
    }
};

// The processes whose processor time a run counts: the bastion, and the proxy in front of it if any.
struct Counted {
    pid_t bastion;
    std::function<double()> proxy_cpu;               // empty for direct runs
    std::function<std::vector<pid_t>()> proxy_pids;  // empty for direct runs
};

std::vector<std::string> wrk_command(const Options& o, int connections, int seconds, const std::string& url,
                                     bool close_each) {
    std::vector<std::string> argv = {o.wrk,
                                     "--threads", std::to_string(std::min(connections, o.wrk_threads)),
                                     "--connections", std::to_string(connections),
                                     "--duration", std::to_string(seconds) + "s",
                                     "--latency",
                                     "--script", o.wrk_script};
    if (close_each) argv.insert(argv.end(), {"--header", "Connection: close"});
    argv.push_back(url);
    return argv;
}

// The line of figures that the report script adds to wrk's output.
nlohmann::json wrk_figures(const std::string& output) {
    const auto at = output.find("vyr-bench ");
    if (at == std::string::npos) throw std::runtime_error("wrk printed no figures:\n" + output);
    return nlohmann::json::parse(output.substr(at + 10, output.find('\n', at) - at - 10));
}

void run_wrk(const Options& o, const Counted& counted, int connections, int seconds, const std::string& url,
             bool close_each, LoadRun& into) {
    const double bastion_before = cpu_seconds(counted.bastion);
    const double proxy_before = counted.proxy_cpu ? counted.proxy_cpu() : 0;
    double wrk_cpu = 0;
    const std::string output = run_to_end(wrk_command(o, connections, seconds, url, close_each), &wrk_cpu);
    const double bastion_cpu = cpu_seconds(counted.bastion) - bastion_before;
    const double proxy_cpu = counted.proxy_cpu ? counted.proxy_cpu() - proxy_before : 0;
    const auto figures = wrk_figures(output);
    const auto requests = figures["requests"].get<std::uint64_t>();
    into.requests += requests;
    into.rates.push_back(static_cast<double>(requests) / (figures["duration_us"].get<double>() / 1e6));
    into.p50s_us.push_back(figures["p50_us"].get<double>());
    into.p99s_us.push_back(figures["p99_us"].get<double>());
    for (const char* kind : {"connect", "read", "write", "timeout", "status"})
        into.errors += figures[kind].get<std::uint64_t>();
    into.cpu_seconds += wrk_cpu + bastion_cpu + proxy_cpu;
    into.proxy_cpu_seconds += proxy_cpu;
}

// The proxy's system calls per request, from a run of its own under perf (which slows what it counts a
// little, so the timed runs go without it).
double syscalls_per_request(const Options& o, const Counted& counted, int connections, int seconds,
                            const std::string& url) {
    std::uint64_t syscalls = 0;
    const std::string output =
        run_counting_syscalls(wrk_command(o, connections, seconds, url, false), counted.proxy_pids(), syscalls);
    const auto requests = wrk_figures(output)["requests"].get<std::uint64_t>();
    return requests ? static_cast<double>(syscalls) / static_cast<double>(requests) : 0;
}

// --- memory -----------------------------------------------------------------------------------------------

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
         const std::string& nginx, const std::string& relay_ratio, const std::string& nginx_ratio) {
    std::printf("%-16s %-30s %12s %12s %12s %8s %8s\n", group.c_str(), what.c_str(), relay.c_str(), direct.c_str(),
                nginx.c_str(), relay_ratio.c_str(), nginx_ratio.c_str());
}

std::string ratio(double value, double direct) { return direct > 0 ? format("%.2f", value / direct) : "-"; }

// Each side of one comparison: the relay, the direct connection, nginx (absent where it has no part).
struct Sides {
    double relay = 0, direct = 0, nginx = -1;
};

struct Verdicts {
    bool all_met = true;
    void check(const std::string& what, double value, double target) {
        const bool met = value >= target;
        all_met = all_met && met;
        std::printf("  %-52s %6.2f  (target >= %.2f: %s)\n", what.c_str(), value, target, met ? "met" : "not met");
    }
    void check_at_most(const std::string& what, double value, double limit, const char* unit) {
        const bool met = value <= limit;
        all_met = all_met && met;
        std::printf("  %-52s %6.1f %s (target <= %.0f %s: %s)\n", what.c_str(), value, unit, limit, unit,
                    met ? "met" : "not met");
    }
};

double request_target(int connections) { return connections == 1 ? 0.9 : 0.95; }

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
        NginxProxy nginx(o.nginx, bastion_port, o.relay_threads);
        const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/";

        std::cerr << "vyr-bench: bastion " << bastion_url << " (pid " << bastion.pid() << "), relay " << relay_url
                  << " (pid " << relay.pid() << "), nginx " << nginx_url << " (pid " << nginx.pid() << ")\n";

        MemoryFigures memory;
        std::cerr << "vyr-bench: relay memory with " << o.idle << " idle connections\n";
        measure_connections(o, relay.pid(), relay_port, memory);

        // The three sides of every measure, in an order that turns from one round to the next.
        enum Side { kRelay, kDirect, kNginx };
        auto in_turn = [&](int round, const std::function<void(Side)>& measure) {
            for (int i = 0; i < 3; ++i) measure(static_cast<Side>((round + i) % 3));
        };

        const Counted counted[] = {
            {bastion.pid(), [&] { return cpu_seconds(relay.pid()); }, [&] { return std::vector{relay.pid()}; }},
            {bastion.pid(), {}, {}},
            {bastion.pid(), [&] { return nginx.cpu_seconds(); }, [&] { return nginx.pids(); }},
        };
        const std::string ping_url[] = {relay_url + "ping", bastion_url + "ping", nginx_url + "ping"};
        const int run_seconds = std::max(1, o.duration / o.rounds);
        struct Load {
            int connections;
            LoadRun sides[3];
        };
        std::vector<Load> loads;
        for (int c : o.connections) {
            std::cerr << "vyr-bench: wrk, " << c << " connection(s), " << o.rounds << " rounds of " << run_seconds
                      << " s per side\n";
            Load& load = loads.emplace_back(Load{c, {}});
            for (int round = 0; round < o.rounds; ++round)
                in_turn(round, [&](Side side) {
                    run_wrk(o, counted[side], c, run_seconds, ping_url[side], side == kDirect, load.sides[side]);
                });
        }

        if (can_count_syscalls()) {
            std::cerr << "vyr-bench: system calls of the relay and nginx, 2 s at each number of connections\n";
            for (auto& load : loads)
                for (Side side : {kRelay, kNginx})
                    load.sides[side].proxy_syscalls_per_request =
                        syscalls_per_request(o, counted[side], load.connections, 2, ping_url[side]);
        } else {
            std::cerr << "vyr-bench: perf cannot count system calls here; the table goes without them\n";
        }

        const std::uint64_t bulk = o.bulk_mib << 20;
        const std::string huge_url[] = {relay_url + "huge?mib=" + std::to_string(o.bulk_mib),
                                        bastion_url + "huge?mib=" + std::to_string(o.bulk_mib),
                                        nginx_url + "huge?mib=" + std::to_string(o.bulk_mib)};
        std::vector<double> download[3], upload[3];
        double download_cpu[3] = {}, upload_cpu[3] = {};  // the proxy's processor time over every round
        auto transfer = [&](Side side, std::vector<double>& rates, double& cpu, auto run) {
            const double before = counted[side].proxy_cpu ? counted[side].proxy_cpu() : 0;
            rates.push_back(run().rate());
            if (counted[side].proxy_cpu) cpu += counted[side].proxy_cpu() - before;
        };
        std::cerr << "vyr-bench: curl, " << o.bulk_mib << " MiB down and up, " << o.rounds << " rounds\n";
        for (int round = 0; round < o.rounds; ++round) {
            in_turn(round, [&](Side side) {
                transfer(side, download[side], download_cpu[side],
                         [&] { return curl_download(o.curl, huge_url[side], bulk); });
            });
            in_turn(round, [&](Side side) {
                transfer(side, upload[side], upload_cpu[side], [&] { return curl_upload(o.curl, ping_url[side], bulk); });
            });
        }
        const auto per_mib = [&](double cpu_seconds) {
            return millis(cpu_seconds / static_cast<double>(o.bulk_mib * static_cast<std::uint64_t>(o.rounds)) * 1e6);
        };

        const std::size_t message = o.ws_message_kib * 1024;
        const std::uint64_t total = o.ws_mib << 20;
        std::vector<double> ws_relay, ws_direct;
        std::cerr << "vyr-bench: WebSocket echo, " << o.ws_mib << " MiB, " << o.rounds << " rounds\n";
        for (int round = 0; round < o.rounds; ++round) {
            auto measure = [&](bool through_relay) {
                const EchoRun run = through_relay ? websocket_echo(relay_port, false, message, total)
                                                  : websocket_echo(bastion_port, true, message, total);
                (through_relay ? ws_relay : ws_direct).push_back(static_cast<double>(run.bytes) / run.seconds / 1e6);
            };
            measure(round % 2 == 0);
            measure(round % 2 != 0);
        }
        memory.after_load = resident_bytes(relay.pid());

        double load_average[3] = {0, 0, 0};
        getloadavg(load_average, 3);
        std::printf("\nVyr relay benchmark: %u cores, load average %.2f at the end; bastion %d threads, relay %d "
                    "threads, nginx %d workers, each in processes of their own\n",
                    std::thread::hardware_concurrency(), load_average[0], o.bastion_threads, o.relay_threads,
                    o.relay_threads);
        std::printf("Medians of %d rounds. HTTP: wrk, GET /ping (5-byte body), up to %d threads, %d s per side "
                    "and round\n\n",
                    o.rounds, o.wrk_threads, run_seconds);
        row("", "", "relay", "direct", "nginx", "rel/dir", "ngx/dir");
        row("HTTP GET", "", "keep-alive", "Conn: close", "keep-alive", "", "");
        bool errors = false;
        for (const auto& [c, sides] : loads) {
            const auto& [r, d, n] = sides;
            const std::string group = std::to_string(c) + (c == 1 ? " connection" : " connections");
            row(group, "requests/s", format("%.0f", r.rate()), format("%.0f", d.rate()), format("%.0f", n.rate()),
                ratio(r.rate(), d.rate()), ratio(n.rate(), d.rate()));
            row("", "mean time per request", millis(r.mean_us(c)), millis(d.mean_us(c)), millis(n.mean_us(c)),
                ratio(r.mean_us(c), d.mean_us(c)), ratio(n.mean_us(c), d.mean_us(c)));
            row("", "latency p50 (*)", millis(r.p50_us()), millis(d.p50_us()), millis(n.p50_us()),
                ratio(r.p50_us(), d.p50_us()), ratio(n.p50_us(), d.p50_us()));
            row("", "latency p99 (*)", millis(r.p99_us()), millis(d.p99_us()), millis(n.p99_us()),
                ratio(r.p99_us(), d.p99_us()), ratio(n.p99_us(), d.p99_us()));
            row("", "CPU per request, all (**)", millis(r.cpu_us_per_request()), millis(d.cpu_us_per_request()),
                millis(n.cpu_us_per_request()), ratio(r.cpu_us_per_request(), d.cpu_us_per_request()),
                ratio(n.cpu_us_per_request(), d.cpu_us_per_request()));
            row("", "  of which the proxy", millis(r.proxy_cpu_us_per_request()), "",
                millis(n.proxy_cpu_us_per_request()), "", "");
            if (r.proxy_syscalls_per_request >= 0)
                row("", "proxy system calls/request", format("%.1f", r.proxy_syscalls_per_request), "",
                    format("%.1f", n.proxy_syscalls_per_request), "", "");
            if (r.errors || d.errors || n.errors) {
                row("", "errors", std::to_string(r.errors), std::to_string(d.errors), std::to_string(n.errors), "", "");
                errors = true;
            }
        }
        const Sides down{median(download[kRelay]), median(download[kDirect]), median(download[kNginx])};
        const Sides up{median(upload[kRelay]), median(upload[kDirect]), median(upload[kNginx])};
        std::printf("\n");
        row("Bulk (curl)", format("%llu MiB, MB/s", static_cast<unsigned long long>(o.bulk_mib)), "relay http://",
            "direct https", "nginx http://", "rel/dir", "ngx/dir");
        for (const auto& [what, s] : {std::pair{"download", down}, std::pair{"upload", up}})
            row("", what, format("%.0f", s.relay / 1e6), format("%.0f", s.direct / 1e6), format("%.0f", s.nginx / 1e6),
                ratio(s.relay, s.direct), ratio(s.nginx, s.direct));
        row("", "proxy CPU per MiB, download", per_mib(download_cpu[kRelay]), "", per_mib(download_cpu[kNginx]), "",
            "");
        row("", "proxy CPU per MiB, upload", per_mib(upload_cpu[kRelay]), "", per_mib(upload_cpu[kNginx]), "", "");
        std::printf("\n");
        const double relay_mbps = median(ws_relay), direct_mbps = median(ws_direct);
        row("WebSocket echo", format("%llu MiB, %zu KiB messages", static_cast<unsigned long long>(o.ws_mib),
                                     o.ws_message_kib),
            "tunnel ws://", "direct wss://", "", "rel/dir", "");
        row("", "MB/s each way", format("%.0f", relay_mbps), format("%.0f", direct_mbps), "",
            ratio(relay_mbps, direct_mbps), "");
        std::printf("\n");
        row("Relay memory", "", "RSS", "", "", "vs idle", "");
        row("", "idle, at start", mib(memory.idle), "", "", "1.00", "");
        row("", format("%zu idle connections", o.idle), mib(memory.fresh), "", "",
            ratio(static_cast<double>(memory.fresh), static_cast<double>(memory.idle)), "");
        row("", "  after one request each", mib(memory.used), "", "",
            ratio(static_cast<double>(memory.used), static_cast<double>(memory.idle)), "");
        row("", "idle, after all the load", mib(memory.after_load), "", "",
            ratio(static_cast<double>(memory.after_load), static_cast<double>(memory.idle)), "");
        const double per_connection_kib =
            (static_cast<double>(memory.used) - static_cast<double>(memory.idle)) / static_cast<double>(o.idle) / 1024;
        row("", "per idle connection", format("%.1f KiB", per_connection_kib), "", "", "", "");

        std::printf("\n(*) wrk times a request from its first byte sent. For the direct runs that leaves out the TCP\n"
                    "    connect and TLS handshake made just before it; the proxies' figures include their own\n"
                    "    connection to the bastion. The mean time per request (connections / rate) includes both.\n"
                    "(**) processor time of wrk, the proxy and the bastion together, divided by the requests.\n"
                    "The proxy's processor time per request and per MiB (from /proc/<pid>/stat) and its system\n"
                    "calls per request (perf, every thread and worker, in a 2 s run of their own) are the figures\n"
                    "that a busy machine changes least.\n");
        if (errors) std::printf("Errors: socket errors, timeouts and answers other than 2xx/3xx, as wrk counts them.\n");
        if (!memory.settled)
            std::printf("Warning: the relay's sockets did not settle at the expected count within 30 s; the\n"
                        "memory figures may be taken mid-way.\n");

        std::printf("\nTargets\n");
        Verdicts verdicts;
        for (const auto& [c, sides] : loads) {
            const auto& [r, d, n] = sides;
            verdicts.check(format("requests/s at %d connection(s), relay / direct", c), r.rate() / d.rate(),
                           request_target(c));
            verdicts.check(format("requests/s at %d connection(s), relay / nginx", c), r.rate() / n.rate(), 1.0);
        }
        for (const auto& [what, s] : {std::pair{"download", down}, std::pair{"upload", up}}) {
            verdicts.check(format("%s, relay / direct", what), s.relay / s.direct, 0.9);
            verdicts.check(format("%s, relay / nginx", what), s.relay / s.nginx, 1.0);
        }
        verdicts.check("WebSocket tunnel, relay / direct", relay_mbps / direct_mbps, 0.9);
        for (const auto& [c, sides] : loads) {
            const auto& [r, d, n] = sides;
            verdicts.check(format("CPU per request at %d connection(s), nginx / relay", c),
                           n.proxy_cpu_us_per_request() / r.proxy_cpu_us_per_request(), 1.0);
        }
        verdicts.check_at_most("relay memory, idle", static_cast<double>(memory.idle) / (1 << 20), 8, "MiB");
        verdicts.check_at_most("relay memory per idle connection", per_connection_kib, 16, "KiB");
        std::printf("%s\n", verdicts.all_met ? "Every target met." : "Some targets not met.");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vyr-bench: " << error.what() << "\n";
        return 1;
    }
}
