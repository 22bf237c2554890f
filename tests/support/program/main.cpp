// vyr-test-bastion: the test bastion as a program, optionally with a relay in front of it, for the browser
// test, the benchmark and trying Vyr by hand.

#include <openssl/conf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <fstream>
#include <functional>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "site.hpp"
#include "vyr/relay/relay.hpp"
#include "vyr/runtime/pool.hpp"
#include "vyr/test/http_bastion.hpp"

namespace {

namespace asio = boost::asio;
namespace relay = vyr::relay;

// Printed as is by --help; the options and paths it lists are those parse_options and
// site::respond handle, so a change to either should show here too.
constexpr std::string_view kHelp = R"help(Usage: vyr-test-bastion [options]

Starts the test bastion: HTTPS and WebSocket on 127.0.0.1, on a port the system picks, with a certificate
made at start (ECDSA P-256, self-signed). With --relay, also starts a Vyr relay in front of it, pinned to
that certificate, as Vyr does once a user has accepted the fingerprint.

Prints one JSON line on stdout once everything listens, then runs until stdin closes (Ctrl-D), or until
SIGTERM or SIGINT (Ctrl-C):
  {"pid":…, "bastion_port":…, "bastion_url":"https://127.0.0.1:…/", "fingerprint":"AB:CD:…",
   "relay_url":"http://127.0.0.1:…/"}
("relay_url" only with a relay; "bastion_port", "bastion_url" and "fingerprint" only with a bastion.)

What the bastion serves:
  /            a page that shows the session the bastion saw on the page's next request and a WebSocket
               echo; sets the session cookie __Host-vyr_session when the request carried none; sends
               Content-Security-Policy "default-src 'self'; connect-src 'self'" and Strict-Transport-Security
  /app.js      the page's script
  /whoami      JSON {"session": the __Host-vyr_session value received, "cookie": the first Cookie header}
  /login       a new session cookie, then back to /        /logout   clears the session cookie
  /ws          WebSocket echo (every message comes back as it was sent)
  /ping        "pong", for load tests                      /download a small file sent as an attachment
  /huge?mib=N  N MiB (default 100) with Content-Length     anything else: 404

Options:
  --relay                start a relay in front of the bastion, pinned to its certificate
  --relay-to ADDRESS     start only a relay, to a bastion already running at ADDRESS (as typed in Vyr,
                         e.g. 127.0.0.1:8443); needs --pin; no bastion is started
  --pin FINGERPRINT      the certificate fingerprint the relay accepts (with --relay-to)
  --relay-port PORT      the relay's preferred port (default 0: the system picks one; a port in use falls
                         back to one the system picks, as in Vyr)
  --threads N            bastion threads (default 2)
  --relay-threads N      relay runtime threads (default: the number of cores)
  --no-session-tickets   the bastion issues no TLS session tickets, so no client can resume a session and
                         every connection costs a full handshake, as every relay connection does
  --ignore-stdin         keep running when stdin closes (for a start in the background); stop with a signal
  --log FILE             append every request head the bastion receives to FILE, one JSON line each:
                         {"method":…, "target":…, "headers":[[name, value], …]}
  -h, --help             this text

Signals:
  SIGUSR1                the bastion presents a new certificate from its next handshake on, and prints
                         {"fingerprint":"…"} on stdout

Examples:
  vyr-test-bastion --relay                 then open the printed relay_url in a browser
  vyr-test-bastion                         then enter 127.0.0.1:<bastion_port> in Vyr and compare
                                           the fingerprint it shows with the printed one
)help";

// Settings from the command line, with the defaults the help text gives; parse_options turns
// bastion off and relay on when --relay-to is given.
struct Options {
    bool bastion = true;
    bool relay = false;
    std::optional<std::string> relay_to;
    std::optional<std::string> pin;
    std::uint16_t relay_port = 0;
    int threads = 2;
    // hardware_concurrency returns 0 when the core count is unknown, so at least one relay thread
    // is kept.
    int relay_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // False after --ignore-stdin: wait_for_the_end then polls only the signal descriptor.
    bool watch_stdin = true;
    bool session_tickets = true;
    std::optional<std::string> log;
};

// Leaves with status 2, distinct from the 1 main returns when the relay fails to start; being
// noreturn, it can end parse_number and the value lambda without a return after it.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "vyr-test-bastion: " << message << "\n(vyr-test-bastion --help lists the options)\n";
    std::exit(2);
}

template <class Int>
Int parse_number(std::string_view text, const char* option, Int low, Int high) {
    Int value{};
    // from_chars takes plain decimal digits: a leading '+', a sign on an unsigned type or a value
    // that overflows Int sets ec. A trailing character stops it early, so "8x" ends at 'x' and
    // fails the end check.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With "--threads 300" the parse succeeds but 300 is above 256, so the program exits with
    // "--threads takes a number from 1 to 256".
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        usage_error(std::string(option) + " takes a number from " + std::to_string(low) + " to " +
                    std::to_string(high));
    return value;
}

