#pragma once
// Child processes of the benchmark: the test bastion and the relay (each in its own process, so the relay's
// memory is its own), and wrk.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr::bench {

// A program that runs until its stdin closes, started with a pipe on stdin and stdout.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of the child's stdout; throws when it ends first.
    std::string read_line();
    // Closes the child's stdin and waits for it to end; says on stderr how it ended if it had ended before.
    void stop();

private:
    std::string name_;  // its command line, for messages
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

// Runs a program to its end and returns what it wrote on stdout; throws when it fails. `cpu_seconds`, when
// given, receives the processor time (user and system) that the program used.
std::string run_to_end(const std::vector<std::string>& argv, double* cpu_seconds = nullptr);

// Whether perf can count system calls here (installed, and the kernel lets this user trace them).
bool can_count_syscalls();

// Runs a program to its end, like run_to_end, while perf counts the system calls that the processes `pids`
// (all their threads) make meanwhile; gives its stdout and that count. Needs can_count_syscalls().
std::string run_counting_syscalls(const std::vector<std::string>& argv, const std::vector<pid_t>& pids,
                                  std::uint64_t& syscalls);

// Resident memory of a process in bytes (VmRSS), its number of open descriptors, and the processor time
// (user and system) it has used so far.
std::size_t resident_bytes(pid_t pid);
std::size_t open_sockets(pid_t pid);
double cpu_seconds(pid_t pid);

// Waits until a relay's process holds `count` sockets (every connection accepted, every bastion connection
// closed), then lets it settle before its memory is read; false when that takes longer than `give_up`.
bool wait_for_sockets(pid_t pid, std::size_t count, std::chrono::seconds give_up = std::chrono::seconds(30));

}  // namespace vyr::bench
