// The framing rules and the window's head check on their own, without sockets: each head given whole and
// again one byte at a time, since a peer chooses how its bytes arrive.

#include <gtest/gtest.h>

#include "vyr/relay/framing.hpp"

namespace vyr::relay {
namespace {

using State = RequestHeadReader::State;

// One request head and the verdict the reader must reach. refusal is compared only for Refuse and
// framing only for Serve, so other cases leave them at their defaults.
struct HeadCase {
    std::string_view name;
    std::string head;
    State state;
    unsigned refusal = 0;
    Framing framing = {};
    // Lets gtest print the case name instead of a byte dump of the struct.
    friend void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }
};

// Adds a Host field and the closing blank line: request("") gives "POST / HTTP/1.1\r\nHost:
// h\r\n\r\n".
std::string request(std::string_view fields, std::string_view line = "POST / HTTP/1.1") {
    return std::string(line) + "\r\nHost: h\r\n" + std::string(fields) + "\r\n";
}

// Fields X-0, X-1 and so on. With the Host field that request adds, 99 of them make 100 fields and
// 100 make 101, the two sides of the limit tested below.
std::string many_fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
}

// Framing reads {length kind, fixed length, coding list}. The list drops empty elements and joins
// fields with ", ", as in "gzip, Chunked". The long target is the slash plus 65,534 bytes.
const HeadCase kHeadCases[] = {
    {"NoBody", request(""), State::Serve},
    {"Length", request("Content-Length: 5\r\n"), State::Serve, 0, {BodyLength::Fixed, 5, ""}},
    {"LengthListOfOneValue", request("Content-Length: 5 , 5\r\n"), State::Serve, 0, {BodyLength::Fixed, 5, ""}},
    {"LengthsDiffering", request("Content-Length: 5, 6\r\n"), State::Refuse, 400},
    {"LengthEmpty", request("Content-Length: \r\n"), State::Refuse, 400},
    {"Chunked", request("Transfer-Encoding: chunked\r\n"), State::Serve, 0, {BodyLength::Chunked, 0, "chunked"}},
    {"CodingsOverTwoFields", request("Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n"), State::Serve, 0,
     {BodyLength::Chunked, 0, "gzip, Chunked"}},
    {"EmptyElementsLeftOut", request("Transfer-Encoding: ,gzip ,, chunked\r\n"), State::Serve, 0,
     {BodyLength::Chunked, 0, "gzip, chunked"}},
    // Valid, but Beast's parser would not find chunked behind it: where the two could read a body differently,
    // the request is refused.
    {"CodingWithParameters", request("Transfer-Encoding: x;a=1, chunked\r\n"), State::Refuse, 400},
    // In fields of their own Beast reads chunked last, but the list the bastion would get hides it.
    {"CodingWithParametersInAFieldOfItsOwn", request("Transfer-Encoding: x;a=1\r\nTransfer-Encoding: chunked\r\n"),
     State::Refuse, 400},
    {"NotChunkedLast", request("Transfer-Encoding: gzip\r\n"), State::Refuse, 400},
    {"ChunkedThenGzip", request("Transfer-Encoding: chunked, gzip\r\n"), State::Refuse, 400},
    {"ChunkedTwice", request("Transfer-Encoding: chunked, chunked\r\n"), State::Refuse, 400},
    {"ChunkedWithParameter", request("Transfer-Encoding: chunked;q=1\r\n"), State::Refuse, 400},
    {"CodingNotAToken", request("Transfer-Encoding: g(z), chunked\r\n"), State::Refuse, 400},
    {"CodingsEmpty", request("Transfer-Encoding: \r\n"), State::Refuse, 400},
    {"ChunkedAndLength", request("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), State::Refuse, 400},
    {"CodingThenLength", request("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), State::Refuse, 400},
    {"ChunkedInHttp10", request("Transfer-Encoding: chunked\r\n", "POST / HTTP/1.0"), State::Refuse, 400},
    {"HundredFields", request(many_fields(99), "GET / HTTP/1.1"), State::Serve},
    {"HundredAndOneFields", request(many_fields(100), "GET / HTTP/1.1"), State::Refuse, 431},
    {"TargetTooLong", request("", "GET /" + std::string(65'534, 't') + " HTTP/1.1"), State::Refuse, 414},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", State::Close},
    {"HalfAHead", "GET / HTTP/1.1\r\nHost: h\r\n", State::Close},
};

class RequestHeads : public ::testing::TestWithParam<HeadCase> {
protected:
    // Refusal status and framing are compared only in the state where they carry a meaning.
    static void expect_verdict(const RequestHeadReader& reader, const HeadCase& c) {
        ASSERT_EQ(reader.state(), c.state);
        if (c.state == State::Refuse) {
            EXPECT_EQ(reader.refusal(), c.refusal);
        }
        if (c.state == State::Serve) {
            EXPECT_EQ(reader.framing(), c.framing);
        }
    }
};

TEST_P(RequestHeads, GetTheSameVerdictWhole) {
    const auto& c = GetParam();
    RequestHeadReader reader;
    // "body" after the head shows the reader stops at the blank line. put returns how many bytes
    // it used, and the rest must be the body exactly.
    const std::string bytes = c.head + "body";
    const std::size_t used = reader.put(bytes);
    // A head that never ends stays Pending, and put_eof forces the verdict, which is Close for
    // HalfAHead.
    if (reader.state() == State::Pending) reader.put_eof();
    expect_verdict(reader, c);
    if (c.state == State::Serve) {
        EXPECT_EQ(bytes.substr(used), "body");
    }
}

TEST_P(RequestHeads, GetTheSameVerdictOneByteAtATime) {
    const auto& c = GetParam();
    RequestHeadReader reader;
    // A reader hands back what it has not used with the next byte, as the relay's buffer does.
    std::string pending;
    for (const char byte : c.head) {
        // Once a verdict is reached, no further byte is given.
        if (reader.state() != State::Pending) break;
        pending += byte;
        // Drops only the bytes the reader used, so those it left are offered again with the next
        // byte.
        pending.erase(0, reader.put(pending));
    }
    if (reader.state() == State::Pending) reader.put_eof();
    expect_verdict(reader, c);
}

// Instances are named after their cases, so each name must be a valid test identifier.
INSTANTIATE_TEST_SUITE_P(Framing, RequestHeads, ::testing::ValuesIn(kHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A response head, whether it answers a HEAD request, and the framing or fault body_framing must
// give. A default Framing is what a response without a body gets.
struct AnswerCase {
    std::string_view name;
    std::string head;
    bool head_request;
    std::expected<Framing, FramingFault> framing;
    friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

// A response that has neither a length nor chunked last is read until the connection closes; the
// same request head is refused.
const AnswerCase kAnswerCases[] = {
    {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, Framing{BodyLength::Fixed, 5, ""}},
    {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     Framing{BodyLength::Chunked, 0, "gzip, chunked"}},
    {"NeitherField", "HTTP/1.1 200 OK\r\n\r\n", false, Framing{BodyLength::UntilClose, 0, ""}},
    {"NotChunkedLast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false,
     Framing{BodyLength::UntilClose, 0, "chunked, gzip"}},
    {"AnswerToHead", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, Framing{}},
    {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, Framing{}},
    {"NotModified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, Framing{}},
    {"CodingThenLength", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", false,
     std::unexpected(FramingFault::LengthAndTransferEncoding)},
    {"ChunkedFromHttp10", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     std::unexpected(FramingFault::TransferEncodingInHttp10)},
    // The window would get the codings as one list, which hides the final chunked from its parser.
    {"CodingWithParametersInAFieldOfItsOwn",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: x;a=1\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     std::unexpected(FramingFault::BadTransferEncoding)},
    {"ChunkedTwiceInOneField", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip, chunked\r\n\r\n", false,
     std::unexpected(FramingFault::ChunkedTwice)},
};

class AnswerHeads : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerHeads, AreFramedByTheirFieldsAndStatus) {
    const auto& c = GetParam();
    ResponseParser parser;
    // skip marks the answer as one to a HEAD request, so a Content-Length does not make the parser
    // wait for a body.
    parser.skip(c.head_request);
    std::size_t parsed = 0;
    boost::system::error_code ec;
    // The head must parse without error, so any fault comes from body_framing, not from the
    // parser.
    put_head(parser, c.head, parsed, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(body_framing(parser, c.head_request), c.framing);
}

INSTANTIATE_TEST_SUITE_P(Framing, AnswerHeads, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr::relay