// Options may come in any order and a repeated one keeps its last value; all cross-option checks
// wait until every argument has been read.
Options parse_options(int argc, char** argv) {
    Options options;
    // argv[0] is the program name and is skipped.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        // Takes the next argument as this option's value by advancing i, so the loop's own ++i
        // then steps past it; an option at the very end with no value exits instead.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= args.size()) usage_error(std::string(arg) + " needs a value");
            return args[++i];
        };
        // Exits at once with status 0, so any options after it are never checked.
        if (arg == "-h" || arg == "--help") {
            std::cout << kHelp;
            std::exit(0);
        } else if (arg == "--relay") {
            options.relay = true;
        } else if (arg == "--relay-to") {
            options.relay_to = value();
        } else if (arg == "--pin") {
            options.pin = value();
        } else if (arg == "--relay-port") {
            options.relay_port = parse_number<std::uint16_t>(value(), "--relay-port", 0, 65535);
        } else if (arg == "--threads") {
            options.threads = parse_number(value(), "--threads", 1, 256);
        } else if (arg == "--relay-threads") {
            options.relay_threads = parse_number(value(), "--relay-threads", 1, 256);
        } else if (arg == "--no-session-tickets") {
            options.session_tickets = false;
        } else if (arg == "--log") {
            options.log = value();
        } else if (arg == "--ignore-stdin") {
            options.watch_stdin = false;
        } else {
            usage_error("unknown option " + std::string(arg));
        }
    }
    // --relay-to implies a relay and means no bastion, so there is no certificate to pin, which is
    // why --pin is then required and why it is refused without --relay-to.
    if (options.relay_to) {
        if (options.relay) usage_error("--relay and --relay-to exclude each other");
        if (!options.pin) usage_error("--relay-to needs --pin");
        options.bastion = false;
        options.relay = true;
    } else if (options.pin) {
        usage_error("--pin goes with --relay-to");
    }
    return options;
}

// Many idle connections are what the benchmark and hand tests open: take every descriptor the system allows.
void raise_descriptor_limit() {
    // Only the soft limit moves, up to the hard one; when getrlimit or setrlimit fails the current
    // limit simply stays.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// OpenSSL's process-wide defaults for every TLS context made from here on: TLS 1.3 servers send no session
// tickets (the relay's client ignores them anyway; direct clients then cannot resume either).
void issue_no_session_tickets() {
    static constexpr char kSettings[] =
        "vyr = vyr_init\n"
        "[vyr_init]\nssl_conf = vyr_ssl\n"
        "[vyr_ssl]\nsystem_default = vyr_defaults\n"
        "[vyr_defaults]\nNumTickets = 0\n";
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);  // the system's configuration first, as usual
    // A length of -1 makes the memory BIO take its size from the terminating NUL; the unique_ptrs
    // free both objects on every path, the throw included.
    std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new_mem_buf(kSettings, -1), &BIO_free);
    std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), &NCONF_free);
    long bad_line = 0;
    // CONF_modules_load looks up the "vyr" entry of the default section to find which module
    // section to apply. A failure to allocate, to parse (bad_line) or to apply throws, and since
    // main does not catch it, the program ends before anything listens.
    if (!text || !conf || NCONF_load_bio(conf.get(), text.get(), &bad_line) <= 0 ||
        CONF_modules_load(conf.get(), "vyr", 0) <= 0)
        throw std::runtime_error("cannot turn TLS session tickets off");
}

// Blocks until stdin reaches its end (when watched) or one of the blocked signals other than SIGUSR1
// arrives; SIGUSR1 runs `on_renew` and waiting goes on.
void wait_for_the_end(const sigset_t& signals, bool watch_stdin, const std::function<void()>& on_renew) {
    // This works only because main blocked these signals first; otherwise they would still be
    // delivered the usual way and never reach this descriptor.
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) throw std::runtime_error("signalfd failed");
    // stdin is the second entry so that a count of 1 in poll leaves it out.
    pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN}, {.fd = STDIN_FILENO, .events = POLLIN}};
    for (;;) {
        // The wait has no timeout; an interrupted poll is retried, and any other poll failure ends
        // the wait as a stop would.
        if (::poll(fds, watch_stdin ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Signals are checked before stdin. A short read or any signal other than SIGUSR1
        // (SIGTERM, SIGINT or SIGHUP) ends the wait.
        if (fds[0].revents) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGUSR1) {
                on_renew();
                continue;
            }
            break;
        }
        // stdin that is not an open descriptor would make every poll return at once, so this ends
        // the wait instead of spinning.
        if (fds[1].revents & POLLNVAL) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            // Anything typed is read and thrown away; only end of input (Ctrl-D on a terminal
            // makes read return 0) or a real read error ends the wait.
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        }
    }
    ::close(signal_fd);
}

}  // namespace

