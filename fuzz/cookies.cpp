// Both cookie rewriters, fed any bytes, against the value worked out by hand from the rules (cookie_rules.hpp):
// every piece, in order, trimmed, the session cookie renamed; the bastion's side without its Secure attributes
// and with no control byte (tab aside).
// - Both are stable: rewriting their own result changes nothing.
#include "check.hpp"
#include "cookie_rules.hpp"
#include "vyr/relay/cookies.hpp"

namespace {

using vyr::relay::rewrite_request_cookie;
using vyr::relay::rewrite_set_cookie;

void check_request_side(std::string_view value) {
    const std::string rewritten = rewrite_request_cookie(value);
    VYR_CHECK(rewritten == vyr::fuzz::expected_request_cookie(value));
    VYR_CHECK(rewrite_request_cookie(rewritten) == rewritten);
}

void check_response_side(std::string_view value) {
    const auto rewritten = rewrite_set_cookie(value);
    VYR_CHECK(rewritten == vyr::fuzz::expected_set_cookie(value));
    if (rewritten) VYR_CHECK(rewrite_set_cookie(*rewritten) == rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value = vyr::fuzz::as_text(data, size);
    check_request_side(value);
    check_response_side(value);
    return 0;
}
