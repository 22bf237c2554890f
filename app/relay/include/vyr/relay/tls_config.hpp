#pragma once
// The TLS client configuration of one bastion connection: made for that connection alone, never shared, and
// built ahead of it, off the road of the request that takes it.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyr/relay/pin.hpp"

namespace vyr::relay {

using TlsClientConfig = std::pair<std::shared_ptr<boost::asio::ssl::context>, std::shared_ptr<PinVerifier>>;

// A fresh TLS client configuration whose only certificate check is a new PinVerifier for `pin`.
TlsClientConfig tls_client_config(const std::optional<std::string>& pin);

// Nothing: a relay's configurations come from its TlsConfigStock. Kept for callers that still ask.
void prepare_tls_client_config(const std::optional<std::string>& pin);

// Fresh configurations for one pin, built on a thread of the stock's own and refilled as they are taken: a
// connection only takes one. Each goes to one connection and is never given again. The same thread frees
// what finished connections hand back (their TLS object, configuration and verifier), so that neither the
// building nor the freeing sits between the bastion's answer and the window's next request.
class TlsConfigStock {
public:
    // Configurations kept ready: enough for the connections that a page's burst of requests opens at once;
    // each one holds a few KiB.
    static constexpr std::size_t kReady = 8;
    // Finished connections waiting to be freed; beyond this the connection frees its own, so memory stays
    // bounded when the stock's thread falls behind.
    static constexpr std::size_t kFinishedLimit = 256;

    explicit TlsConfigStock(std::optional<std::string> pin, std::size_t ready = kReady);
    // Stops and joins the thread; configurations never taken go with it.
    ~TlsConfigStock();
    TlsConfigStock(const TlsConfigStock&) = delete;
    TlsConfigStock& operator=(const TlsConfigStock&) = delete;

    const std::optional<std::string>& pin() const { return pin_; }

    // A configuration for one connection: a ready one, or one built on the calling thread when none is.
    TlsClientConfig take();
    // How many are ready now.
    std::size_t ready() const;

    // Takes a finished connection's TLS object (may be null) and configuration, to free on the stock's thread.
    void dispose(SSL* ssl, TlsClientConfig config);

private:
    struct Finished {
        struct FreeSsl {
            void operator()(SSL* ssl) const { SSL_free(ssl); }
        };
        std::unique_ptr<SSL, FreeSsl> ssl;  // freed before the configuration it was made from
        TlsClientConfig config;
    };

    void run(std::stop_token stop);

    const std::optional<std::string> pin_;
    const std::size_t size_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<TlsClientConfig> ready_;
    std::vector<Finished> finished_;
    std::jthread builder_;  // last: stopped and joined before the rest goes
};

}  // namespace vyr::relay
