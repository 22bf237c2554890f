// vyr-bench: the relay measured side by side with a direct connection to the same test bastion and with two
// nginx reverse proxies in front of it (nginx's own TLS 1.2 to the bastion, and TLS 1.3 like the relay), in
// one run. HTTP load with wrk, bulk transfers with curl, WebSocket throughput with a client of our own, and
// the relay's resident memory.

#include <sys/resource.h>
#include <cstdlib>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <array>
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

// The help text given to parse_command_line. Its stated defaults are separate from the Options
// initializers below, so a changed default has to be changed in both places.
constexpr std::string_view kHelp = R"help(Usage: vyr-bench [options]

Starts the test bastion (ECDSA P-256 certificate, no TLS session tickets), a Vyr relay in front of it and
two nginx reverse proxies in front of it (each in processes of their own): "nginx TLS 1.2" speaks nginx's
own default TLS versions to the bastion (TLS 1.2 in nginx 1.22, a cheaper handshake than the relay's);
"nginx TLS 1.3" is forced to TLS 1.3 (proxy_ssl_protocols TLSv1.3), like for like with the relay, and
has TCP_NODELAY set on its bastion connections by a preloaded library (without it, this nginx waits some
40 ms on Nagle's algorithm per request). Measures side by side in one run, in rounds whose order turns so
that a machine that gets busier or quieter weighs on every side alike:
  - HTTP GET /ping with wrk at each number of connections: through the relay and through each nginx,
    keep-alive from the client as a browser does (each opens a new TLS connection to the bastion per
    request); against wrk talking to the bastion directly over TLS with "Connection: close", a new
    connection and a full handshake per request. Nothing resumes a TLS session anywhere.
  - a bulk download and a bulk upload with curl: through the relay and each nginx, and directly over TLS.
  - WebSocket echo throughput through the relay's tunnel (ws://) against a direct TLS WebSocket (wss://).
  - the relay's resident memory: idle, with idle connections open, and idle again after the load.
  - the processor time of the relay and of each nginx per request and per MiB, and their system calls per
    request (perf stat, in a 2 s wrk run of their own at each number of connections, when perf can count).
Prints a table with each figure, its ratio to direct, the relay's ratio to nginx TLS 1.3, the medians of
the rounds, and whether each target is met.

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
  --relay-threads N         relay runtime threads, and each nginx's workers (default: the number of cores)
  --test-bastion PATH       the vyr-test-bastion program (default: the one built with this program)
  --wrk PATH                wrk (default: wrk on the PATH)
  --curl PATH               curl (default: curl on the PATH)
  --nginx PATH              nginx (default: /usr/sbin/nginx)
  --nginx-tls13 MODE        the TLS 1.3 nginx: "nodelay" (default; TCP_NODELAY set on its bastion
                            connections), "stock" (as nginx comes, Nagle's wait included) or "off" (left
                            out: about a quarter less time; targets then compare with nginx TLS 1.2)
  --wrk-script PATH         the wrk report script (default: bench/report.lua of the source tree)
  -h, --help                this text
)help";

// Every option's value, starting from the defaults that the help text lists and overwritten only
// by the options given on the command line.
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
    // std::thread::hardware_concurrency may return 0, so std::max keeps the default at one relay
    // thread or more.
    int relay_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // VYR_TEST_BASTION and VYR_WRK_SCRIPT are preprocessor macros, so these two defaults are fixed
    // when the program is compiled.
    std::string test_bastion = VYR_TEST_BASTION;
    std::string wrk = "wrk";
    std::string curl = "curl";
    std::string nginx = "/usr/sbin/nginx";
    std::string wrk_script = VYR_WRK_SCRIPT;
    // kOff drops the fourth side from every measure and from the table. kNoDelay is the only mode
    // that gives that nginx a preload library.
    enum class Tls13 { kNoDelay, kStock, kOff } nginx_tls13 = Tls13::kNoDelay;
};

