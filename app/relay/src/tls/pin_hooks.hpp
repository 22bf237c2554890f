#pragma once
// The OpenSSL callbacks of a connection's configuration, which reach its PinVerifier through their user
// argument.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "vyr/relay/pin.hpp"

namespace vyr::relay {

struct PinVerifierHooks {
    // The message callback: keeps the leaf certificate exactly as the server sent it.
    static void on_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                           void* arg);
    // The certificate verification callback: the pin check and nothing else.
    static int on_verify(X509_STORE_CTX* store, void* arg);
};

}  // namespace vyr::relay
