#include <sys/resource.h>

#include "vyr/shell/app.hpp"

int main() {
    // Each connection through the relay holds a descriptor or two: take all that the system grants. Where it
    // refuses, Vyr runs within the limit it has, and the relay waits for descriptors to come free.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    vyr::shell::run_application();
}
