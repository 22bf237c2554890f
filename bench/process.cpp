/*
 * Launches child processes and reads measurements of processes from /proc. `spawn` and `wait_for`
 * back both `Child` and `run_to_end`. `Child` keeps a program running with pipes to its stdin and
 * stdout and reads its answers line by line. `run_to_end` captures a program's whole output and,
 * on request, its processor time. `run_counting_syscalls` wraps a program in perf stat attached to
 * given pids and reads the system call count back from perf's file; the remaining functions read
 * /proc/<pid> files or poll them.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli.hpp"

extern char** environ;

namespace vyr::bench {
namespace {

// Joins the arguments with single spaces for messages: {"perf", "stat"} gives "perf stat".
std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) (text.empty() ? text : text += ' ') += arg;
    return text;
}

// Starts `argv` with the given descriptors as its stdin and stdout (-1: inherited); closes `close_in_child`.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::vector<int>& close_in_child) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are O_CLOEXEC, so their original descriptors close at exec, while the dup2 copies
    // on 0 and 1 stay open in the child.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + describe(argv) + ": " + std::strerror(rc));
    return pid;
}

// Retries wait4 on EINTR; `usage`, when given, receives the child's resource usage.
int wait_for(pid_t pid, rusage* usage = nullptr) {
    int status = 0;
    while (::wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

// The child gets the read end of `in` as stdin and the write end of `out` as stdout. Closing those
// ends here leaves the child as the only writer, so reads see end of file once it exits.
Child::Child(const std::vector<std::string>& argv) : name_(describe(argv)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, in[0], out[1], {});
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
}

Child::~Child() { stop(); }

// Bytes past the newline stay in pending_ for the next call: reading "ready\nport 8" returns
// "ready" and keeps "port 8". End of file throws, even with a partial line pending.
std::string Child::read_line() {
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("a child process ended before it was ready");
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Returns at once when already stopped. Otherwise, closing stdin is the only request to end: no
// signal is sent, and the wait blocks until the child exits by itself.
void Child::stop() {
    if (pid_ < 0) return;
    // A child that ended before it was told to is why a measure failed: say how it ended.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        std::cerr << program_name << ": " << name_ << " (pid " << pid_ << ") had ended by itself, "
                  << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "with status " + std::to_string(WEXITSTATUS(status)))
                  << "\n";
        ::close(stdin_);
        ::close(stdout_);
        pid_ = -1;
        return;
    }
    ::close(stdin_);
    ::close(stdout_);
    wait_for(pid_);
    pid_ = -1;
}

// Reads to end of file before waiting, so output larger than the pipe's buffer cannot block the
// child. Stdin and stderr are inherited, so only stdout is captured, and it is shown when a
// non-zero exit or a signal throws.
std::string run_to_end(const std::vector<std::string>& argv, double* cpu_seconds) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(argv, -1, out[1], {});
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    rusage usage{};
    const int status = wait_for(pid, &usage);
    if (cpu_seconds) {
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        *cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(describe(argv) + " failed:\n" + text);
    return text;
}

namespace {

// perf stat, counting every system call's entry, in CSV to `output`.
std::vector<std::string> perf_counting(const std::string& output) {
    return {"perf", "stat", "--event", "raw_syscalls:sys_enter", "--field-separator", ",", "--output", output};
}

}  // namespace

// Runs the perf wrapper around `true`; any failure, such as perf missing or refusing the event,
// reads as false.
bool can_count_syscalls() {
    std::vector<std::string> argv = perf_counting("/dev/null");
    argv.insert(argv.end(), {"--", "true"});
    try {
        run_to_end(argv);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string run_counting_syscalls(const std::vector<std::string>& argv, const std::vector<pid_t>& pids,
                                  std::uint64_t& syscalls) {
    // mkstemp only reserves a unique name; the file is closed and perf writes into it.
    char pattern[] = "/tmp/vyr-bench-perf-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("cannot make a file for perf");
    ::close(fd);
    const std::string output = pattern;
    // perf attaches to the processes first, then starts the program: the count covers exactly its run.
    std::vector<std::string> perf = perf_counting(output);
    std::string list;
    for (pid_t pid : pids) (list.empty() ? list : list += ',') += std::to_string(pid);
    perf.insert(perf.end(), {"--pid", list, "--"});
    perf.insert(perf.end(), argv.begin(), argv.end());
    std::string text;
    try {
        text = run_to_end(perf);
    } catch (...) {
        std::filesystem::remove(output);
        throw;
    }
    std::ifstream counts(output);
    std::string line;
    bool found = false;
    // The count is the text before the first comma of a line naming the event, and a later such
    // line overrides an earlier one; `syscalls` stays untouched when none is found.
    while (std::getline(counts, line))
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
            syscalls = std::stoull(line.substr(0, line.find(',')));
            found = true;
        }
    std::filesystem::remove(output);
    if (!found) throw std::runtime_error("perf counted no system calls");
    return text;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;  // given in kB
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

std::size_t open_sockets(pid_t pid) {
    // Sockets only: each runtime worker opens its event descriptors at its first connection, which says
    // nothing about connections still open.
    std::size_t count = 0;
    std::error_code ec;
    // A folder that cannot be listed counts as zero, and descriptors closed during the listing are
    // skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.native().starts_with("socket:")) ++count;
    }
    return count;
}

double cpu_seconds(pid_t pid) {
    // Fields 14 and 15 of /proc/<pid>/stat, in clock ticks; the command name (field 2) may hold spaces, so
    // counting starts after its closing parenthesis.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("no stat for process " + std::to_string(pid));
    // "+ 2" skips ") ", so the first token read is field 3, the state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    // Example: 250 user and 50 system ticks at 100 ticks per second give 3.0 seconds.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Polls every 10 ms until the socket count equals `count` exactly, and returns false after
// `give_up`; after a match it waits another 200 ms before returning true.
bool wait_for_sockets(pid_t pid, std::size_t count, std::chrono::seconds give_up) {
    const auto end = std::chrono::steady_clock::now() + give_up;
    while (open_sockets(pid) != count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

}  // namespace vyr::bench
