#pragma once
// The three ways reaching the bastion fails, each with the text it carries.

#include <string>

namespace vyr::relay {

struct RelayError {
    enum class Kind { CertMismatch, Unreachable, TlsFailed };

    Kind kind;
    // CertMismatch: the presented certificate's fingerprint in display form (empty when none was seen).
    // Unreachable, TlsFailed: the reason.
    std::string text;

    static RelayError cert_mismatch(std::string fingerprint) { return {Kind::CertMismatch, std::move(fingerprint)}; }
    static RelayError unreachable(std::string reason) { return {Kind::Unreachable, std::move(reason)}; }
    static RelayError tls_failed(std::string reason) { return {Kind::TlsFailed, std::move(reason)}; }

    friend bool operator==(const RelayError&, const RelayError&) = default;
};

// The French display text of an error, with the carried text in place unescaped.
std::string error_text(const RelayError& error);

}  // namespace vyr::relay
