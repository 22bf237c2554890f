#pragma once
// How a message's body is delimited on the wire (RFC 9112 §6), decided here for both directions, and the
// bounded reading of heads. Everything here is pure: it reads bytes and heads, never a socket.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::relay {

namespace http = boost::beast::http;

// A request or answer head, all of it: start line and every field, however its bytes arrive.
inline constexpr std::size_t kHeadLimit = 417'792;
// The most a connection's read buffer holds. A head, a chunk-size line with its extensions and the trailer
// block of a chunked body are each held whole before they are parsed, so this is their limit too: a peer
// that sends more is cut off, and no connection holds more whatever its peer sends.
inline constexpr std::size_t kReadBufferLimit = kHeadLimit;
// Header fields in one request head.
inline constexpr std::size_t kMaxRequestFields = 100;
// The longest request target.
inline constexpr std::size_t kMaxTargetLength = 65'534;
// The longest field name or value a Beast header holds: inserting a longer one throws.
inline constexpr std::size_t kMaxFieldPart = 65'533;

// Whether a field of this name and value can be put in a head. Every value the relay makes or lengthens is
// checked with this before it goes in.
inline bool fits_field(std::string_view name, std::string_view value) {
    return name.size() <= kMaxFieldPart && value.size() <= kMaxFieldPart;
}

// How a body is delimited.
enum class BodyLength {
    None,        // no body: a request with neither field, an answer to HEAD, 1xx, 204, 304
    Fixed,       // Content-Length bytes
    Chunked,     // chunked, the last of the transfer codings
    UntilClose,  // an answer that is not chunked last and has no length: it ends when the sender closes
};

struct Framing {
    BodyLength length = BodyLength::None;
    std::uint64_t size = 0;  // Fixed: the body's size
    // The transfer codings of every Transfer-Encoding field, in order, as one list ("gzip, chunked").
    std::string codings;

    friend bool operator==(const Framing&, const Framing&) = default;
};

enum class FramingFault {
    LengthAndTransferEncoding,  // both fields: which one frames the body is the smuggler's choice
    TransferEncodingInHttp10,   // HTTP/1.0 has no transfer codings
    NotChunkedLast,             // a request whose codings do not end in chunked has no length at all
    ChunkedTwice,               // chunked applied more than once
    BadTransferEncoding,        // a transfer coding that is no token, or chunked with parameters
    BadContentLength,           // not a decimal number, or several differing values
    ParserDisagrees,            // the HTTP parser would read the body otherwise than these rules say
};

// What a fault is called on the error page of a bastion answer that has it.
std::string_view framing_fault_text(FramingFault fault);
// The error page's description of an answer head longer than kHeadLimit.
inline constexpr std::string_view kAnswerHeadTooLong = "en-tête de réponse trop long (plus de 408 Kio)";
// The error page's description of an answer whose rewritten head would hold a field longer than kMaxFieldPart.
inline constexpr std::string_view kAnswerFieldTooLong = "champ d'en-tête de réponse trop long une fois réécrit";

// The framing of a window's request; a fault is answered 400 and the connection closed.
std::expected<Framing, FramingFault> request_framing(const http::request_header<>& head);
// The framing of a bastion's answer to a request whose method was HEAD when `head_request`.
std::expected<Framing, FramingFault> answer_framing(const http::response_header<>& head, bool head_request);

// How a body read as `read` goes on to a receiver speaking HTTP/1.`receiver_minor`: unchanged where it can,
// chunked for an HTTP/1.1 receiver when it ended with the sender's close, never with a transfer coding for
// HTTP/1.0. `closes`: the body ends by closing the receiver's connection.
struct SentFraming {
    Framing framing;
    bool closes = false;
};
SentFraming framing_to_send(const Framing& read, unsigned receiver_minor);

// Makes the Transfer-Encoding and Content-Length fields of `head` say `framing` (as framing_to_send gave it)
// to an HTTP/1.`receiver_minor` receiver, so the receiver reads exactly the bytes that follow. Fields that
// already say it stay as and where they are; a body-less message keeps them (a HEAD answer's length) except
// transfer codings, which an HTTP/1.0 receiver never gets. False, with `head` unchanged, when the list of
// codings would be longer than a field can be.
[[nodiscard]] bool put_framing(http::fields& head, const Framing& framing, unsigned receiver_minor);

// The same for an answer: one whose status never has a body (1xx, 204, 304) carries no framing field at all,
// whatever the sender put in it.
[[nodiscard]] bool put_answer_framing(http::response_header<>& head, const Framing& framing, unsigned receiver_minor);

// A head parser whose body streams through a buffer_body. It refuses a field longer than a Beast header can
// hold as a head too large (Beast itself would throw out of the read that parses it), counts a request's
// fields against kMaxRequestFields as they arrive, and drops trailer fields: the relay does not forward them,
// so they must not pile up in the head.
template <bool IsRequest>
class HeadParser : public http::parser<IsRequest, http::buffer_body> {
public:
    HeadParser() { this->body_limit(boost::none); }

private:
    void on_field_impl(http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                       boost::beast::error_code& ec) override {
        if (this->is_header_done()) return;  // a trailer field
        if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart ||
            (IsRequest && ++fields_ > kMaxRequestFields)) {
            ec = http::error::header_limit;
            return;
        }
        this->get().insert(name, name_string, value);
    }

    std::size_t fields_ = 0;
};

using RequestParser = HeadParser<true>;
using ResponseParser = HeadParser<false>;

// Feeds the bytes of a head to `parser` as they arrive and returns how many it used; `parsed` carries the
// count from call to call (zero for a new head). Beast's own header limit counts only the bytes it has not
// parsed yet, and parsed fields leave the buffer, so the limit is lowered here by what has been parsed to
// hold the whole head to kHeadLimit. `ec` is clear once the head is complete, need_more while it is not,
// and header_limit past the limit.
template <bool IsRequest>
std::size_t put_head(http::basic_parser<IsRequest>& parser, std::string_view bytes, std::size_t& parsed,
                     boost::system::error_code& ec) {
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit - parsed));
    const std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    parsed += used;
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    return used;
}

// The framing of the head `parser` has read, when the parser will read the body that way too.
std::expected<Framing, FramingFault> body_framing(const HeadParser<true>& parser);
std::expected<Framing, FramingFault> body_framing(const HeadParser<false>& parser, bool head_request);

// A window's request head as the relay's server reads it: parsed as its bytes arrive, then checked. What
// the server cannot serve is refused here, before anything else sees the request.
class RequestHeadReader {
public:
    enum class State {
        Pending,  // the head has not ended
        Serve,    // a head to hand on; its body, if any, follows in the bytes not used
        Refuse,   // answer `refusal()` with an empty body, then close
        Close,    // close without a word (the window left, or spoke HTTP/2)
    };

    // Takes bytes received and not yet used; returns how many belong to the head. Call while Pending.
    std::size_t put(std::string_view bytes);
    // The window ended its side while the head was Pending.
    void put_eof();

    State state() const { return state_; }
    unsigned refusal() const { return refusal_; }       // Refuse: 400, 414 or 431
    const Framing& framing() const { return framing_; }  // Serve: how the body is delimited
    RequestParser& parser() { return parser_; }

private:
    void decide();

    RequestParser parser_;
    std::size_t parsed_ = 0;
    State state_ = State::Pending;
    unsigned refusal_ = 0;
    Framing framing_;
};

}  // namespace vyr::relay
