#pragma once
// The test bastion: an HTTPS and WebSocket server that records every request head it receives and answers
// as the test asks, including on purpose badly.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vyr/test/servers.hpp"

namespace vyr::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    unsigned version = 11;
    Headers headers;             // names and values as received, in order
    std::string body;            // up to the first 64 KiB
    std::uint64_t body_size = 0;

    // Every value of a header, by case-insensitive name.
    std::vector<std::string> values(std::string_view name) const;
};

struct Reply {
    enum class Body {
        Fixed,    // `body`, with Content-Length
        Chunked,  // `chunks`, chunked transfer coding
        UntilClose,  // `body`, no framing: the connection closes after it
        Huge,     // `size` bytes of a repeating pattern, with Content-Length
        Endless,  // chunked, until the peer goes away
        None,     // head only (101, 204, 304 or HEAD answers)
    };
    enum class Misbehaviour {
        None,
        CloseWithoutAnswer,  // closes right after reading the request
        NeverAnswer,         // reads the request and keeps the connection open, silent
        ResetMidBody,        // half of `body` after a full Content-Length head, then a reset
        WebSocketEcho,       // accepts the upgrade and echoes every message
        RawEcho,             // writes the head (status 101 expected) and `after_head`, then echoes bytes;
                             // once the peer sends its TLS close, writes `after_eof` and closes with a TLS
                             // close; a bare TCP end is a truncation: it closes at once, without a word
        Raw,                 // writes `after_head` as the whole answer, with no head of its own, `piece` bytes
                             // a write (all at once when 0), then `filler` `repeat` times; each write is a TLS
                             // record of its own (or several, past 16 KiB); then closes with a TLS close
    };

    unsigned status = 200;
    Headers headers;
    Body body_kind = Body::Fixed;
    std::string body = "ok";
    std::vector<std::string> chunks;
    std::uint64_t size = 0;
    Misbehaviour misbehaviour = Misbehaviour::None;
    std::string after_head;
    std::string after_eof;
    std::size_t piece = 0;
    std::string filler;
    std::uint64_t repeat = 0;
};

class HttpBastion {
public:
    using Responder = std::function<Reply(const RecordedRequest&)>;

    // Listens on `address` at `port` (0: a port the system picks); throws when it cannot bind.
    explicit HttpBastion(Certificate certificate, Responder responder = {}, int threads = 2,
                         std::string address = "127.0.0.1", std::uint16_t port = 0);

    std::uint16_t port() const { return server_.port(); }
    void set_certificate(const Certificate& certificate) { server_.set_certificate(certificate); }
    void set_responder(Responder responder);

    std::vector<RecordedRequest> requests() const;
    // Waits up to five seconds for at least `count` recorded requests.
    bool wait_for_requests(std::size_t count) const;
    int handshakes() const { return server_.handshakes(); }

private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        Responder responder;
        std::vector<RecordedRequest> requests;
    };
    std::shared_ptr<Shared> shared_;
    TlsServer server_;
};

}  // namespace vyr::test
