// The OpenSSL library contexts that configurations are made in, one per core.

#include "tls/libraries.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

namespace vyr::relay::detail {
namespace {

// Every configuration is made afresh, and OpenSSL fetches its algorithms from a library context when it is
// made, and again for the keys and signatures of its handshake. From one shared library context, threads at
// work at once queue on its locks; there is therefore a fixed set of library contexts, one per core, and each
// thread that makes or takes configurations keeps to one of them, taken in turn as it first asks. Each library
// context that is used holds its algorithms, and each thread that uses it some state of its own there (its
// random generators). They hold algorithms only, never a session or a key, and live as long as the process,
// so a configuration may outlive the thread that made it and threads come and go without adding any.
OSSL_LIB_CTX* next_library() {
    static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    static OSSL_LIB_CTX* const* const libraries = [] {
        auto* made = new OSSL_LIB_CTX*[count];  // never freed: see above
        for (std::size_t i = 0; i < count; ++i) made[i] = OSSL_LIB_CTX_new();
        return made;
    }();
    static std::atomic<std::size_t> turn{0};
    return libraries[turn.fetch_add(1, std::memory_order_relaxed) % count];
}

}  // namespace

OSSL_LIB_CTX* thread_library() {
    thread_local OSSL_LIB_CTX* const own = next_library();
    return own;
}

}  // namespace vyr::relay::detail
