/*
 * Turns a RelayError into the French message shown to the user: its kind picks the wording, and
 * its text is appended.
 */
#include "vyr/relay/error.hpp"

namespace vyr::relay {

std::string error_text(const RelayError& error) {
    switch (error.kind) {
        case RelayError::Kind::CertMismatch:
            return "le certificat du serveur a changé (nouvelle empreinte : " + error.text + ")";
        case RelayError::Kind::Unreachable:
            return "serveur injoignable : " + error.text;
        case RelayError::Kind::TlsFailed:
            return "échec de la connexion sécurisée : " + error.text;
    }
    // A kind outside the three cases falls through the switch and yields an empty string.
    return {};
}

}  // namespace vyr::relay
