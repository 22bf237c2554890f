#pragma once
// The end of a relay task that nothing awaits. Nothing a peer does throws, so an exception that escapes such a
// task is a fault in Vyr: the program stops there, saying what broke, rather than go on with the error unseen.

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vyr::relay::detail {

// The completion handler of a detached task: an exception ends the program as the fatal stops do.
struct FatalOnThrow {
    void operator()(std::exception_ptr error) const noexcept {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            stop(e.what());
        } catch (...) {
            stop("exception d'un type inconnu");
        }
    }

    [[noreturn]] static void stop(const char* description) noexcept {
        std::fprintf(stderr, "erreur interne du relais Vyr: %s\n", description);
        std::fflush(stderr);
        std::abort();
    }
};

inline constexpr FatalOnThrow kFatalOnThrow{};

}  // namespace vyr::relay::detail
