// The TLS client configuration of one bastion connection and its pin check, on OpenSSL.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>

#include "vyr/relay/connect.hpp"

namespace vyr::relay {
namespace {

// TLS 1.3 suites, then the TLS 1.2 ECDHE AEAD suites, in order of preference.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr std::string_view kSignatureSchemes[] = {
    "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
    "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",
    "rsa_pkcs1_sha512",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256",
};

// The refusal must read "CERT_MISMATCH" in the handshake's error text: a library of our own in OpenSSL's
// error table carries that reason, and the verifier raises it before OpenSSL adds its generic failure.
int pin_error_library() {
    static const int library = [] {
        const int lib = ERR_get_next_error_library();
        static ERR_STRING_DATA strings[] = {
            {ERR_PACK(lib, 0, 0), "certificate pin"},
            {ERR_PACK(lib, 0, 1), "CERT_MISMATCH"},
            {0, nullptr},
        };
        ERR_load_strings(lib, strings);
        return lib;
    }();
    return library;
}

// Every configuration is made afresh, and OpenSSL fetches its algorithms from a library context when it is
// made. From one shared library context, threads making configurations at once queue on its locks; each
// thread therefore fetches from one of a fixed set of library contexts, one per core, taken in turn by the
// threads as they first ask. They hold algorithms only, never a session or a key, and live as long as the
// process, so a configuration may outlive the thread that made it and threads come and go without adding any.
OSSL_LIB_CTX* thread_library() {
    static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    static OSSL_LIB_CTX* const* const libraries = [] {
        auto* made = new OSSL_LIB_CTX*[count];  // never freed: see above
        for (std::size_t i = 0; i < count; ++i) made[i] = OSSL_LIB_CTX_new();
        return made;
    }();
    static std::atomic<std::size_t> turn{0};
    thread_local OSSL_LIB_CTX* const library = libraries[turn.fetch_add(1, std::memory_order_relaxed) % count];
    return library;
}

[[noreturn]] void broken_tls_invariant(const char* what) {
    char detail[256];
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    std::fprintf(stderr, "versions TLS: %s: %s\n", what, detail);
    std::_Exit(1);
}

}  // namespace

// The OpenSSL callbacks reach the verifier through their user argument.
struct PinVerifierHooks {
    // The Certificate handshake message as it arrives: keeps the leaf's bytes exactly as the server sent
    // them, since a re-encoding of the parsed certificate could differ from them.
    static void on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void* arg) {
        if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 4) return;
        const auto* p = static_cast<const unsigned char*>(buf);
        if (p[0] != SSL3_MT_CERTIFICATE) return;
        auto read24 = [&](std::size_t at) { return (std::size_t(p[at]) << 16) | (std::size_t(p[at + 1]) << 8) | p[at + 2]; };
        std::size_t at = 4;
        if (SSL_version(ssl) >= TLS1_3_VERSION) {
            if (at >= len) return;
            at += 1 + p[at];  // certificate_request_context
        }
        at += 3;  // certificate_list length
        if (at + 3 > len) return;
        const std::size_t leaf_length = read24(at);
        at += 3;
        if (leaf_length == 0 || at + leaf_length > len) return;
        auto* self = static_cast<PinVerifier*>(arg);
        self->leaf_as_sent_.assign(p + at, p + at + leaf_length);
    }

    static int on_verify(X509_STORE_CTX* store, void* arg) {
        auto* self = static_cast<PinVerifier*>(arg);
        std::vector<unsigned char> der = std::move(self->leaf_as_sent_);
        if (der.empty()) {
            X509* leaf = X509_STORE_CTX_get0_cert(store);
            unsigned char* out = nullptr;
            const int n = leaf ? i2d_X509(leaf, &out) : -1;
            if (n > 0) der.assign(out, out + n);
            OPENSSL_free(out);
        }
        if (self->check_certificate(der)) return 1;
        ERR_raise(pin_error_library(), 1);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
};

std::optional<std::string> PinVerifier::seen() const {
    std::lock_guard lock(seen_mutex_);
    return seen_;
}

bool PinVerifier::check_certificate(std::span<const unsigned char> leaf_der) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(leaf_der.data(), leaf_der.size(), digest, &size, EVP_sha256(), nullptr);
    std::string fingerprint = display_fingerprint(digest);
    const bool accepted = !pinned_ || normalize_fingerprint(fingerprint) == *pinned_;
    {
        std::lock_guard lock(seen_mutex_);
        seen_ = std::move(fingerprint);  // recorded before the decision counts, accepted or not
    }
    return accepted;
}

std::vector<std::string_view> PinVerifier::signature_schemes() {
    return {std::begin(kSignatureSchemes), std::end(kSignatureSchemes)};
}

void PinVerifier::describe(std::ostream& out) const {
    out << "PinVerifier { pinned: " << (pinned_ ? "Some(\"" + *pinned_ + "\")" : std::string("None"))
        << ", seen: ";
    const auto s = seen();
    out << (s ? "Some(\"" + *s + "\")" : std::string("None")) << ", provider: OpenSSL " << OPENSSL_VERSION_TEXT
        << " }";
}

namespace {

using Config = std::pair<std::shared_ptr<boost::asio::ssl::context>, std::shared_ptr<PinVerifier>>;

Config new_tls_client_config(const std::optional<std::string>& pin);

// The one configuration built ahead on this thread, and the pin it was built for.
struct Prepared {
    std::optional<std::string> pin;
    Config config;
};
thread_local std::optional<Prepared> prepared;

}  // namespace

void prepare_tls_client_config(const std::optional<std::string>& pin) {
    prepared.emplace(Prepared{pin, new_tls_client_config(pin)});
}

Config tls_client_config(const std::optional<std::string>& pin) {
    if (prepared && prepared->pin == pin) {
        Config taken = std::move(prepared->config);
        prepared.reset();
        return taken;
    }
    return new_tls_client_config(pin);
}

namespace {

Config new_tls_client_config(const std::optional<std::string>& pin) {
    auto verifier = std::make_shared<PinVerifier>(pin ? std::optional(normalize_fingerprint(*pin)) : std::nullopt);
    SSL_CTX* made = SSL_CTX_new_ex(thread_library(), nullptr, TLS_client_method());
    if (!made) broken_tls_invariant("configuration");
    auto config = std::make_shared<boost::asio::ssl::context>(made);
    SSL_CTX* ctx = config->native_handle();

    std::string sigalgs;
    for (auto scheme : kSignatureSchemes) (sigalgs.empty() ? sigalgs : sigalgs += ':') += scheme;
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

}  // namespace vyr::relay
