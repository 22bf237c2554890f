#pragma once
// Trust rests on the pin alone: no chain, name, date or revocation is checked, but the handshake signature
// is still verified against the presented certificate's key.

#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::relay {

// The server-certificate check of one connection: records the leaf's fingerprint, then accepts it when it
// matches the pin (or always, without a pin).
class PinVerifier {
public:
    explicit PinVerifier(std::optional<std::string> pinned) : pinned_(std::move(pinned)) {}

    // The pin in comparison form; none accepts every certificate.
    const std::optional<std::string>& pinned() const { return pinned_; }
    // Display form of the last end-entity certificate checked; none before the first check.
    std::optional<std::string> seen() const;

    // Records the fingerprint of `leaf_der`, then decides. Called by the TLS library during the handshake.
    bool check_certificate(std::span<const unsigned char> leaf_der);

    // The handshake signature schemes offered and accepted, in order of preference (TLS names).
    static std::vector<std::string_view> signature_schemes();

    void describe(std::ostream& out) const;

private:
    friend struct PinVerifierHooks;

    std::optional<std::string> pinned_;
    std::vector<unsigned char> leaf_as_sent_;  // handshake thread only, until the check
    mutable std::mutex seen_mutex_;
    std::optional<std::string> seen_;
};

}  // namespace vyr::relay
