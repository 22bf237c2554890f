#pragma once
// What the two head harnesses share: a head's fields name by name, and a head read from bytes the way the relay
// reads it.

#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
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

// A whole head given at once to one of the relay's head parsers (a head the relay wrote, which no read buffer
// holds back); none unless the head is complete and sound.
template <bool IsRequest>
bool read_whole_head(relay::HeadParser<IsRequest>& parser, std::string_view bytes) {
    std::size_t parsed = 0;
    boost::system::error_code ec;
    relay::put_head(parser, bytes, parsed, ec);
    return !ec && parser.is_header_done();
}

// Reads a head as the relay does, `step` bytes at a time at most (as they come out of the socket or of TLS
// records) into a read buffer of kReadBufferLimit: what the parser has not used stays in front of the next
// bytes. True once the head is complete and sound. A parser that leaves the buffer full without an outcome
// would stall the relay's read.
template <bool IsRequest>
bool read_head_in_pieces(relay::HeadParser<IsRequest>& parser, std::string_view bytes, std::size_t step) {
    std::string buffer;
    std::size_t parsed = 0;
    for (std::size_t fed = 0; fed < bytes.size();) {
        const std::string_view piece = bytes.substr(fed, std::min(step, relay::kReadBufferLimit - buffer.size()));
        VYR_CHECK(!piece.empty());
        fed += piece.size();
        buffer += piece;
        boost::system::error_code ec;
        buffer.erase(0, relay::put_head(parser, buffer, parsed, ec));
        if (ec != http::error::need_more) return !ec;
    }
    return false;
}

}  // namespace vyr::fuzz
