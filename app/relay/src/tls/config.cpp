// The TLS client configuration of one bastion connection, on OpenSSL: the protocol versions, suites, groups
// and signature schemes offered, no session reuse, and the connection's own pin check as its only verifier;
// and the relay's stock of them, each with its connection's TLS object, built ahead on a thread of its own.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "tls/pin_hooks.hpp"
#include "vyr/relay/target.hpp"
#include "vyr/relay/tls_config.hpp"

namespace vyr::relay {
namespace {

// TLS 1.3 suites, then the TLS 1.2 ECDHE AEAD suites, in order of preference.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";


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

OSSL_LIB_CTX* thread_library() {
    thread_local OSSL_LIB_CTX* const own = next_library();
    return own;
}

[[noreturn]] void broken_tls_invariant(const char* what) {
    char detail[256];
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    std::fprintf(stderr, "versions TLS: %s: %s\n", what, detail);
    std::_Exit(1);
}

}  // namespace

namespace {

TlsClientConfig new_tls_client_config(const std::optional<std::string>& pin, OSSL_LIB_CTX* library);

}  // namespace

TlsClientConfig tls_client_config(const std::optional<std::string>& pin) {
    return new_tls_client_config(pin, thread_library());
}

namespace {

TlsClientConfig new_tls_client_config(const std::optional<std::string>& pin, OSSL_LIB_CTX* library) {
    auto verifier = std::make_shared<PinVerifier>(pin ? std::optional(normalize_fingerprint(*pin)) : std::nullopt);
    SSL_CTX* made = SSL_CTX_new_ex(library, nullptr, TLS_client_method());
    if (!made) broken_tls_invariant("configuration");
    auto config = std::make_shared<boost::asio::ssl::context>(made);
    SSL_CTX* ctx = config->native_handle();

    std::string sigalgs;
    for (auto scheme : PinVerifier::signature_schemes()) (sigalgs.empty() ? sigalgs : sigalgs += ':') += scheme;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        broken_tls_invariant("protocol versions");
    if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1)
        broken_tls_invariant("cipher suites");
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) broken_tls_invariant("key-exchange groups");
    if (SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) != 1) broken_tls_invariant("signature schemes");

    // Nothing outlives the one connection: no session cache, no tickets.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

    // The pin check stands in for chain and name verification entirely.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &PinVerifierHooks::on_verify, verifier.get());
    SSL_CTX_set_msg_callback(ctx, &PinVerifierHooks::on_message);
    SSL_CTX_set_msg_callback_arg(ctx, verifier.get());
    return {std::move(config), std::move(verifier)};
}

}  // namespace

SslHandle new_ssl(const TlsClientConfig& config) {
    SslHandle ssl(SSL_new(config.first->native_handle()));
    if (!ssl) throw std::bad_alloc();
    return ssl;
}

namespace {

TlsClientSetup new_tls_client_setup(const std::optional<std::string>& pin, OSSL_LIB_CTX* library) {
    TlsClientSetup setup{new_tls_client_config(pin, library), nullptr};
    setup.ssl = new_ssl(setup.config);
    return setup;
}

}  // namespace

TlsConfigStock::TlsConfigStock(std::optional<std::string> pin, std::size_t ready)
    : pin_(std::move(pin)), size_(ready), builder_([this] { run(); }) {}

TlsConfigStock::~TlsConfigStock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    builder_.join();
}

TlsConfigStock::Shelf& TlsConfigStock::shelf_of(OSSL_LIB_CTX* library) {
    for (auto& shelf : shelves_)
        if (shelf.library == library) return shelf;
    return shelves_.emplace_back(Shelf{library, {}});
}

// The shelf with the fewest ready, if it has fewer than `below`.
TlsConfigStock::Shelf* TlsConfigStock::lowest_shelf(std::size_t below) {
    Shelf* lowest = nullptr;
    for (auto& shelf : shelves_)
        if (shelf.ready.size() < below && (!lowest || shelf.ready.size() < lowest->ready.size())) lowest = &shelf;
    return lowest;
}

TlsClientSetup TlsConfigStock::take() {
    OSSL_LIB_CTX* const library = thread_library();
    std::unique_lock lock(mutex_);
    Shelf& shelf = shelf_of(library);
    if (shelf.ready.empty()) {
        // The thread's first connection, or more connections at once than its shelf holds: this one does not
        // wait for the stock's thread.
        lock.unlock();
        wake_.notify_one();
        return new_tls_client_setup(pin_, library);
    }
    TlsClientSetup taken = std::move(shelf.ready.front());
    shelf.ready.pop_front();
    const bool refill = shelf.ready.size() <= size_ / 2;
    lock.unlock();
    if (refill) wake_.notify_one();
    return taken;
}

std::size_t TlsConfigStock::ready() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& shelf : shelves_) count += shelf.ready.size();
    return count;
}

std::size_t TlsConfigStock::finished() const {
    std::lock_guard lock(mutex_);
    return finished_.size();
}

void TlsConfigStock::dispose(SSL* ssl, TlsClientConfig config) {
    TlsClientSetup finished{std::move(config), SslHandle(ssl)};
    std::unique_lock lock(mutex_);
    if (finished_.size() >= kFinishedLimit) return;  // freed here, on the way out, once the lock is released
    finished_.push_back(std::move(finished));
    const bool wake = std::exchange(idle_, false);
    lock.unlock();
    if (wake) wake_.notify_one();
}

void TlsConfigStock::run() {
    std::vector<TlsClientSetup> freeing;
    std::unique_lock lock(mutex_);
    const auto refill_or_stop = [&] { return stopping_ || lowest_shelf(size_ / 2 + 1) != nullptr; };
    while (!stopping_) {
        // Shelves never go away while the stock lives, and stay where they are as others are added.
        if (Shelf* shelf = lowest_shelf(size_)) {
            OSSL_LIB_CTX* const library = shelf->library;
            lock.unlock();
            auto made = new_tls_client_setup(pin_, library);
            lock.lock();
            shelf->ready.push_back(std::move(made));
            continue;
        }
        if (!finished_.empty()) {
            // What was handed back since the last round: freed when a shelf is next refilled, or after
            // kFreeDelay, whichever comes first, in one batch.
            wake_.wait_for(lock, kFreeDelay, refill_or_stop);
            freeing.swap(finished_);
            lock.unlock();
            freeing.clear();
            ERR_clear_error();
            lock.lock();
            continue;
        }
        // Every shelf full (or none wanted yet), nothing to free: asleep until half a shelf is taken or a
        // finished connection is handed back.
        idle_ = true;
        wake_.wait(lock, [&] { return refill_or_stop() || !finished_.empty(); });
        idle_ = false;
    }
}

}  // namespace vyr::relay
