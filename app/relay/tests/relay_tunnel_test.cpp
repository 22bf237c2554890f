// Upgraded connections through the relay: when a tunnel starts, that it carries bytes both ways unchanged
// and in order, passes a half-close on, and outlives the relay's listener.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <random>

#include "relay_fixture.hpp"

namespace vyr::relay::testing {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

Reply raw_echo(std::string after_head = "", std::string after_eof = "") {
    return Reply{.status = 101,
                 .headers = {{"Connection", "Upgrade"},
                             {"Upgrade", "vyr-echo"},
                             {"Strict-Transport-Security", "max-age=60"},
                             {"Set-Cookie", "__Host-vyr_session=s; Secure"}},
                 .body_kind = Reply::Body::None,
                 .misbehaviour = Reply::Misbehaviour::RawEcho,
                 .after_head = std::move(after_head),
                 .after_eof = std::move(after_eof)};
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator());
    return out;
}

class RelayTunnel : public RelayFixture {
protected:
    // Asks for an upgrade on a new connection, with `behind` sent in the same write right after the head,
    // and reads the 101 answer.
    std::unique_ptr<HttpConnection> upgrade(std::string_view behind = "") {
        auto connection = std::make_unique<HttpConnection>(port());
        connection->send("GET /tunnel HTTP/1.1\r\nHost: " + authority() +
                         "\r\nConnection: Upgrade\r\nUpgrade: vyr-echo\r\n\r\n" + std::string(behind));
        auto res = connection->read_response();
        EXPECT_EQ(res ? res->result_int() : 0u, 101u);
        if (res) switched = std::move(*res);
        return connection;
    }

    // Sends `bytes` and reads as many back.
    std::string echo(HttpConnection& connection, const std::string& bytes) {
        connection.send(bytes);
        return connection.read_exactly(bytes.size());
    }

    Response switched;  // the last 101 answer
};

TEST_F(RelayTunnel, CarriesBytesBothWaysUnchangedWithWhatCameBehindEitherHeadFirst) {
    bastion.set_responder([](const RecordedRequest&) { return raw_echo("from the bastion, behind its head|"); });
    auto connection = upgrade("from the window, behind its head|");
    // The 101 itself is rewritten like any answer.
    EXPECT_TRUE(values(switched, "strict-transport-security").empty());
    EXPECT_EQ(values(switched, "set-cookie"), std::vector<std::string>{"vyr_session=s"});
    EXPECT_EQ(values(switched, "upgrade"), std::vector<std::string>{"vyr-echo"});

    EXPECT_EQ(connection->read_exactly(34), "from the bastion, behind its head|");
    EXPECT_EQ(connection->read_exactly(33), "from the window, behind its head|");

    const std::string every_byte = random_bytes(300'000);
    EXPECT_TRUE(echo(*connection, every_byte) == every_byte);
    EXPECT_EQ(echo(*connection, "and once more"), "and once more");
}

// A window that is done sending still gets the rest of what the bastion has to say, then the end. The test
// bastion, like a server on OpenSSL, takes a TCP end without a TLS close as a truncation and sends nothing
// more; so its last bytes arrive only when the relay ends the bastion side with a TLS close.
TEST_F(RelayTunnel, PassesTheWindowsHalfCloseOnAsATlsCloseAndKeepsTheOtherWayOpen) {
    const std::string last_words = "the bastion's last words|" + random_bytes(200'000);
    bastion.set_responder([&](const RecordedRequest&) { return raw_echo("", last_words); });
    auto connection = upgrade();
    EXPECT_EQ(echo(*connection, "ping"), "ping");
    connection->shutdown_send();
    EXPECT_TRUE(connection->read_until_close() == last_words);
}

TEST_F(RelayTunnel, OutlivesTheRelaysListener) {
    bastion.set_responder([](const RecordedRequest&) { return raw_echo(); });
    auto connection = upgrade();
    EXPECT_EQ(echo(*connection, "before"), "before");

    const auto stopped_port = port();
    stop_relay(std::move(*relay));
    relay.reset();
    EXPECT_TRUE(eventually([&] {
        try {
            HttpConnection refused(stopped_port);
            return false;
        } catch (const boost::system::system_error&) {
            return true;
        }
    }));
    EXPECT_EQ(echo(*connection, "after"), "after");
}

TEST_F(RelayTunnel, CarriesAWebSocketConversation) {
    bastion.set_responder([](const RecordedRequest&) { return Reply{.misbehaviour = Reply::Misbehaviour::WebSocketEcho}; });
    asio::io_context context;
    websocket::stream<asio::ip::tcp::socket> ws(context);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port()});
    ws.handshake(authority(), "/ws");

    const std::string binary = random_bytes(100'000);
    for (const auto& [text, message] : {std::pair{true, std::string("bonjour, bastion")}, std::pair{false, binary}}) {
        ws.text(text);
        ws.write(asio::buffer(message));
        boost::beast::flat_buffer received;
        ws.read(received);
        EXPECT_EQ(ws.got_text(), text);
        EXPECT_TRUE(boost::beast::buffers_to_string(received.data()) == message);
    }
    ws.close(websocket::close_code::normal);

    const auto seen = recorded();
    EXPECT_EQ(seen.values("upgrade"), std::vector<std::string>{"websocket"});
    EXPECT_EQ(seen.values("host"), std::vector<std::string>{bastion_authority()});
}

// Only a 101 to a request that asked for an upgrade joins the two sides; otherwise the window's connection
// goes on speaking HTTP.
TEST_F(RelayTunnel, StartsOnlyWhenTheWindowAskedAndTheBastionAgreed) {
    const struct {
        std::string_view name;
        Reply answer;
        std::string upgrade_headers;
        unsigned status;  // as the window gets it
    } cases[] = {
        // HTTP cannot go on over a switch the window did not ask for: the error page takes its place.
        {"SwitchWithoutBeingAsked", raw_echo(), "", 502},
        {"AskedButRefused", Reply{.body = "no switch"}, "Connection: Upgrade\r\nUpgrade: vyr-echo\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bastion.set_responder([&](const RecordedRequest& req) { return req.target == "/first" ? c.answer : Reply{}; });
        HttpConnection connection(port());
        connection.send("GET /first HTTP/1.1\r\nHost: " + authority() + "\r\n" + c.upgrade_headers + "\r\n");
        auto first = connection.read_response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->result_int(), c.status);

        connection.send("GET /second HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
        auto second = connection.read_response();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->result_int(), 200u);
        EXPECT_EQ(second->body(), "ok");
    }
}

}  // namespace
}  // namespace vyr::relay::testing
