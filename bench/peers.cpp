/*
 * Runs nginx as a reverse proxy in front of the bastion and drives curl transfers through it. The
 * constructor writes a configuration into a fresh temporary folder, spawns nginx with a possibly
 * preloaded environment, and polls its loopback port until nginx accepts, exits or ten seconds
 * pass. The destructor sends SIGTERM, reaps the master and deletes the folder. `pids` and
 * `cpu_seconds` find the master's direct children in /proc and sum their processor time, and both
 * curl functions go through `run_curl`.
 */
#include "peers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"

extern char** environ;

namespace vyr::bench {
namespace {

// Port 0 lets the system pick a free loopback port; the acceptor closes on return, so the port is
// only known to be free at this moment.
std::uint16_t free_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

std::string configuration(const std::filesystem::path& dir, std::uint16_t port, std::uint16_t bastion_port,
                          int workers, bool tls13_only) {
    const std::string d = dir.string();
    std::ostringstream c;
    // "daemon off" keeps the spawned process as the master, so pid_ names it for kill and waitpid.
    // Every pid, log and temporary path lies in `dir`, which the destructor removes. The map sends
    // "Connection: close" upstream when the client gave no Upgrade header.
    c << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\n"
      << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n"
      << "    client_max_body_size 0;\n"
      << "    location / {\n"
      << "      proxy_pass https://127.0.0.1:" << bastion_port << ";\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Upgrade $http_upgrade;\n"
      << "      proxy_set_header Connection $connection_upgrade;\n"
      << "      proxy_max_temp_file_size 0;\n"
      << "      proxy_request_buffering off;\n"
      << "      proxy_ssl_session_reuse off;\n"
      << "      proxy_ssl_server_name off;\n"
      << "      proxy_ssl_verify off;\n"
      << (tls13_only ? "      proxy_ssl_protocols TLSv1.3;\n" : "")
      << "    }\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

// Runs curl and reads its "-w" line: bytes moved and seconds taken.
Transfer run_curl(std::vector<std::string> argv, std::uint64_t size) {
    argv.insert(argv.end(), {"--silent", "--show-error", "--insecure", "--output", "/dev/null", "--write-out",
                             "%{size_download} %{size_upload} %{time_total} %{http_code}\n"});
    std::istringstream out(run_to_end(argv));
    double down = 0, up = 0, seconds = 0;
    int status = 0;
    // Example: the line "1048576 0 0.0123 200" gives down 1048576, up 0, 0.0123 seconds and status
    // 200; a field curl never wrote keeps its zero and fails the status check.
    out >> down >> up >> seconds >> status;
    // Whichever direction carried the body has the larger of the two counts.
    const auto moved = static_cast<std::uint64_t>(std::max(down, up));
    // Only a shortfall fails: more bytes than `size` pass, as long as the status is 200.
    if (status != 200 || moved < size)
        throw std::runtime_error("curl moved " + std::to_string(moved) + " bytes with status " +
                                 std::to_string(status) + ", not " + std::to_string(size));
    return {moved, seconds};
}

// This process's environment, with `preload` (unless empty) loaded before what LD_PRELOAD already names.
std::vector<std::string> environment_with_preload(const std::string& preload) {
    constexpr std::string_view kName = "LD_PRELOAD=";
    std::vector<std::string> variables;
    std::string preloads = preload;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text = *variable;
        // Each LD_PRELOAD entry is left out of the copy, and its non-empty value is appended after
        // `preload`. Example: preload /b/n.so with LD_PRELOAD=/lib/a.so gives
        // LD_PRELOAD=/b/n.so:/lib/a.so; an empty `preload` copies everything unchanged.
        if (preload.empty() || !text.starts_with(kName))
            variables.emplace_back(text);
        else if (text.size() > kName.size())
            preloads += ":" + std::string(text.substr(kName.size()));
    }
    if (!preload.empty()) variables.push_back(std::string(kName) + preloads);
    return variables;
}

// The pointers point into `texts`, which must stay alive and unchanged until posix_spawn has used
// them.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

}  // namespace

NginxProxy::NginxProxy(const std::string& nginx, std::uint16_t bastion_port, int workers,
                       const NginxUpstream& upstream) {
    char pattern[] = "/tmp/vyr-bench-nginx-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for nginx");
    dir_ = pattern;
    port_ = free_port();
    std::ofstream(dir_ / "nginx.conf") << configuration(dir_, port_, bastion_port, workers, upstream.tls13_only);

    // -e sends errors from nginx's very start to error.log in the folder, which the loop below
    // reads back if nginx exits.
    std::vector<std::string> argv = {nginx, "-p", dir_.string(), "-e", (dir_ / "error.log").string(),
                                     "-c", (dir_ / "nginx.conf").string()};
    std::vector<std::string> variables = environment_with_preload(upstream.preload);
    const std::vector<char*> args = pointers(argv);
    const std::vector<char*> env = pointers(variables);
    if (const int rc = posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), env.data()); rc != 0)
        throw std::runtime_error("cannot start " + nginx + ": " + std::strerror(rc));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms; a master that has already exited is reaped without blocking, and its log
    // goes into the exception.
    while (!accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream log(dir_ / "error.log");
            throw std::runtime_error("nginx ended at start:\n" +
                                     std::string(std::istreambuf_iterator<char>(log), {}));
        }
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("nginx did not listen within 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// SIGTERM goes to the master only; waitpid is retried on EINTR until the master is reaped.
NginxProxy::~NginxProxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<pid_t> NginxProxy::pids() const {
    // The master and its children, found through /proc.
    std::vector<pid_t> found = {pid_};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name may hold spaces or parentheses, so parsing starts after the last ')',
        // and "+ 2" skips ") ". Example: "4321 (nginx) S 4300 ..." gives parent 4300. An entry
        // whose stat reads empty, such as a process that ended, is skipped here.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == pid_) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// A pid that ends between pids() and this read makes the free function throw, and its time is left
// out; the qualified name is needed because the member hides that function.
double NginxProxy::cpu_seconds() const {
    double total = 0;
    for (pid_t pid : pids()) {
        try {
            total += vyr::bench::cpu_seconds(pid);
        } catch (const std::exception&) {
            // the worker ended in between
        }
    }
    return total;
}

Transfer curl_download(const std::string& curl, const std::string& url, std::uint64_t size) {
    return run_curl({curl, url}, size);
}

Transfer curl_upload(const std::string& curl, const std::string& url, std::uint64_t size) {
    // A sparse file of `size` bytes costs no disk; curl streams it with its Content-Length.
    char pattern[] = "/tmp/vyr-bench-upload-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("cannot make the upload file");
    // ftruncate extends the empty file with zeros; its result is checked only after the file is
    // closed and set for removal.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    struct Remove {
        const char* path;
        ~Remove() { ::unlink(path); }
    } remove{pattern};
    if (!sized) throw std::runtime_error("cannot size the upload file");
    // The empty "Expect:" header keeps curl from waiting for 100-continue, so the body follows the
    // headers at once.
    return run_curl({curl, "--upload-file", pattern, "--header", "Expect:", url}, size);
}

}  // namespace vyr::bench
