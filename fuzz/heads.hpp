#pragma once
// What the two head harnesses share: a head's fields name by name, and a head read from bytes the way the relay
// reads it.

#include <boost/beast/http/fields.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/relay/framing.hpp"

namespace vyr::fuzz {

namespace http = boost::beast::http;

// Values name by name (names in lower case), each as HTTP reads it: without white space at either end, which the
// wire does not keep.
using Values = std::map<std::string, std::vector<std::string>>;

inline std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

inline Values by_name(const http::fields& fields) {
    Values out;
    for (const auto& field : fields) {
        std::string name(field.name_string());
        for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        out[name].emplace_back(trimmed(field.value()));
    }
    return out;
}

// A whole head given at once to one of the relay's head parsers; none unless the head is complete and sound.
template <bool IsRequest>
bool read_whole_head(relay::HeadParser<IsRequest>& parser, std::string_view bytes) {
    std::size_t parsed = 0;
    boost::system::error_code ec;
    relay::put_head(parser, bytes, parsed, ec);
    return !ec && parser.is_header_done();
}

}  // namespace vyr::fuzz
