// The relay at the process's descriptor limit, or with a listener that no longer listens: it waits instead of
// spinning, and serves the connections that waited as soon as descriptors come free. This program lowers its own
// limit, so it runs alone; the accept4 below stands in for the C library's to count the relay's failed attempts.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>

#include "relay_fixture.hpp"

namespace {

std::atomic<int> failed_for_descriptors{0};
std::atomic<int> failed_otherwise{0};
// Once set, a failing accept says that no connection is waiting: a loop that spins on a failure then waits, so the
// test can stop its relay.
std::atomic<bool> quieted{false};

using Accept4Fn = int (*)(int, sockaddr*, socklen_t*, int);

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    static const auto next = reinterpret_cast<Accept4Fn>(::dlsym(RTLD_NEXT, "accept4"));
    const int result = next(fd, address, length, flags);
    if (result < 0 && errno != EAGAIN) {
        const int error = errno;
        ++(error == EMFILE || error == ENFILE ? failed_for_descriptors : failed_otherwise);
        errno = quieted ? EAGAIN : error;
    }
    return result;
}

namespace vyr::relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's soft descriptor limit lowered, and every descriptor under it taken, until destroyed.
class Exhausted {
public:
    explicit Exhausted(std::size_t headroom) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, highest_open() + 1 + headroom);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    }
    ~Exhausted() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    Exhausted(const Exhausted&) = delete;
    Exhausted& operator=(const Exhausted&) = delete;

private:
    static int highest_open() {
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd)
            if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
        return highest;
    }
    rlimit saved_{};
    std::vector<int> fillers_;
};

// Everything the relay answers on `fd` until it closes or `limit` passes.
std::string read_answer(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Clock::now() + limit;
    char chunk[4096];
    while (Clock::now() < end && out.find("pong") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// How many times `failures` grows over a second, and the CPU the process spent meanwhile, printed under `what`.
int failures_in_a_second(const std::atomic<int>& failures, const char* what, Clock::duration& waited) {
    const int before = failures;
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    waited = Clock::now() - start;
    const int attempts = failures - before;
    std::cout << what << ": " << attempts << " failed accepts and "
              << (cpu_seconds() - cpu_before) / std::chrono::duration<double>(waited).count() << " CPU-s per s\n";
    return attempts;
}

class RelayAtTheDescriptorLimit : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        bastion.set_responder([](const RecordedRequest&) { return Reply{.body = "pong"}; });
    }
};

TEST_F(RelayAtTheDescriptorLimit, WaitsInsteadOfSpinningAndServesWhatWaitedOnceDescriptorsAreFree) {
#if defined(VYR_UNDEFINED_SANITIZER)
    // Before it calls through a pointer whose type it has not seen, UndefinedBehaviorSanitizer checks that the
    // object's memory can be read by writing it to a pipe. With every descriptor taken it cannot make one, and
    // it reports a wrong vptr in Asio's cancellation code that is not there.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own to check calls through vptrs";
#endif
    // The window's socket exists before the descriptors run out; its connection reaches the relay after.
    const int window = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(window, 0);
    sockaddr_in relay_address{};
    relay_address.sin_family = AF_INET;
    relay_address.sin_port = htons(port());
    relay_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /ping HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
    {
        Exhausted exhausted(0);
        ASSERT_EQ(::connect(window, reinterpret_cast<const sockaddr*>(&relay_address), sizeof relay_address), 0);
        ASSERT_EQ(::send(window, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(eventually([] { return failed_for_descriptors >= 2; }, 10s));

        // Attempts at most one a pause: a timer never ends early, so this holds on a machine of any speed.
        Clock::duration waited{};
        const int attempts = failures_in_a_second(failed_for_descriptors, "at the descriptor limit", waited);
        EXPECT_LE(attempts, waited / kAcceptErrorPause + 2);
    }
    // The connection that waited in the backlog is served without any other arriving to wake the relay.
    const std::string answer = read_answer(window, 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
    ::close(window);

    auto next = get("/ping");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200u);
}

// The descriptor of this process that listens on 127.0.0.1:`port`, or -1.
int listener_on(std::uint16_t port) {
    for (int fd = 0; fd < 65536; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening)
            return fd;
    }
    return -1;
}

TEST_F(RelayAtTheDescriptorLimit, AListenerThatFailsEveryAcceptIsTriedAgainAfterAPause) {
    // Shut down under the running loop, the listener answers every accept with EINVAL and never waits: a loop
    // that tried again at once would hold a core until the relay is stopped.
    const int listener = listener_on(port());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    ASSERT_TRUE(eventually([] { return failed_otherwise >= 2; }, 10s));
    Clock::duration waited{};
    const int attempts = failures_in_a_second(failed_otherwise, "with a listener that no longer listens", waited);
    quieted = true;
    EXPECT_LE(attempts, waited / kAcceptErrorPause + 2);
}

}  // namespace
}  // namespace vyr::relay::testing
