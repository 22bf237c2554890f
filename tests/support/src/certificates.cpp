/*
 * Generates a self-signed test certificate for a fresh key of the requested type and returns it as
 * DER, as a colon-separated SHA-256 fingerprint, and as PEM certificate and key; write_files puts
 * the two PEMs into a directory. OpenSSL objects are held in Owned, so any throw from check frees
 * everything built so far. Subject and issuer are the same name, and the subject alternative names
 * cover spec.name plus both loopback addresses.
 */
#include "vyr/test/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vyr::test {
namespace {

// The deleter is a captureless lambda type, so the unique_ptr needs no deleter object and frees
// through the OpenSSL function given as Free.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// write is any callable that writes PEM into the BIO and returns 1 on success; the memory BIO's
// bytes are copied out before bio frees them.
std::string to_pem(auto write) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Returns null for a value outside the three cases, which generate turns into a "key generation"
// exception.
EVP_PKEY* make_key(KeyType type) {
    switch (type) {
        case KeyType::Rsa2048: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
        case KeyType::EcdsaP256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        case KeyType::Ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    return nullptr;
}

}  // namespace

Certificate Certificate::generate(const CertSpec& spec) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(make_key(spec.key));
    check(key != nullptr, "key generation");
    Owned<X509, X509_free> cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);

    // The top bit is cleared so the 16 random bytes read as a positive DER INTEGER.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    Owned<BIGNUM, BN_free> serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get()));

    // Both offsets count days from now, so a negative valid_from_days backdates the certificate
    // and a negative valid_to_days yields one that has already expired.
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), spec.valid_from_days, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), spec.valid_to_days, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.name.c_str()),
                               -1, -1, 0);
    // Issuer equals subject and the key below signs it, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = "DNS:" + spec.name + ",IP:127.0.0.1,IP:::1";
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
    check(ext && X509_add_ext(cert.get(), ext.get(), -1) == 1, "subject alternative name");

    // Ed25519 signs the whole message itself, so OpenSSL takes a null digest for it.
    const EVP_MD* digest = spec.key == KeyType::Ed25519 ? nullptr : EVP_sha256();
    check(X509_sign(cert.get(), key.get(), digest) > 0, "signature");

    Certificate out;
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer, which is copied and then released with
    // OPENSSL_free.
    const int der_length = i2d_X509(cert.get(), &der);
    check(der_length > 0, "DER encoding");
    out.der.assign(der, der + der_length);
    OPENSSL_free(der);

    // 32 digest bytes become uppercase hex pairs joined by colons, e.g. "AB:01:…", 95 characters
    // in all; pair holds ":XX" plus the terminator.
    unsigned char sha[32];
    EVP_Digest(out.der.data(), out.der.size(), sha, nullptr, EVP_sha256(), nullptr);
    for (int i = 0; i < 32; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", sha[i]);
        out.fingerprint += pair;
    }
    out.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    out.key_pem = to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

// The file names are fixed, so writing into the same directory again replaces the previous
// cert.pem and key.pem.
std::pair<std::filesystem::path, std::filesystem::path> Certificate::write_files(
    const std::filesystem::path& dir) const {
    std::filesystem::create_directories(dir);
    auto cert_path = dir / "cert.pem";
    auto key_path = dir / "key.pem";
    std::ofstream(cert_path, std::ios::binary) << cert_pem;
    std::ofstream(key_path, std::ios::binary) << key_pem;
    return {cert_path, key_path};
}

}  // namespace vyr::test
