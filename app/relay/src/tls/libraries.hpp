#pragma once
// The OpenSSL library contexts that configurations are made in.

#include <openssl/types.h>

namespace vyr::relay::detail {

// The calling thread's library context, one of a fixed set, kept for the thread's life.
OSSL_LIB_CTX* thread_library();

}  // namespace vyr::relay::detail
