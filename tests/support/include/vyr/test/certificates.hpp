#pragma once
// Certificates made at test time: a fresh key and a self-signed certificate per call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vyr::test {

enum class KeyType { Rsa2048, EcdsaP256, Ed25519 };

struct CertSpec {
    KeyType key = KeyType::EcdsaP256;
    std::string name = "localhost";  // subject CN and DNS name; 127.0.0.1 and ::1 are always in the SAN
    int valid_from_days = -1;        // relative to now
    int valid_to_days = 365;
};

struct Certificate {
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::uint8_t> der;
    std::string fingerprint;  // SHA-256 of the DER, 32 upper-case hex pairs joined by ':'

    static Certificate generate(const CertSpec& spec = {});
    // Writes cert.pem and key.pem into `dir` and returns their paths.
    std::pair<std::filesystem::path, std::filesystem::path> write_files(const std::filesystem::path& dir) const;
};

}  // namespace vyr::test
