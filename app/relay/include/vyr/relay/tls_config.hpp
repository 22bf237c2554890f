#pragma once
// The TLS client configuration of one bastion connection: made for that connection alone, never shared, and
// built ahead of it, off the road of the request that takes it.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyr/relay/pin.hpp"

namespace vyr::relay {

using TlsClientConfig = std::pair<std::shared_ptr<boost::asio::ssl::context>, std::shared_ptr<PinVerifier>>;

// A fresh TLS client configuration whose only certificate check is a new PinVerifier for `pin`.
TlsClientConfig tls_client_config(const std::optional<std::string>& pin);

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslHandle = std::unique_ptr<SSL, SslFree>;

// A configuration and the TLS object made from it for the one connection that will use it.
struct TlsClientSetup {
    TlsClientConfig config;
    SslHandle ssl;  // declared last: freed before the configuration it was made from
};

// The TLS object of one connection, made from `config`.
SslHandle new_ssl(const TlsClientConfig& config);

// Fresh configurations for one pin, each with the TLS object made from it, built on a thread of the stock's
// own and refilled as they are taken: a connection only takes one. Each goes to one connection and is never
// given again. The same thread frees
// what finished connections hand back (their TLS object, configuration and verifier), so that neither the
// building nor the freeing sits between the bastion's answer and the window's next request.
//
// A connection's handshake fetches its algorithms from its configuration's OpenSSL library context, under
// that context's locks: connections on several threads at once that shared one would queue there. So the
// stock keeps a shelf of configurations per library context of the threads that take from it (each thread
// has one of its own, see tls_client_config), and a thread takes from its own shelf.
//
// A relay that is never used holds no TLS state: a shelf is first filled once a connection of its thread has
// taken (and built) a configuration.
//
// Waking the thread is a system call for the connection that wakes it, so it is woken once half a shelf is
// gone, and then refills it in one go. What finished connections hand back is freed with the next
// refill, or kFreeDelay after the first of them came back, whichever is first.
class TlsConfigStock {
public:
    // Configurations kept ready: enough for the connections that a page's burst of requests opens at once;
    // each one holds a few KiB.
    static constexpr std::size_t kReady = 8;
    // Finished connections waiting to be freed; beyond this the connection frees its own, so memory stays
    // bounded when the stock's thread falls behind.
    static constexpr std::size_t kFinishedLimit = 256;
    // How long a finished connection waits at most to be freed when the stock is not being refilled.
    static constexpr std::chrono::milliseconds kFreeDelay{100};

    explicit TlsConfigStock(std::optional<std::string> pin, std::size_t ready = kReady);
    // Stops and joins the thread; configurations never taken go with it.
    ~TlsConfigStock();
    TlsConfigStock(const TlsConfigStock&) = delete;
    TlsConfigStock& operator=(const TlsConfigStock&) = delete;

    const std::optional<std::string>& pin() const { return pin_; }

    // A configuration and its TLS object for one connection, from the calling thread's library context: a
    // ready pair, or one built on the calling thread when none is.
    TlsClientSetup take();
    // How many are ready now, on every shelf.
    std::size_t ready() const;
    // How many finished connections wait to be freed now.
    std::size_t finished() const;

    // Takes a finished connection's TLS object (may be null) and configuration, to free on the stock's thread.
    void dispose(SSL* ssl, TlsClientConfig config);

private:

    void run();

    // The configurations ready for the threads of one library context.
    struct Shelf {
        OSSL_LIB_CTX* library;
        std::deque<TlsClientSetup> ready;
    };

    Shelf& shelf_of(OSSL_LIB_CTX* library);
    Shelf* lowest_shelf(std::size_t below);

    const std::optional<std::string> pin_;
    const std::size_t size_;  // of each shelf
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool idle_ = false;  // the thread sleeps until a refill or a finished connection wakes it
    std::deque<Shelf> shelves_;  // one per library context that a connection took from: kept filled from then on
    std::vector<TlsClientSetup> finished_;
    std::thread builder_;  // last: started once the rest exists
};

}  // namespace vyr::relay
