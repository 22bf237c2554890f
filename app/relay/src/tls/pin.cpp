// The pin check of one bastion connection: the leaf certificate's fingerprint against the accepted one.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/pin_hooks.hpp"
#include "vyr/relay/target.hpp"

namespace vyr::relay {
namespace {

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

}  // namespace

// The Certificate handshake message as it arrives: keeps the leaf's bytes exactly as the server sent them,
// since a re-encoding of the parsed certificate could differ from them.
void PinVerifierHooks::on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                                  void* arg) {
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

int PinVerifierHooks::on_verify(X509_STORE_CTX* store, void* arg) {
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

}  // namespace vyr::relay
