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
// A relay that is never used holds no TLS state: the stock is first filled once the first connection has
// taken (and built) its configuration. All of a stock's configurations come from one OpenSSL library
// context.
//
// Waking the thread is a system call for the connection that wakes it, so it is woken once half the stock
// is gone, and then refills it in one go. What finished connections hand back is freed with the next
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

    // A configuration and its TLS object for one connection: a ready pair, or one built on the calling
    // thread when none is.
    TlsClientSetup take();
    // How many are ready now.
    std::size_t ready() const;
    // How many finished connections wait to be freed now.
    std::size_t finished() const;

    // Takes a finished connection's TLS object (may be null) and configuration, to free on the stock's thread.
    void dispose(SSL* ssl, TlsClientConfig config);

private:

    void run();

    const std::optional<std::string> pin_;
    const std::size_t size_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    OSSL_LIB_CTX* library_ = nullptr;  // chosen with the first configuration
    bool stopping_ = false;
    bool wanted_ = false;  // a first configuration was taken: the stock is kept filled from then on
    bool idle_ = false;  // the thread sleeps until a refill or a finished connection wakes it
    std::deque<TlsClientSetup> ready_;
    std::vector<TlsClientSetup> finished_;
    std::thread builder_;  // last: started once the rest exists
};

}  // namespace vyr::relay