// The order of steps matters: the signal mask comes before any thread, the TLS defaults before any
// TLS context, the bastion before the relay that points at it, the ready line after everything
// listens, and shutdown runs in reverse.
int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Blocked in every thread from here on; the main thread takes them through a signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    // Threads inherit the mask of the thread that creates them, so this must come before
    // HttpBastion and Pool start theirs; otherwise one of them could take SIGTERM with its default
    // action and kill the process without cleanup.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    // Runs before the bastion exists, so the bastion's TLS contexts pick up the NumTickets
    // setting.
    if (!options.session_tickets) issue_no_session_tickets();

    // ordered_json keeps keys in insertion order, so pid comes first, as the help text shows.
    nlohmann::ordered_json ready = {{"pid", ::getpid()}};
    std::unique_ptr<vyr::test::HttpBastion> bastion;
    relay::BastionTarget target;
    std::string pin;
    if (options.bastion) {
        // A fresh certificate on every start, so the fingerprint printed and pinned differs from
        // run to run.
        const auto certificate = vyr::test::Certificate::generate();
        vyr::test::HttpBastion::Responder respond = &vyr::test::site::respond;
        if (options.log) {
            // The bastion calls its responder under its own lock, one request at a time.
            auto log = std::make_shared<std::ofstream>(*options.log, std::ios::app);
            if (!*log) usage_error("--log " + *options.log + ": cannot open the file");
            // The lambda holds a copy of the shared_ptr, so the file stays open as long as the
            // responder does. It logs, then hands the request to site::respond unchanged, so
            // logging never alters an answer.
            respond = [log](const vyr::test::RecordedRequest& request) {
                nlohmann::ordered_json line = {{"method", request.method}, {"target", request.target}};
                // An array of [name, value] pairs keeps the order and duplicate names that a JSON
                // object would merge.
                line["headers"] = nlohmann::json::array();
                for (const auto& [name, value] : request.headers) line["headers"].push_back({name, value});
                *log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
                return vyr::test::site::respond(request);
            };
        }
        bastion = std::make_unique<vyr::test::HttpBastion>(certificate, std::move(respond), options.threads);
        // The relay targets the bastion on loopback and pins the certificate it was just given.
        target = {"127.0.0.1", bastion->port()};
        pin = certificate.fingerprint;
        ready["bastion_port"] = bastion->port();
        ready["bastion_url"] = "https://127.0.0.1:" + std::to_string(bastion->port()) + "/";
        ready["fingerprint"] = certificate.fingerprint;
    } else {
        auto parsed = relay::parse_target(*options.relay_to);
        // A malformed address exits with status 2 and the parser's own message.
        if (!parsed) usage_error("--relay-to " + *options.relay_to + ": " + parsed.error());
        target = *parsed;
        pin = *options.pin;
    }

    // The relay's runtime: the program's own, one io_context per worker thread.
    std::optional<vyr::runtime::Pool> runtime;
    std::optional<relay::RelayHandle> handle;
    if (options.relay) {
        runtime.emplace(options.relay_threads);
        // The result is not default-constructible, so it comes back through a promise of its own.
        using Started = std::expected<relay::RelayHandle, std::string>;
        std::promise<Started> promise;
        // The start runs as a coroutine on one of the pool's contexts. main blocks on the future
        // until set_value, so target, pin, options and promise, all captured by reference, outlive
        // their use there.
        asio::co_spawn(
            runtime->next(),
            [&]() -> asio::awaitable<void> {
                promise.set_value(co_await relay::start_relay(target, pin, options.relay_port, {}));
            },
            asio::detached);
        auto started = promise.get_future().get();
        if (!started) {
            std::cerr << "vyr-test-bastion: the relay did not start: " << started.error() << "\n";
            // Returning from here destroys the pool and the bastion on the way out.
            return 1;
        }
        handle.emplace(std::move(*started));
        ready["relay_url"] = relay::local_url(*handle);
    }

    // std::endl flushes, so a parent reading the pipe gets the line as soon as everything listens.
    std::cout << ready.dump() << std::endl;
    // The human summary goes to stderr only on a terminal; stdout stays one JSON line per event
    // for programs to read.
    if (::isatty(STDERR_FILENO)) {
        if (bastion) std::cerr << "Bastion: " << ready["bastion_url"].get<std::string>() << "  fingerprint "
                               << ready["fingerprint"].get<std::string>() << "\n";
        if (handle) std::cerr << "Relais:  " << ready["relay_url"].get<std::string>() << "\n";
        std::cerr << (options.watch_stdin ? "Ctrl-D or Ctrl-C stops.\n" : "Ctrl-C stops.\n");
    }

    // Without a bastion (--relay-to), SIGUSR1 changes nothing and waiting simply goes on.
    wait_for_the_end(signals, options.watch_stdin, [&] {
        if (!bastion) return;
        const auto renewed = vyr::test::Certificate::generate();
        bastion->set_certificate(renewed);
        // Each renewal prints a line of its own after the ready line, carrying only the new
        // fingerprint.
        std::cout << nlohmann::ordered_json{{"fingerprint", renewed.fingerprint}}.dump() << std::endl;
    });

    // The relay is stopped while the pool that runs it still exists; the pool goes next, and the
    // bastion last, so it outlives the relay that forwards to it.
    if (handle) relay::stop_relay(std::move(*handle));
    runtime.reset();
    bastion.reset();
    return 0;
}
