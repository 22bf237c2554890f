// Whether the engine's web processes can run in their bubblewrap sandbox here.
//
// The engine starts each web process through bubblewrap and, when bubblewrap fails, ends the whole program. Some
// machines refuse the namespaces it needs (containers without the right privileges, systems that forbid user
// namespaces), so the shell tries the same kind of sandbox once, before the engine starts any process, and runs
// the engine without it only where bubblewrap's own error says that the system refused it its namespaces. Any
// other outcome keeps the sandbox: a try that is slow (a busy machine) or fails for another reason is no proof that
// the sandbox cannot run, and pages from the bastion must not lose it on a guess.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core.hpp"
#include "text.hpp"
#include "vyr/runtime/os_error.hpp"

extern char** environ;

namespace vyr::webview {
namespace {

// Where the engine runs bubblewrap from: a path fixed when the engine was built, not looked up in PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
// Bubblewrap answers in milliseconds; a try that takes longer is ended, and the sandbox stays on. This bounds how
// long the window waits at start on a busy machine.
constexpr std::chrono::milliseconds kProbeLimit{5000};
// What bubblewrap writes when the system refuses it the namespaces (or their user mapping) that the sandbox is
// made of, or the fresh /proc of its process namespace, which containers without the right privileges forbid:
// each is the system's answer, and trying again gives the same one.
constexpr std::string_view kNamespaceRefusals[] = {
    "Creating new namespace failed", "No permissions to create new namespace", "unshare user ns", "unshare pid ns",
    "setting up uid map",            "setting up gid map",                      "error writing to setgroups",
    "Can't mount proc",
};
// Of what bubblewrap writes on failure, the part kept for the message.
constexpr std::size_t kMaxProbeOutput = 4096;

using runtime::os_error_text;

// The namespaces and mounts the engine asks of bubblewrap for a web process: its own process, network and host
// name namespaces, a read-only view of the system, fresh /proc, /dev and /tmp.
constexpr const char* kProbeArgs[] = {kBubblewrap, "--die-with-parent", "--unshare-pid", "--unshare-net",
                                      "--unshare-uts", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                                      "--tmpfs", "/tmp", "--", "true", nullptr};

struct Spawned {
    pid_t pid = -1;
    int output = -1;  // bubblewrap's standard error
};

std::expected<Spawned, std::string> spawn_probe() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, kBubblewrap, &actions, nullptr, const_cast<char* const*>(kProbeArgs), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(detail::concat("cannot start ", kBubblewrap, ": ", os_error_text(error)));
    }
    return Spawned{pid, pipe_fds[0]};
}

// Reads what the probe writes until it closes its end or the time is up; false when the time ran out.
bool read_output(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
    char chunk[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0) return true;  // nothing more can be read; the exit status tells the rest
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        output.append(chunk, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(got),
                                                                             kMaxProbeOutput - output.size())));
        if (output.size() >= kMaxProbeOutput) return true;
    }
}

// Waits for the probe to end, at the latest at the deadline; false when it had to be killed.
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
    // Through syscall(): the C library's own wrapper is declared without C linkage in its header here.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

std::string first_line(std::string_view text) {
    const auto end = text.find('\n');
    return std::string(text.substr(0, end));
}

bool refused_namespaces(std::string_view output) {
    return std::any_of(std::begin(kNamespaceRefusals), std::end(kNamespaceRefusals),
                       [&](std::string_view refusal) { return output.find(refusal) != std::string_view::npos; });
}

// Why the sandbox cannot run here, or none where it can or where the try proves nothing.
std::optional<std::string> probe_sandbox() {
    auto spawned = spawn_probe();
    if (!spawned) return std::nullopt;  // the engine will meet the same failure and say so itself
    const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
    std::string output;
    const bool read_all = read_output(spawned->output, deadline, output);
    ::close(spawned->output);
    int status = 0;
    if (!read_all) {
        ::kill(spawned->pid, SIGKILL);
        ::waitpid(spawned->pid, &status, 0);
        return std::nullopt;
    }
    if (!reap(spawned->pid, deadline, status)) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 0 || !refused_namespaces(output)) return std::nullopt;
    return detail::concat(kBubblewrap, " ended with status ", WEXITSTATUS(status), ": ", first_line(output));
}

}  // namespace

std::optional<std::string> web_sandbox_failure() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        failure = probe_sandbox();
        if (failure) {
            std::fprintf(stderr, "the web engine runs without its sandbox: %s\n", failure->c_str());
            std::fflush(stderr);
        }
    });
    return failure;
}

}  // namespace vyr::webview
