// The TLS client configuration of one bastion connection, on OpenSSL: the protocol versions, suites, groups
// and signature schemes offered, no session reuse, and the connection's own pin check as its only verifier.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "tls/libraries.hpp"
#include "tls/pin_hooks.hpp"
#include "tls/setup.hpp"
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

[[noreturn]] void broken_tls_invariant(const char* what) {
    char detail[256];
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    std::fprintf(stderr, "versions TLS: %s: %s\n", what, detail);
    std::_Exit(1);
}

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

TlsClientConfig tls_client_config(const std::optional<std::string>& pin) {
    return new_tls_client_config(pin, detail::thread_library());
}

SslHandle new_ssl(const TlsClientConfig& config) {
    SslHandle ssl(SSL_new(config.first->native_handle()));
    if (!ssl) throw std::bad_alloc();
    return ssl;
}

TlsClientSetup new_tls_client_setup(const std::optional<std::string>& pin, OSSL_LIB_CTX* library) {
    TlsClientSetup setup{new_tls_client_config(pin, library), nullptr};
    setup.ssl = new_ssl(setup.config);
    return setup;
}

}  // namespace vyr::relay
