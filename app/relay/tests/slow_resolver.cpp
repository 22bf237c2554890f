#include "slow_resolver.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

namespace {

std::atomic<int> started{0};
std::atomic<int> answered{0};
std::atomic<int> under_way{0};
std::atomic<int> most_at_once{0};

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

int system_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    // Looked up once, on first use; RTLD_NEXT skips this definition and finds the library's.
    static const auto next = reinterpret_cast<GetaddrinfoFn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, res);
}

}  // namespace

namespace vyr::relay::testing {
int slow_lookups_started() { return started.load(); }
int slow_lookups_answered() { return answered.load(); }
int most_slow_lookups_at_once() { return most_at_once.load(); }
}  // namespace vyr::relay::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    const std::string_view name = node ? node : "";
    if (name == "unknown.test") return EAI_NONAME;
    constexpr std::string_view prefix = "slow-", suffix = ".test";
    if (name.starts_with(prefix) && name.ends_with(suffix)) {
        int delay_ms = 0;
        const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // For "slow-250-a.test" the digits are "250-a", giving 250; with no leading digits
        // delay_ms stays 0.
        std::from_chars(digits.data(), digits.data() + digits.size(), delay_ms);  // stops at a "-" after the number
        ++started;
        const int now = ++under_way;
        // Raises the peak to `now` unless another thread already stored more; a failed exchange
        // reloads `most` and retries.
        for (int most = most_at_once; now > most && !most_at_once.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const int status = system_getaddrinfo("127.0.0.1", service, hints, res);
        --under_way;
        ++answered;
        return status;
    }
    return system_getaddrinfo(node, service, hints, res);
}
