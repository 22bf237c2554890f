/*
 * Prints a fatal message and its description to standard error, then ends the process at once with
 * a failure status.
 */
#include "vyr/shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vyr::shell {

void fatal_stop(std::string_view message, std::string_view description) {
    // The precision bounds each print to the view's size, since a string_view need not end in a
    // NUL.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(description.size()), description.data());
    std::fflush(stderr);
    // _Exit runs no atexit handlers or destructors and flushes no streams, which is why stderr is
    // flushed just above.
    std::_Exit(EXIT_FAILURE);
}

}  // namespace vyr::shell
