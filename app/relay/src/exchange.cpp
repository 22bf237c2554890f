// What the exchange templates share that depends on no stream.

#include "exchange.hpp"

namespace vyr::relay::detail {

std::size_t head_length(const http::request_header<>& head) {
    // Method, target and version with their spaces and line end, then each field with ": " and its line end.
    std::size_t length = head.method_string().size() + head.target().size() + 12;
    for (const auto& field : head) length += field.name_string().size() + field.value().size() + 4;
    return length + 2;
}

bool expects_continue(const http::request_header<>& head) {
    const auto expect = head.find(http::field::expect);
    return head.version() == 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace vyr::relay::detail