// Each option is matched by its exact spelling. Its argument is fetched through value() and
// bounded by number() between the two limits shown. Anything not matched goes to usage_error with
// the option's name.
Options parse_options(int argc, char** argv) {
    Options o;
    parse_command_line(argc, argv, kHelp, [&](const std::string& arg, const auto& value) {
        if (arg == "--duration") {
            // Seconds of wrk per side and number of connections. main divides this over the rounds
            // rather than spending it on each round.
            o.duration = static_cast<int>(number(value(), arg, 1, 3600));
        } else if (arg == "--rounds") {
            o.rounds = static_cast<int>(number(value(), arg, 1, 100));
        } else if (arg == "--bulk-mib") {
            o.bulk_mib = static_cast<std::uint64_t>(number(value(), arg, 1, 1 << 20));
        } else if (arg == "--connections") {
            // A given list replaces the default 1,8,64 rather than adding to it.
            o.connections.clear();
            const std::string list = value();
            // The loop runs while at <= size so that the piece after the last comma is read. For
            // "1,8,64": at 0 gives "1", at 2 gives "8", then find returns npos, clamped to 6,
            // which gives "64", and at becomes 7 and ends the loop. An empty list or a doubled
            // comma still hands an empty piece to number.
            for (std::size_t at = 0; at <= list.size();) {
                // std::min turns npos, meaning no more commas, into the end of the list, so substr
                // takes the remaining text.
                const auto comma = std::min(list.find(',', at), list.size());
                // The string_view points into the local copy list, which lives for the whole loop.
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
        } else if (arg == "--nginx-tls13") {
            // Only the three spellings are accepted; anything else, including a different letter
            // case, goes to usage_error.
            const std::string mode = value();
            if (mode == "nodelay")
                o.nginx_tls13 = Options::Tls13::kNoDelay;
            else if (mode == "stock")
                o.nginx_tls13 = Options::Tls13::kStock;
            else if (mode == "off")
                o.nginx_tls13 = Options::Tls13::kOff;
            else
                usage_error(arg + " takes nodelay, stock or off");
        } else if (arg == "--wrk-script") {
            o.wrk_script = value();
        } else {
            usage_error("unknown option " + arg);
        }
    });
    // Options are applied in command-line order, so an option given twice keeps its last value.
    return o;
}

// Formats into a fixed 256-byte buffer; snprintf cuts longer text to 255 characters. The values
// pass through C varargs, so each must match its conversion, which is why the callers cast sizes
// to unsigned long long for %llu.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Divides by 2^20 and keeps one decimal: 3,145,728 bytes print as "3.0 MiB".
std::string mib(std::size_t bytes) { return format("%.1f MiB", static_cast<double>(bytes) / (1 << 20)); }

std::string millis(double microseconds) {
    return microseconds < 1000 ? format("%.0f us", microseconds) : format("%.2f ms", microseconds / 1000);
}

// --- wrk --------------------------------------------------------------------------------------------------

double median(std::vector<double> values) {
    // With no values the result is 0, so a side that never ran shows 0 rather than failing.
    if (values.empty()) return 0;
    // values is taken by copy, so sorting leaves the caller's per-round order alone.
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // An odd count takes the middle value. An even count averages the two middle values: {4, 1, 3,
    // 2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One side of a comparison at one number of connections, over its rounds.
struct LoadRun {
    // One entry per round, appended by run_wrk. The accessors below report the median over rounds.
    std::vector<double> rates, p50s_us, p99s_us;
    // Summed over all rounds; it is the divisor for both processor-time figures per request.
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;  // socket errors, timeouts and answers other than 2xx and 3xx
    double cpu_seconds = 0;    // wrk, the proxy (relay or nginx) and the bastion together
    double proxy_cpu_seconds = 0;
    // Stays at -1 unless main fills it, and -1 is what blanks the cell and its ratios in the
    // table.
    double proxy_syscalls_per_request = -1;  // from a run of its own; none for direct runs or without perf

    // The median of the per-round rates, not a rate pooled over all requests.
    double rate() const { return median(rates); }
    // connections / rate: the time one request took, connection set-up included
    double mean_us(int connections) const { return rate() > 0 ? connections / rate() * 1e6 : 0; }
    // The median of each round's own p50 and p99, so these are medians of percentiles rather than
    // percentiles of every request.
    double p50_us() const { return median(p50s_us); }
    double p99_us() const { return median(p99s_us); }
    // Processor time over every round divided by every request, in microseconds: 3 s over 300,000
    // requests gives 10 us.
    double cpu_us_per_request() const { return requests ? cpu_seconds / static_cast<double>(requests) * 1e6 : 0; }
    double proxy_cpu_us_per_request() const {
        return requests ? proxy_cpu_seconds / static_cast<double>(requests) * 1e6 : 0;
    }
};

// The processes whose processor time a run counts: the bastion, and the proxy in front of it if any.
struct Counted {
    // The bastion is counted on every side, including the direct one, so the "all" processor
    // figure always includes the server's share.
    pid_t bastion;
    std::function<double()> proxy_cpu;               // empty for direct runs
    std::function<std::vector<pid_t>()> proxy_pids;  // empty for direct runs
};

// Builds the wrk argument list. Threads are min(connections, wrk_threads), so one connection gets
// one wrk thread whatever --wrk-threads says.
std::vector<std::string> wrk_command(const Options& o, int connections, int seconds, const std::string& url,
                                     bool close_each) {
    std::vector<std::string> argv = {o.wrk,
                                     "--threads", std::to_string(std::min(connections, o.wrk_threads)),
                                     "--connections", std::to_string(connections),
                                     "--duration", std::to_string(seconds) + "s",
                                     "--latency",
                                     "--script", o.wrk_script};
    // Only the direct side sets this header, so each of its requests makes a new TCP connection
    // and a full TLS handshake.
    if (close_each) argv.insert(argv.end(), {"--header", "Connection: close"});
    // The URL goes last, after every option.
    argv.push_back(url);
    return argv;
}

// The line of figures that the report script adds to wrk's output.
nlohmann::json wrk_figures(const std::string& output) {
    // The report script marks its figures with this prefix. Only the first occurrence is used, and
    // the 10 below is the prefix's length.
    const auto at = output.find("vyr-bench ");
    if (at == std::string::npos) throw std::runtime_error("wrk printed no figures:\n" + output);
    // Takes the text from after the prefix to the end of that line. If no newline follows, find
    // gives npos and substr takes the rest of the output. nlohmann::json::parse throws on
    // malformed text, and main's catch reports the error.
    return nlohmann::json::parse(output.substr(at + 10, output.find('\n', at) - at - 10));
}

// Reads the bastion's and the proxy's processor time before and after one wrk run, so only that
// run is charged. It adds one round's figures to `into`.
void run_wrk(const Options& o, const Counted& counted, int connections, int seconds, const std::string& url,
             bool close_each, LoadRun& into) {
    const double bastion_before = cpu_seconds(counted.bastion);
    // The direct side has no proxy_cpu function, so it counts 0 here and after the run.
    const double proxy_before = counted.proxy_cpu ? counted.proxy_cpu() : 0;
    double wrk_cpu = 0;
    // run_to_end runs wrk to completion, returns its output and writes wrk's own processor time
    // into wrk_cpu.
    const std::string output = run_to_end(wrk_command(o, connections, seconds, url, close_each), &wrk_cpu);
    const double bastion_cpu = cpu_seconds(counted.bastion) - bastion_before;
    const double proxy_cpu = counted.proxy_cpu ? counted.proxy_cpu() - proxy_before : 0;
    const auto figures = wrk_figures(output);
    const auto requests = figures["requests"].get<std::uint64_t>();
    into.requests += requests;
    // The rate uses the duration the script measured, not the requested seconds: 90,000 requests
    // over 3,000,000 us give 30,000 requests/s.
    into.rates.push_back(static_cast<double>(requests) / (figures["duration_us"].get<double>() / 1e6));
    into.p50s_us.push_back(figures["p50_us"].get<double>());
    into.p99s_us.push_back(figures["p99_us"].get<double>());
    // Connect, read, write, timeout and status errors are all summed into one count per side.
    for (const char* kind : {"connect", "read", "write", "timeout", "status"})
        into.errors += figures[kind].get<std::uint64_t>();
    // The total charges wrk, the bastion and the proxy together, which is the "(**)" figure of the
    // table.
    into.cpu_seconds += wrk_cpu + bastion_cpu + proxy_cpu;
    into.proxy_cpu_seconds += proxy_cpu;
}

// The proxy's system calls per request, from a run of its own under perf (which slows what it counts a
// little, so the timed runs go without it).
double syscalls_per_request(const Options& o, const Counted& counted, int connections, int seconds,
                            const std::string& url) {
    // Calls counted.proxy_pids, so it is only meant for proxy sides; main skips the direct side,
    // whose Counted holds no functions. The wrk run here is keep-alive and is not timed.
    std::uint64_t syscalls = 0;
    const std::string output =
        run_counting_syscalls(wrk_command(o, connections, seconds, url, false), counted.proxy_pids(), syscalls);
    const auto requests = wrk_figures(output)["requests"].get<std::uint64_t>();
    // Zero requests give 0 instead of a division by zero.
    return requests ? static_cast<double>(syscalls) / static_cast<double>(requests) : 0;
}

// --- memory -----------------------------------------------------------------------------------------------

struct MemoryFigures {
    // Resident bytes of the relay before any test connection is opened.
    std::size_t idle = 0;
    std::size_t fresh = 0;      // with the idle connections open, nothing sent on them
    std::size_t used = 0;       // the same connections after one request each
    // Read at the end of main, after every measure, without waiting for the relay's sockets to
    // close.
    std::size_t after_load = 0;
    // Starts true and is AND-ed with each wait, so a single wait that times out leaves it false;
    // main then prints a warning under the table.
    bool settled = true;
};

// Takes the relay's memory at three points: alone, with o.idle connections just opened, and after
// one /ping on each. Every reading waits until the relay's socket count shows the connections.
void measure_connections(const Options& o, pid_t relay, std::uint16_t relay_port, MemoryFigures& memory) {
    // The sockets the relay already holds form the baseline, so only the test connections are
    // waited for.
    const std::size_t base = open_sockets(relay);
    memory.idle = resident_bytes(relay);
    {
        // The block ends the IdleConnections object's lifetime before the last wait, so that wait
        // sees the socket count drop back to base.
        IdleConnections connections(relay_port, o.idle);
        // Reading memory before the relay has accepted every connection would undercount, hence
        // the wait before each reading.
        memory.settled &= wait_for_sockets(relay, base + o.idle);
        memory.fresh = resident_bytes(relay);
        connections.one_request_each("/ping");
        memory.settled &= wait_for_sockets(relay, base + o.idle);
        memory.used = resident_bytes(relay);
    }
    memory.settled &= wait_for_sockets(relay, base);
}

// --- the table --------------------------------------------------------------------------------------------

// The sides of every comparison: the direct connection is what the ratios refer to, and nginx TLS 1.3 the
// proxy that is like for like with the relay (which offers TLS 1.3 first).
enum Side { kRelay, kDirect, kNginx12, kNginx13, kSides };
// An array with one slot per Side, indexed by the enumerators.
template <typename T>
using PerSide = std::array<T, kSides>;

// `value` over `reference`; blank when either side has no such figure (below zero).
std::string ratio(double value, double reference) {
    // A negative value means "no figure" and gives a blank cell. A zero reference gives "-"
    // instead of dividing: ratio(950, 1000) gives "0.95", ratio(5, 0) gives "-".
    if (value < 0 || reference < 0) return "";
    return reference > 0 ? format("%.2f", value / reference) : "-";
}

// A figure of each side, then four ratios: relay/direct, nginx TLS 1.2/direct, nginx TLS 1.3/direct and
// relay/nginx TLS 1.3. The TLS 1.3 nginx's columns are left out when it does not run.
struct Table {
    // When false, the fourth cell and the last two ratio columns are dropped from every row.
    bool tls13 = true;

    // Columns are 15 and 28 characters wide for the labels, 12 for each cell and 8 for each ratio.
    // Ratios default to blanks, which suits header and error rows.
    void row(const std::string& group, const std::string& what, const PerSide<std::string>& cells,
             const std::array<std::string, 4>& ratios = {}) const {
        std::string line = format("%-15s %-28s %12s %12s %12s", group.c_str(), what.c_str(), cells[kRelay].c_str(),
                                  cells[kDirect].c_str(), cells[kNginx12].c_str());
        if (tls13) line += format(" %12s", cells[kNginx13].c_str());
        line += format(" %8s %8s", ratios[0].c_str(), ratios[1].c_str());
        if (tls13) line += format(" %8s %8s", ratios[2].c_str(), ratios[3].c_str());
        // Trims trailing spaces, so rows with blank trailing columns end at their last text.
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }

    // One figure per side (below zero where a side has none), written by `text`, with its ratios.
    void figures(const std::string& group, const std::string& what, const PerSide<double>& values,
                 const std::function<std::string(double)>& text) const {
        PerSide<std::string> cells;
        // A side without a figure gets an empty cell, and text is not called for it.
        for (int side = 0; side < kSides; ++side) cells[side] = values[side] < 0 ? "" : text(values[side]);
        // The four ratios follow the header order: rel/dir, n12/dir, n13/dir and rel/n13.
        row(group, what, cells,
            {ratio(values[kRelay], values[kDirect]), ratio(values[kNginx12], values[kDirect]),
             ratio(values[kNginx13], values[kDirect]), ratio(values[kRelay], values[kNginx13])});
    }
};

// Prints one line per target and keeps all_met false once any target fails. A ratio of 0/0 is NaN,
// and every comparison with NaN is false, so such a figure counts as not met.
struct Verdicts {
    bool all_met = true;
    // A ratio that must reach the target, such as throughput relative to direct.
    void check(const std::string& what, double value, double target) {
        report(what, value, value >= target, format(">= %.2f", target));
    }
    // A ratio that must stay at or below the limit, such as processor time relative to nginx.
    void check_below(const std::string& what, double value, double limit) {
        report(what, value, value <= limit, format("<= %.2f", limit));
    }
    // An absolute figure with its unit, printed with one decimal rather than the two of the
    // ratios.
    void check_at_most(const std::string& what, double value, double limit, const char* unit) {
        const bool met = value <= limit;
        all_met = all_met && met;
        std::printf("  %-64s %6.1f %s (target <= %.0f %s: %s)\n", what.c_str(), value, unit, limit, unit,
                    met ? "met" : "not met");
    }

private:
    // The shared printer of check and check_below; it also updates all_met.
    void report(const std::string& what, double value, bool met, const std::string& target) {
        all_met = all_met && met;
        std::printf("  %-64s %6.2f  (target %s: %s)\n", what.c_str(), value, target.c_str(), met ? "met" : "not met");
    }
};

// One connection gets a lower requests/s target relative to direct (0.92) than any larger count
// (0.95).
double request_target(int connections) { return connections == 1 ? 0.92 : 0.95; }

}  // namespace

// The order matters: processes start, the relay's memory is measured untouched, then come wrk,
// perf, curl and WebSocket runs, the memory after load and finally the table and targets. Any
// exception ends the run with status 1.
int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        // Leaves 256 descriptors beyond the idle connections: --idle 1000 asks for 1256.
        raise_descriptor_limit(o.idle + 256);
        const bool tls13 = o.nginx_tls13 != Options::Tls13::kOff;

        // Session tickets are turned off so that no side can resume a TLS session.
        Child bastion({o.test_bastion, "--no-session-tickets", "--threads", std::to_string(o.bastion_threads)});
        // The bastion's first output line is JSON carrying its port and certificate fingerprint.
        const auto bastion_ready = nlohmann::json::parse(bastion.read_line());
        const std::uint16_t bastion_port = bastion_ready["bastion_port"];
        // The relay is the same test-bastion program run with --relay-to, pinned to the
        // fingerprint the bastion just reported.
        Child relay({o.test_bastion, "--relay-to", "127.0.0.1:" + std::to_string(bastion_port), "--pin",
                     bastion_ready["fingerprint"].get<std::string>(), "--relay-threads",
                     std::to_string(o.relay_threads)});
        const auto relay_ready = nlohmann::json::parse(relay.read_line());
        const std::string relay_url = relay_ready["relay_url"];
        // The port is the text after the last colon of relay_url: a URL ending in ":40123" gives
        // 40123. std::stoi throws on text that is not a number, and the catch below reports it.
        const auto relay_port =
            static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
        // The trailing slash lets "ping" and "huge?mib=" be appended directly to every side's URL.
        const std::string bastion_url = "https://127.0.0.1:" + std::to_string(bastion_port) + "/";
        // Each nginx gets as many workers as the relay has threads, so every proxy has the same
        // parallelism.
        NginxProxy nginx12(o.nginx, bastion_port, o.relay_threads);
        std::optional<NginxProxy> nginx13;
        // The TLS 1.3 nginx exists only when not turned off. Only the nodelay mode passes a
        // preload library; stock passes an empty string.
        if (tls13)
            nginx13.emplace(o.nginx, bastion_port, o.relay_threads,
                            NginxUpstream{.tls13_only = true,
                                          .preload = o.nginx_tls13 == Options::Tls13::kNoDelay
                                                         ? VYR_NODELAY_PRELOAD
                                                         : ""});
        auto nginx_url = [](const NginxProxy& nginx) {
            return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/";
        };
        // URLs are indexed by Side. The TLS 1.3 nginx's URL stays empty when it is off, and it is
        // never used then because that side is not in `sides`.
        const PerSide<std::string> url = {relay_url, bastion_url, nginx_url(nginx12),
                                          nginx13 ? nginx_url(*nginx13) : ""};

        std::cerr << "vyr-bench: bastion " << bastion_url << " (pid " << bastion.pid() << "), relay " << relay_url
                  << " (pid " << relay.pid() << "), nginx TLS 1.2 " << url[kNginx12] << " (pid " << nginx12.pid()
                  << ")";
        if (nginx13) std::cerr << ", nginx TLS 1.3 " << url[kNginx13] << " (pid " << nginx13->pid() << ")";
        std::cerr << "\n";

        MemoryFigures memory;
        std::cerr << "vyr-bench: relay memory with " << o.idle << " idle connections\n";
        // Runs before any load, so the idle figure is the relay as it started.
        measure_connections(o, relay.pid(), relay_port, memory);

        // The sides of every measure, in an order that turns from one round to the next.
        std::vector<Side> sides = {kRelay, kDirect, kNginx12};
        if (tls13) sides.push_back(kNginx13);
        // Starts each round one side further on: with four sides, round 0 runs relay, direct, 1.2,
        // 1.3; round 1 runs direct, 1.2, 1.3, relay; round 2 runs 1.2, 1.3, relay, direct.
        auto in_turn = [&](int round, const std::function<void(Side)>& measure) {
            for (std::size_t i = 0; i < sides.size(); ++i)
                measure(sides[(static_cast<std::size_t>(round) + i) % sides.size()]);
        };

        // The relay runs alone in its process: /proc/<pid>/stat counts every thread of it, its runtime's
        // workers and the thread that prepares its TLS configurations alike.
        const PerSide<Counted> counted = {
            Counted{bastion.pid(), [&] { return cpu_seconds(relay.pid()); }, [&] { return std::vector{relay.pid()}; }},
            Counted{bastion.pid(), {}, {}},
            Counted{bastion.pid(), [&] { return nginx12.cpu_seconds(); }, [&] { return nginx12.pids(); }},
            Counted{bastion.pid(), [&] { return nginx13->cpu_seconds(); }, [&] { return nginx13->pids(); }},
        };
        // Filled only for sides in use. The fourth Counted entry dereferences nginx13 only when
        // its functions run, which happens only while kNginx13 is in `sides`.
        PerSide<std::string> ping_url;
        for (Side side : sides) ping_url[side] = url[side] + "ping";
        // Integer division drops the remainder, with at least one second: 9 s over 3 rounds gives
        // 3 s, 10 s also gives 3 s, and 2 s gives 1 s.
        const int run_seconds = std::max(1, o.duration / o.rounds);
        // Pairs a number of connections with its per-side runs, for the table and the targets.
        struct Load {
            int connections;
            PerSide<LoadRun> sides;
        };
        std::vector<Load> loads;
        for (int c : o.connections) {
            std::cerr << "vyr-bench: wrk, " << c << " connection(s), " << o.rounds << " rounds of " << run_seconds
                      << " s per side\n";
            // The lambda below uses this reference only within the current iteration, before the
            // next emplace_back can move the vector's elements.
            Load& load = loads.emplace_back(Load{c, {}});
            for (int round = 0; round < o.rounds; ++round)
                in_turn(round, [&](Side side) {
                    // Only the direct side closes each connection, matching the "Conn: close"
                    // header of the table.
                    run_wrk(o, counted[side], c, run_seconds, ping_url[side], side == kDirect, load.sides[side]);
                });
        }

        // Runs after all timed runs, because counting under perf slows the counted process. Direct
        // is skipped because it has no proxy to count.
        if (can_count_syscalls()) {
            std::cerr << "vyr-bench: system calls of the relay and nginx, 2 s at each number of connections\n";
            for (auto& load : loads)
                for (Side side : sides)
                    if (side != kDirect)
                        load.sides[side].proxy_syscalls_per_request =
                            syscalls_per_request(o, counted[side], load.connections, 2, ping_url[side]);
        } else {
            std::cerr << "vyr-bench: perf cannot count system calls here; the table goes without them\n";
        }

        // MiB to bytes: 512 gives 536,870,912.
        const std::uint64_t bulk = o.bulk_mib << 20;
        PerSide<std::vector<double>> download, upload;
        // Zero-initialized and accumulated over every round, then divided by the total MiB moved.
        PerSide<double> download_cpu{}, upload_cpu{};  // the proxy's processor time over every round
        // Samples the proxy's processor time around one curl run and keeps its rate. The direct
        // side only records the rate.
        auto transfer = [&](Side side, std::vector<double>& rates, double& cpu, auto run) {
            const double before = counted[side].proxy_cpu ? counted[side].proxy_cpu() : 0;
            rates.push_back(run().rate());
            if (counted[side].proxy_cpu) cpu += counted[side].proxy_cpu() - before;
        };
        std::cerr << "vyr-bench: curl, " << o.bulk_mib << " MiB down and up, " << o.rounds << " rounds\n";
        // In each round every side downloads, in that round's order, before any side uploads.
        for (int round = 0; round < o.rounds; ++round) {
            in_turn(round, [&](Side side) {
                transfer(side, download[side], download_cpu[side], [&] {
                    // The bastion serves a body of the requested MiB; bulk gives curl_download the
                    // expected size in bytes.
                    return curl_download(o.curl, url[side] + "huge?mib=" + std::to_string(o.bulk_mib), bulk);
                });
            });
            in_turn(round, [&](Side side) {
                transfer(side, upload[side], upload_cpu[side],
                         [&] { return curl_upload(o.curl, ping_url[side], bulk); });
            });
        }

        // 1024 KiB gives 1,048,576-byte messages, and 256 MiB gives 268,435,456 bytes in all.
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
            // Even rounds measure the relay first, odd rounds direct first.
            measure(round % 2 == 0);
            measure(round % 2 != 0);
        }
        memory.after_load = resident_bytes(relay.pid());

        // Each side's figure, or -1 where it has none: a side left out, or the direct side of a proxy's figure.
        auto of_sides = [&](auto figure, bool proxies_only = false) {
            // Sides left out, and the direct side of proxy-only figures, stay at -1, which makes
            // their cells and ratios blank.
            PerSide<double> values;
            values.fill(-1);
            for (Side side : sides)
                if (!proxies_only || side != kDirect) values[side] = figure(side);
            return values;
        };
        // Prints a whole number, for rates.
        const auto count = [](double value) { return format("%.0f", value); };

        double load_average[3] = {0, 0, 0};
        // The first element is the one-minute load average, printed in the heading.
        getloadavg(load_average, 3);
        std::printf("\nVyr relay benchmark: %u cores, load average %.2f at the end; bastion %d threads, relay %d "
                    "threads, each nginx %d workers, each in processes of their own\n",
                    std::thread::hardware_concurrency(), load_average[0], o.bastion_threads, o.relay_threads,
                    o.relay_threads);
        std::printf("Medians of %d rounds. HTTP: wrk, GET /ping (5-byte body), up to %d threads, %d s per side "
                    "and round\n",
                    o.rounds, o.wrk_threads, run_seconds);
        std::printf("nginx TLS1.2: nginx's default TLS versions to the bastion (TLS 1.2 here, a cheaper handshake)\n");
        if (o.nginx_tls13 == Options::Tls13::kNoDelay)
            std::printf("nginx TLS1.3: forced to TLS 1.3 to the bastion, like the relay; TCP_NODELAY set on its "
                        "bastion connections\n");
        else if (o.nginx_tls13 == Options::Tls13::kStock)
            std::printf("nginx TLS1.3: forced to TLS 1.3 to the bastion, like the relay; as nginx comes, it waits "
                        "some 40 ms\n              on Nagle's algorithm per request (--nginx-tls13 nodelay lifts "
                        "that wait)\n");
        std::printf("\n");
        const Table table{tls13};
        // The header row uses the same columns as the figures, so the labels line up with their
        // values.
        table.row("", "", {"relay", "direct", "nginx TLS1.2", "nginx TLS1.3"},
                  {"rel/dir", "n12/dir", "n13/dir", "rel/n13"});
        table.row("HTTP GET", "", {"keep-alive", "Conn: close", "keep-alive", "keep-alive"});
        bool errors = false;
        for (const auto& [c, runs] : loads) {
            const std::string group = std::to_string(c) + (c == 1 ? " connection" : " connections");
            // Turns an accessor of LoadRun into a function of Side for of_sides. It holds runs by
            // reference, which only works because of_sides calls it at once.
            const auto figure = [&runs](auto of_run) {
                return [&runs, of_run](Side side) { return of_run(runs[side]); };
            };
            table.figures(group, "requests/s", of_sides(figure([](const LoadRun& r) { return r.rate(); })), count);
            table.figures("", "mean time per request", of_sides(figure([c](const LoadRun& r) { return r.mean_us(c); })),
                          millis);
            table.figures("", "latency p50 (*)", of_sides(figure([](const LoadRun& r) { return r.p50_us(); })), millis);
            table.figures("", "latency p99 (*)", of_sides(figure([](const LoadRun& r) { return r.p99_us(); })), millis);
            table.figures("", "CPU per request, all (**)",
                          of_sides(figure([](const LoadRun& r) { return r.cpu_us_per_request(); })), millis);
            // Proxy-only: direct has no proxy time, so its cell and the ratios against direct are
            // blank.
            table.figures("", "  of which the proxy",
                          of_sides(figure([](const LoadRun& r) { return r.proxy_cpu_us_per_request(); }), true),
                          millis);
            // Shown only when perf counted, since otherwise the relay's figure stays at -1.
            if (runs[kRelay].proxy_syscalls_per_request >= 0)
                table.figures("", "proxy system calls/request",
                              of_sides(figure([](const LoadRun& r) { return r.proxy_syscalls_per_request; }), true),
                              [](double value) { return format("%.1f", value); });
            // The errors row appears only when some side had errors. Its ratios stay blank.
            if (std::ranges::any_of(sides, [&runs](Side side) { return runs[side].errors > 0; })) {
                PerSide<std::string> counts;
                for (Side side : sides) counts[side] = std::to_string(runs[side].errors);
                table.row("", "errors", counts);
                errors = true;
            }
        }
        const auto medians = [&](const PerSide<std::vector<double>>& rates) {
            return of_sides([&rates](Side side) { return median(rates[side]); });
        };
        // Medians over rounds of the bytes per second that curl reported, per side.
        const PerSide<double> down = medians(download), up = medians(upload);
        const auto mb_per_s = [](double bytes_per_s) { return format("%.0f", bytes_per_s / 1e6); };
        // Proxy processor time over every MiB moved in every round, in microseconds: 1.536 s over
        // 512 × 3 = 1536 MiB gives 1000 us, shown as "1.00 ms".
        const auto per_mib = [&](const PerSide<double>& cpu) {
            return of_sides(
                [&](Side side) {
                    return cpu[side] / static_cast<double>(o.bulk_mib * static_cast<std::uint64_t>(o.rounds)) * 1e6;
                },
                true);
        };
        std::printf("\n");
        // This header row shows each side's scheme in place of numbers.
        table.row("Bulk (curl)", format("%llu MiB, MB/s", static_cast<unsigned long long>(o.bulk_mib)),
                  {"http://", "https://", "http://", "http://"});
        table.figures("", "download", down, mb_per_s);
        table.figures("", "upload", up, mb_per_s);
        table.figures("", "proxy CPU per MiB, download", per_mib(download_cpu), millis);
        table.figures("", "proxy CPU per MiB, upload", per_mib(upload_cpu), millis);
        std::printf("\n");
        // Medians over the rounds of the echo rates.
        const double relay_mbps = median(ws_relay), direct_mbps = median(ws_direct);
        table.row("WebSocket echo",
                  format("%llu MiB, %zu KiB messages", static_cast<unsigned long long>(o.ws_mib), o.ws_message_kib),
                  {"tunnel ws://", "wss://", "", ""});
        // Only relay over direct; nginx takes no part in the WebSocket measure.
        table.row("", "MB/s each way", {format("%.0f", relay_mbps), format("%.0f", direct_mbps), "", ""},
                  {ratio(relay_mbps, direct_mbps), "", "", ""});
        std::printf("\n");
        // Each memory row shows resident size and its ratio to the relay's idle size at start.
        const auto resident = [&](const std::string& what, std::size_t bytes) {
            table.row("", what, {mib(bytes), "", "", ""},
                      {ratio(static_cast<double>(bytes), static_cast<double>(memory.idle)), "", "", ""});
        };
        table.row("Relay memory", "", {"RSS", "", "", ""}, {"vs idle", "", "", ""});
        resident("idle, at start", memory.idle);
        resident(format("%zu idle connections", o.idle), memory.fresh);
        resident("  after one request each", memory.used);
        resident("idle, after all the load", memory.after_load);
        // Uses the readings after one request, not the fresh ones. It works in doubles, so a
        // smaller reading gives a negative figure rather than wrapping: 24 MiB after against 8 MiB
        // idle over 1000 connections gives 16,777,216 / 1000 / 1024 ≈ 16.4 KiB.
        const double per_connection_kib =
            (static_cast<double>(memory.used) - static_cast<double>(memory.idle)) / static_cast<double>(o.idle) / 1024;
        table.row("", "per idle connection", {format("%.1f KiB", per_connection_kib), "", "", ""});

        std::printf("\nRatios are the first side's figure over the second's: rel/n13 below 1.00 means that the\n"
                    "relay takes less time or processor than nginx TLS 1.3, above 1.00 that it moves more.\n"
                    "(*) wrk times a request from its first byte sent. For the direct runs that leaves out the TCP\n"
                    "    connect and TLS handshake made just before it; the proxies' figures include their own\n"
                    "    connection to the bastion. The mean time per request (connections / rate) includes both.\n"
                    "(**) processor time of wrk, the proxy and the bastion together, divided by the requests.\n"
                    "The proxy's processor time per request and per MiB (from /proc/<pid>/stat: every thread of the\n"
                    "relay's process, nginx's master and workers) and its system calls per request (perf, every\n"
                    "thread and worker, in a 2 s run of their own) are the figures that a busy machine changes\n"
                    "least.\n");
        // The explanation is printed only when the table showed an errors row.
        if (errors)
            std::printf("Errors: socket errors, timeouts and answers other than 2xx/3xx, as wrk counts them.\n");
        // False when any wait in measure_connections ran out before the socket count matched.
        if (!memory.settled)
            std::printf("Warning: the relay's sockets did not settle at the expected count within 30 s; the\n"
                        "memory figures may be taken mid-way.\n");

        // The targets compare the relay with the nginx that is like for like, TLS 1.3 to the bastion, unless
        // that one was left out.
        const Side anchor = tls13 ? kNginx13 : kNginx12;
        // Without the TLS 1.3 nginx, the targets compare with nginx TLS 1.2 instead.
        const std::string anchor_name = tls13 ? "nginx TLS 1.3" : "nginx TLS 1.2";
        std::printf("\nTargets\n");
        Verdicts verdicts;
        for (const auto& [c, runs] : loads) {
            // A zero direct rate gives an infinite or NaN ratio; an infinite ratio counts as met
            // and NaN as not met.
            verdicts.check(format("requests/s at %d connection(s), relay / direct", c),
                           runs[kRelay].rate() / runs[kDirect].rate(), request_target(c));
            verdicts.check(format("requests/s at %d connection(s), relay / %s", c, anchor_name.c_str()),
                           runs[kRelay].rate() / runs[anchor].rate(), 1.0);
        }
        // Uses the same medians as the table, against 0.9 of direct and parity with the anchor
        // nginx.
        for (const auto& [what, rates] : {std::pair{"download", down}, std::pair{"upload", up}}) {
            verdicts.check(format("%s, relay / direct", what), rates[kRelay] / rates[kDirect], 0.9);
            verdicts.check(format("%s, relay / %s", what, anchor_name.c_str()), rates[kRelay] / rates[anchor], 1.0);
        }
        verdicts.check("WebSocket tunnel, relay / direct", relay_mbps / direct_mbps, 0.9);
        // Here the relay must use no more proxy processor time per request than the anchor, a
        // ratio at or below 1.0.
        for (const auto& [c, runs] : loads)
            verdicts.check_below(
                format("proxy CPU per request at %d connection(s), relay / %s", c, anchor_name.c_str()),
                runs[kRelay].proxy_cpu_us_per_request() / runs[anchor].proxy_cpu_us_per_request(), 1.0);
        // Idle resident size in MiB, at most 8.
        verdicts.check_at_most("relay memory, idle", static_cast<double>(memory.idle) / (1 << 20), 8, "MiB");
        // At most 16 KiB per idle connection, from the figure computed for the table.
        verdicts.check_at_most("relay memory per idle connection", per_connection_kib, 16, "KiB");
        std::printf("%s\n", verdicts.all_met ? "Every target met." : "Some targets not met.");
        // When the TLS 1.3 nginx runs, the TLS 1.2 comparisons are printed without verdicts and do
        // not touch all_met. Otherwise the TLS 1.2 nginx is already the anchor.
        if (tls13) {
            std::printf("\nBeside nginx TLS 1.2 (its default, a cheaper handshake than the relay's; not a target)\n");
            const auto beside = [](const std::string& what, double value) {
                std::printf("  %-64s %6.2f\n", what.c_str(), value);
            };
            for (const auto& [c, runs] : loads) {
                beside(format("requests/s at %d connection(s), relay / nginx TLS 1.2", c),
                       runs[kRelay].rate() / runs[kNginx12].rate());
                beside(format("proxy CPU per request at %d connection(s), relay / nginx TLS 1.2", c),
                       runs[kRelay].proxy_cpu_us_per_request() / runs[kNginx12].proxy_cpu_us_per_request());
            }
        }
        // The exit status is 0 whether or not every target was met; only an exception gives 1.
        return 0;
    } catch (const std::exception& error) {
        // Reports any exception thrown before the table was finished, including parse and
        // child-process errors, with the program's prefix.
        std::cerr << "vyr-bench: " << error.what() << "\n";
        return 1;
    }
}
