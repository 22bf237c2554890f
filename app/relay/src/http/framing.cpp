// Message framing by RFC 9112 §6 for both directions: what delimits a body that arrives, and what delimits it
// as the relay sends it on, so that the receiver reads exactly the bytes the sender meant.

// GCC with the sanitizers takes the empty boost::optional that Beast's content_length() returns for a field
// "maybe used uninitialized" (a known false positive of boost::optional): silenced for this file alone, before
// Beast's headers, where the warning is placed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "vyr/relay/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <vector>

namespace vyr::relay {
namespace {

using FieldRange = std::pair<http::fields::const_iterator, http::fields::const_iterator>;

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Calls `element` with each non-empty element of a comma-separated list, trimmed.
template <class Each>
void for_each_element(std::string_view list, Each&& element) {
    for (;;) {
        const auto comma = list.find(',');
        if (const auto item = trim_ows(list.substr(0, comma)); !item.empty()) element(item);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// The same over the values of several fields of one name, which form one list.
template <class Each>
void for_each_element(FieldRange fields, Each&& element) {
    for (auto field = fields.first; field != fields.second; ++field) for_each_element(field->value(), element);
}

// The coding's name, without its parameters.
std::string_view coding_name(std::string_view coding) { return trim_ows(coding.substr(0, coding.find(';'))); }

struct Codings {
    std::string list;          // joined by ", "
    std::size_t chunked = 0;   // how many are chunked
    bool chunked_last = false;
    bool valid = true;
};

// transfer-coding = token *( OWS ";" OWS transfer-parameter ). No coding in use takes parameters, and the
// HTTP parser reads a list that holds one as not chunked: a coding with parameters is refused, so that both
// sides of the relay read the list the same way.
Codings read_codings(FieldRange fields) {
    Codings out;
    for_each_element(fields, [&](std::string_view item) {
        const std::string_view name = coding_name(item);
        bool token = !name.empty();
        for (unsigned char c : name) token = token && is_tchar(c);
        const bool chunked = boost::beast::iequals(name, "chunked");
        out.valid = out.valid && token && name.size() == item.size();
        out.chunked += chunked;
        out.chunked_last = chunked;
        if (!out.list.empty()) out.list += ", ";
        out.list += item;
    });
    return out;
}

// Content-Length = 1*DIGIT, which a list of one repeated value may stand for (RFC 9110 §8.6).
std::optional<std::uint64_t> read_length(FieldRange fields, bool& valid) {
    std::optional<std::uint64_t> length;
    for (auto field = fields.first; field != fields.second; ++field) {
        // An empty value is no number, not an empty list.
        if (trim_ows(field->value()).empty()) valid = false;
    }
    for_each_element(fields, [&](std::string_view item) {
        std::uint64_t value = 0;
        for (unsigned char c : item) {
            if (c < '0' || c > '9' || value > (UINT64_MAX - (c - '0')) / 10) {
                valid = false;
                return;
            }
            value = value * 10 + (c - '0');
        }
        if (length && *length != value) valid = false;
        length = value;
    });
    return length;
}

std::expected<Framing, FramingFault> message_framing(const http::fields& head, unsigned version, bool request,
                                                     bool bodiless) {
    const auto te = head.equal_range(http::field::transfer_encoding);
    const auto cl = head.equal_range(http::field::content_length);
    const bool has_te = te.first != te.second;
    const bool has_cl = cl.first != cl.second;

    bool length_valid = true;
    const auto length = read_length(cl, length_valid);
    if (has_cl && !length_valid) return std::unexpected(FramingFault::BadContentLength);
    const Codings codings = has_te ? read_codings(te) : Codings{};
    if (has_te) {
        if (has_cl) return std::unexpected(FramingFault::LengthAndTransferEncoding);
        if (version < 11) return std::unexpected(FramingFault::TransferEncodingInHttp10);
        if (!codings.valid) return std::unexpected(FramingFault::BadTransferEncoding);
        if (codings.chunked > 1) return std::unexpected(FramingFault::ChunkedTwice);
    }
    if (bodiless) return Framing{};
    if (has_te) {
        if (codings.chunked_last) return Framing{BodyLength::Chunked, 0, codings.list};
        if (request) return std::unexpected(FramingFault::NotChunkedLast);
        return Framing{BodyLength::UntilClose, 0, codings.list};
    }
    if (has_cl) return Framing{BodyLength::Fixed, *length, {}};
    return Framing{request ? BodyLength::None : BodyLength::UntilClose, 0, {}};
}

// Whether a parser that has read a head reads its body as `framing` says.
template <bool IsRequest>
bool reads_as(const http::basic_parser<IsRequest>& parser, const Framing& framing) {
    if (parser.is_done()) return framing.length == BodyLength::None || framing == Framing{BodyLength::Fixed, 0, {}};
    // The length Beast read, or none (all ones stands for none: no length that large is ever accepted).
    const std::uint64_t length = parser.content_length().value_or(UINT64_MAX);
    switch (framing.length) {
        case BodyLength::None:
            return false;
        case BodyLength::Fixed:
            return !parser.chunked() && length == framing.size;
        case BodyLength::Chunked:
            return parser.chunked();
        case BodyLength::UntilClose:
            return !parser.chunked() && length == UINT64_MAX;
    }
    return false;
}

template <bool IsRequest>
std::expected<Framing, FramingFault> checked(const http::basic_parser<IsRequest>& parser,
                                             std::expected<Framing, FramingFault> framing) {
    if (framing && !reads_as(parser, *framing)) return std::unexpected(FramingFault::ParserDisagrees);
    return framing;
}

// The field values of one name, when there is exactly one.
std::optional<std::string_view> single_value(const http::fields& head, http::field name) {
    const auto [first, last] = head.equal_range(name);
    if (first == last || std::next(first) != last) return std::nullopt;
    return std::string_view(first->value());
}

}  // namespace

std::string_view framing_fault_text(FramingFault fault) {
    switch (fault) {
        case FramingFault::LengthAndTransferEncoding:
            return "réponse mal délimitée (Transfer-Encoding et Content-Length ensemble)";
        case FramingFault::TransferEncodingInHttp10:
            return "réponse mal délimitée (Transfer-Encoding en HTTP/1.0)";
        case FramingFault::NotChunkedLast:
            return "réponse mal délimitée (chunked n'est pas le dernier codage)";
        case FramingFault::ChunkedTwice:
            return "réponse mal délimitée (chunked appliqué plusieurs fois)";
        case FramingFault::BadTransferEncoding:
            return "réponse mal délimitée (Transfer-Encoding invalide)";
        case FramingFault::BadContentLength:
            return "réponse mal délimitée (Content-Length invalide)";
        case FramingFault::ParserDisagrees:
            return "réponse mal délimitée (longueur ambiguë)";
    }
    return "réponse mal délimitée";
}

std::expected<Framing, FramingFault> request_framing(const http::request_header<>& head) {
    return message_framing(head, head.version(), true, false);
}

namespace {
// Statuses whose answers never have a body, whatever their fields say.
bool bodiless_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }
}  // namespace

std::expected<Framing, FramingFault> answer_framing(const http::response_header<>& head, bool head_request) {
    return message_framing(head, head.version(), false, head_request || bodiless_status(head.result_int()));
}

std::expected<Framing, FramingFault> body_framing(const HeadParser<true>& parser) {
    return checked(parser, request_framing(parser.get()));
}

std::expected<Framing, FramingFault> body_framing(const HeadParser<false>& parser, bool head_request) {
    return checked(parser, answer_framing(parser.get(), head_request));
}

SentFraming framing_to_send(const Framing& read, unsigned receiver_minor) {
    const bool http11 = receiver_minor >= 1;
    switch (read.length) {
        case BodyLength::None:
        case BodyLength::Fixed:
            return {read, false};
        case BodyLength::Chunked:
            if (http11) return {read, false};
            return {Framing{BodyLength::UntilClose, 0, {}}, true};
        case BodyLength::UntilClose: {
            // Chunked once more, an HTTP/1.1 window's connection outlives the body. Codings that hold
            // chunked already cannot take it again: that body goes on as it came, ended by closing.
            if (!http11) return {Framing{BodyLength::UntilClose, 0, {}}, true};
            if (read.codings.empty()) return {Framing{BodyLength::Chunked, 0, "chunked"}, false};
            bool has_chunked = false;
            for_each_element(std::string_view(read.codings), [&](std::string_view item) {
                has_chunked = has_chunked || boost::beast::iequals(coding_name(item), "chunked");
            });
            if (has_chunked) return {read, true};
            return {Framing{BodyLength::Chunked, 0, read.codings + ", chunked"}, false};
        }
    }
    return {read, true};
}

bool put_framing(http::fields& head, const Framing& framing, unsigned receiver_minor) {
    const bool http11 = receiver_minor >= 1;
    std::optional<std::string> length;
    std::optional<std::string> codings;
    switch (framing.length) {
        case BodyLength::None:
            if (!http11) head.erase(http::field::transfer_encoding);
            return true;
        case BodyLength::Fixed:
            length = std::to_string(framing.size);
            break;
        case BodyLength::Chunked:
        case BodyLength::UntilClose:
            if (http11 && !framing.codings.empty()) codings = framing.codings;
            break;
    }
    const bool te_right = codings ? single_value(head, http::field::transfer_encoding) == *codings
                                  : head.count(http::field::transfer_encoding) == 0;
    const bool cl_right = length ? single_value(head, http::field::content_length) == *length
                                 : head.count(http::field::content_length) == 0;
    if (te_right && cl_right) return true;
    // The codings of several fields, or of one spaced otherwise, make a longer list than any of them.
    if (codings && !fits_field("transfer-encoding", *codings)) return false;
    head.erase(http::field::transfer_encoding);
    head.erase(http::field::content_length);
    if (codings) head.insert(http::field::transfer_encoding, *codings);
    if (length) head.insert(http::field::content_length, *length);
    return true;
}

bool put_answer_framing(http::response_header<>& head, const Framing& framing, unsigned receiver_minor) {
    if (bodiless_status(head.result_int())) {
        head.erase(http::field::transfer_encoding);
        head.erase(http::field::content_length);
        return true;
    }
    return put_framing(head, framing, receiver_minor);
}

void RequestHeadReader::put_eof() {
    if (state_ == State::Pending) state_ = State::Close;
}

std::size_t RequestHeadReader::put(std::string_view bytes) {
    if (state_ != State::Pending || bytes.empty()) return 0;
    boost::system::error_code ec;
    const std::size_t used = put_head(parser_, bytes, parsed_, ec);
    if (ec == http::error::need_more) return used;
    if (ec) {
        // Beast refuses the HTTP/2 preface as a bad version before the head ends; its bytes are unused.
        if (ec == http::error::bad_version && bytes.substr(used).starts_with("PRI * HTTP/2.0")) {
            state_ = State::Close;
        } else {
            state_ = State::Refuse;
            refusal_ = ec == http::error::header_limit ? 431 : 400;
        }
        return used;
    }
    decide();
    return used;
}

void RequestHeadReader::decide() {
    const auto& head = parser_.get();
    state_ = State::Refuse;
    refusal_ = 400;
    if (head.version() != 10 && head.version() != 11) return;
    for (unsigned char c : head.target())
        if (c < 0x21 || c > 0x7E) return;
    if (head.target().size() > kMaxTargetLength) {
        refusal_ = 414;
        return;
    }
    auto framing = body_framing(parser_);
    if (!framing) return;
    framing_ = std::move(*framing);
    state_ = State::Serve;
    refusal_ = 0;
}

}  // namespace vyr::relay
