/*
 * Tests the bastion connection functions against local servers: relay_probe, which reports the
 * fingerprint a server presents, connect_bastion, which accepts a server only when its certificate
 * matches a pin, tls_server_name, and detail::connect_socket. Each test starts a server from the
 * test helpers (TlsServer, a GnuTLS server, or a refused, stalled, silent or plain-text port). It
 * runs the coroutine on a Runtime and checks the std::expected result or its RelayError.
 * Table-driven tests loop under SCOPED_TRACE so a failure names its case. The time-limit tests
 * wait out real limits, and the last test drives thousands of raw connects from four threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <thread>

#include "net/socket.hpp"
#include "runtime.hpp"
#include "vyr/relay/connect.hpp"
#include "vyr/test/servers.hpp"

namespace vyr::relay {
namespace {

namespace asio = boost::asio;
using test::Certificate;
using test::CertSpec;
using test::KeyType;
using test::TlsServer;
using testing::Runtime;
using Kind = RelayError::Kind;

// Targets are the IPv4 loopback literal, so nothing is resolved and, as the ClientHello test
// checks, no server name is sent.
BastionTarget loopback(std::uint16_t port) { return {"127.0.0.1", port}; }

// Turns a display fingerprint into the bare pin form: colons dropped and letters lowered, so
// "AB:0C" becomes "ab0c". Each byte is cast to unsigned char first because std::tolower is
// undefined for negative char values.
std::string lower_hex(std::string_view fingerprint) {
    std::string out;
    for (char c : fingerprint)
        if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The probe must succeed and report the fingerprint even for an expired certificate or one issued
// for another name. The three key types show that the result does not depend on the key algorithm.
TEST(Probe, GivesThePresentedCertificatesFingerprintWhateverItsValidity) {
    const struct {
        const char* what;
        CertSpec spec;
    } cases[] = {
        {"RSA-2048", {KeyType::Rsa2048}},
        {"ECDSA P-256", {KeyType::EcdsaP256}},
        {"Ed25519", {KeyType::Ed25519}},
        {"expired", {KeyType::EcdsaP256, "localhost", -30, -1}},
        {"issued for another name", {KeyType::EcdsaP256, "bastion.elsewhere.example"}},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh certificate and server for each case, so no case can be answered by another
        // case's server.
        const auto cert = Certificate::generate(c.spec);
        TlsServer server({.certificate = cert});
        auto seen = runtime.run(relay_probe(loopback(server.port())));
        ASSERT_TRUE(seen.has_value()) << error_text(seen.error());
        EXPECT_EQ(*seen, cert.fingerprint);
        // The length is checked as well as the text: each key type must give a display form of the
        // same length.
        EXPECT_EQ(seen->size(), 95u);
    }
}

// One server and one certificate serve every case; only the pin text changes. The colon form, the
// bare lower-case form and the spaced form are accepted. Another certificate's fingerprint, an
// empty pin, a pin with no hex digit and a labelled pin are refused.
TEST(Pin, AcceptsItsCertificateInAnyTextFormAndRefusesEveryOther) {
    const auto cert = Certificate::generate({KeyType::Rsa2048});
    // Built only to supply a well-formed fingerprint that cannot match the server's certificate.
    const auto other = Certificate::generate();
    TlsServer server({.certificate = cert});
    const struct {
        const char* what;
        std::string pin;
        bool accepted;
    } cases[] = {
        {"display form", cert.fingerprint, true},
        {"lower case without colons", lower_hex(cert.fingerprint), true},
        {"spaces between pairs", [&] {
             std::string s = cert.fingerprint;
             std::replace(s.begin(), s.end(), ':', ' ');
             return s;
         }(), true},
        {"another certificate", other.fingerprint, false},
        {"empty", "", false},
        {"no hexadecimal digit", "zz:zz", false},
        {"a label in front", "SHA256=" + cert.fingerprint, false},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = runtime.run(connect_bastion(loopback(server.port()), c.pin));
        if (c.accepted) {
            ASSERT_TRUE(result.has_value()) << error_text(result.error());
            // Whatever form the pin took, `seen` comes back in the display form.
            EXPECT_EQ(result->seen, cert.fingerprint);
            EXPECT_NE(result->stream, nullptr);
        } else {
            ASSERT_FALSE(result.has_value());
            // A refusal carries the fingerprint the server presented, not the pin, so every
            // refused case expects the same error.
            EXPECT_EQ(result.error(), RelayError::cert_mismatch(cert.fingerprint));
        }
    }
}

// The pin is checked against the certificate presented on each connection. After set_certificate
// the old pin is refused, the error names the new fingerprint, and the probe reports it too.
TEST(Pin, FollowsACertificateSwappedWhileTheServerRuns) {
    const auto first = Certificate::generate();
    const auto second = Certificate::generate({KeyType::Ed25519});
    TlsServer server({.certificate = first});
    Runtime runtime;
    ASSERT_TRUE(runtime.run(connect_bastion(loopback(server.port()), first.fingerprint)).has_value());
    server.set_certificate(second);
    auto refused = runtime.run(connect_bastion(loopback(server.port()), first.fingerprint));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), RelayError::cert_mismatch(second.fingerprint));
    // value_or("") turns a failed probe into an ordinary mismatch instead of an exception from
    // value().
    EXPECT_EQ(runtime.run(relay_probe(loopback(server.port()))).value_or(""), second.fingerprint);
}

// Three failures that come before any certificate can be compared: a refused TCP connect, a peer
// that does not speak TLS, and a TLS server with no cipher suite in common.
TEST(Connect, ReportsFailuresBeforeAnyCertificate) {
    Runtime runtime;
    {
        test::RefusedPort refused;
        auto result = runtime.run(relay_probe(loopback(refused.port())));
        ASSERT_FALSE(result.has_value());
        // The operating system's error text is part of the expected message, so this check depends
        // on the platform's wording.
        EXPECT_EQ(result.error(), RelayError::unreachable("Connection refused (os error 111)"));
    }
    {
        auto server = test::plain_text_server();
        auto result = runtime.run(relay_probe(loopback(server->port())));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::TlsFailed);
        EXPECT_FALSE(result.error().text.empty());
        // The failure text must not contain "CERT_MISMATCH", so a handshake failure cannot be
        // taken for a pin mismatch.
        EXPECT_EQ(result.error().text.find("CERT_MISMATCH"), std::string::npos);
    }
    {
        // Nothing in common: the server speaks TLS 1.2 with RSA key exchange only.
        TlsServer server({.certificate = Certificate::generate({KeyType::Rsa2048}),
                          .tls12_only_ciphers = "AES128-SHA"});
        // The pin "00" could never match; TlsFailed, not a mismatch, shows the handshake failed
        // before any comparison.
        auto result = runtime.run(connect_bastion(loopback(server.port()), "00"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::TlsFailed) << result.error().text;
    }
}

// The two time limits take their ten seconds each; they run as separate tests so CTest runs them side by side.
TEST(TimeLimits, ConnectionAttemptsThatHang) {
    // Connects to this port never complete, so only kConnectLimit ends the attempt.
    test::StalledPort stalled;
    Runtime runtime;
    const auto start = std::chrono::steady_clock::now();
    auto result = runtime.run(relay_probe(loopback(stalled.port())));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RelayError::unreachable("délai dépassé"));
    // An elapsed time of at least the limit shows the timer gave up the attempt, not an earlier
    // failure.
    EXPECT_GE(elapsed, kConnectLimit);
}

TEST(TimeLimits, ServerThatNeverAnswersTheClientHello) {
    // The TCP connect succeeds but the ClientHello gets no reply. The handshake limit ends the
    // attempt, with its own message.
    auto silent = test::silent_server();
    Runtime runtime;
    const auto start = std::chrono::steady_clock::now();
    auto result = runtime.run(relay_probe(loopback(silent->port())));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RelayError::unreachable("délai dépassé pendant la poignée de main TLS"));
    EXPECT_GE(elapsed, kHandshakeLimit);
}

// Compares the lists in the ClientHello the server recorded with the configured ones, order
// included. This is done for two connections on one Runtime, so the second hello shows that
// nothing from the first is offered for resumption.
TEST(ClientHello, OffersExactlyTheConfiguredParametersAndNothingToResume) {
    const auto cert = Certificate::generate();
    TlsServer server({.certificate = cert});
    Runtime runtime;
    for (int round = 0; round < 2; ++round) {  // the second connection must not resume the first
        ASSERT_TRUE(runtime.run(connect_bastion(loopback(server.port()), cert.fingerprint)).has_value());
        const auto hello = server.last_client_hello();
        ASSERT_TRUE(hello.has_value());
        std::vector<std::uint16_t> suites;
        for (auto s : hello->cipher_suites)
            if (s != 0x00FF) suites.push_back(s);  // the renegotiation signal is not a suite
        // EXPECT_EQ on vectors compares element by element, so an offer in another order fails as
        // well as one with other values.
        EXPECT_EQ(suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030,
                                                       0xC02F, 0xCCA8}));
        // Groups, signature schemes and versions are likewise compared as exact ordered lists.
        EXPECT_EQ(hello->groups, (std::vector<std::uint16_t>{0x001D, 0x0017, 0x0018}));
        EXPECT_EQ(hello->signature_schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                                                         0x0804, 0x0601, 0x0501, 0x0401}));
        EXPECT_EQ(hello->versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
        EXPECT_FALSE(hello->alpn);
        EXPECT_FALSE(hello->session_ticket);
        EXPECT_FALSE(hello->server_name.has_value()) << "no SNI for an IP address";
    }
}

TEST(Connect, ResolvesNamesSendsThemAsServerNameAndTriesEveryAddress) {
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    const auto cert = Certificate::generate();
    TlsServer server({.certificate = cert});
    Runtime runtime;
    // The target is a name, so it goes through resolution and the per-address attempts rather than
    // the literal path used elsewhere.
    auto result = runtime.run(connect_bastion({"localhost", server.port()}, cert.fingerprint));
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    // The name itself, not a resolved address, reaches the server as the server name.
    EXPECT_EQ(server.last_client_hello()->server_name, "localhost");
}

// An IPv6 literal is used as an address directly and, like the IPv4 literal, is not sent as a
// server name.
TEST(Connect, IPv6AddressWithoutResolution) {
    const auto cert = Certificate::generate();
    std::unique_ptr<TlsServer> server;
    // TlsServer throws when it cannot listen on ::1; the test is then skipped rather than failed.
    try {
        server = std::make_unique<TlsServer>(test::TlsServerOptions{.certificate = cert, .address = "::1"});
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    Runtime runtime;
    auto result = runtime.run(connect_bastion({"::1", server->port()}, cert.fingerprint));
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    EXPECT_FALSE(server->last_client_hello()->server_name.has_value());
}

// tls_server_name returns whether a host is usable and sets `dns` when it is a DNS name rather
// than an IP literal. Underscores, punycode labels and a trailing dot pass. An empty label, a
// hyphen at a label's start or end, other punctuation, a numeric last label and a 64-character
// label fail.
TEST(TlsServerName, DnsNamesIpAddressesAndNeither) {
    const struct {
        std::string host;
        bool valid;
        bool dns;
    } cases[] = {
        {"bastion.example", true, true},  {"localhost", true, true},       {"a_b.example", true, true},
        {"xn--bcher-kva.example", true, true}, {"bastion.example.", true, true}, {"127.0.0.1", true, false},
        {"::1", true, false},             {"2001:db8::1", true, false},    {"a..b", false, true},
        {"-lead.example", false, true},   {"trail-.example", false, true}, {"host!", false, true},
        {"1.2.3.4.5", false, true},       {"x.example.123", false, true},
        {std::string(64, 'a') + ".example", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        bool dns = false;
        EXPECT_EQ(tls_server_name(c.host, dns), c.valid);
        // `dns` is compared only for valid hosts; for the others its value is not checked.
        if (c.valid) {
            EXPECT_EQ(dns, c.dns);
        }
    }
}

// Writes a request on a connection just opened and gives the first bytes of the answer, or what went wrong.
std::string first_answer(TlsStream& stream) {
    // as_tuple hands write and read errors back as values, so the exchange returns them as text
    // that the caller prints in its expectation.
    auto exchange = [](TlsStream& stream) -> asio::awaitable<std::string> {
        static const std::string request = "GET / HTTP/1.0\r\n\r\n";
        auto [wrote, n] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        if (wrote) co_return "write: " + wrote.message();
        // One read into 64 bytes is enough to see the start of the status line; the rest of the
        // reply is not read.
        char buffer[64];
        auto [read, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (read) co_return "read: " + read.message();
        co_return std::string(buffer, got);
    };
    // Runs the exchange on the stream's own executor, and the calling thread blocks in get() until
    // it ends.
    return asio::co_spawn(stream.get_executor(), exchange(stream), asio::use_future).get();
}

// Probes, pins in the bare lower-case form, and checks a refusal against a GnuTLS server, once
// with TLS 1.2 and once with TLS 1.3.
TEST(Pin, WorksAgainstAnotherTlsImplementation) {
    const auto cert = Certificate::generate();
    const auto other = Certificate::generate();
    // The process id in the directory name keeps concurrent runs apart; the directory is removed
    // after both versions.
    const auto workdir = std::filesystem::temp_directory_path() / ("vyr-gnutls-" + std::to_string(::getpid()));
    Runtime runtime;
    for (auto version : {test::GnutlsServer::Version::Tls12, test::GnutlsServer::Version::Tls13}) {
        SCOPED_TRACE(version == test::GnutlsServer::Version::Tls12 ? "TLS 1.2" : "TLS 1.3");
        test::GnutlsServer server(cert, version, workdir);
        // value_or("failed") turns a failed probe into a readable mismatch instead of an
        // exception.
        EXPECT_EQ(runtime.run(relay_probe(loopback(server.port()))).value_or("failed"), cert.fingerprint);
        auto pinned = runtime.run(connect_bastion(loopback(server.port()), lower_hex(cert.fingerprint)));
        ASSERT_TRUE(pinned.has_value()) << error_text(pinned.error());
        // The client's last handshake flight leaves with the request: the server takes both and answers.
        const std::string answer = first_answer(pinned->stream->stream());
        EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
        // Drops the pinned connection before the refused attempt on the same server.
        pinned->stream.reset();
        auto refused = runtime.run(connect_bastion(loopback(server.port()), other.fingerprint));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), RelayError::cert_mismatch(cert.fingerprint));
    }
    std::filesystem::remove_all(workdir);
}

// A new socket shows itself ready (hung up, writable) until its connect starts. On a context that several
// threads run, another thread's wait may pick that up and hand it to the connect's wait: connects to a port that
// never answers must still all be under way when they are given up.
TEST(ConnectSocket, NeverTakesAConnectStillUnderWayForDone) {
    constexpr int kAttempts = 4000;  // the window is narrow: a few hundred rarely meet it
    test::StalledPort stalled;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), stalled.port());
    // A bare io_context run by four threads replaces Runtime, so any thread's wait can pick up a
    // socket's readiness.
    asio::io_context context;
    // The work guard keeps run() from returning while nothing is pending; resetting it at the end
    // lets the four threads return and be joined.
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });

    // Each socket gets its own strand, and its coroutine and later close run there, so the close
    // cannot overlap that socket's connect.
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    for (int i = 0; i < kAttempts; ++i) {
        strands.push_back(asio::make_strand(context));
        // unique_ptr keeps each socket at a fixed address while the vector grows, since the
        // coroutines and the posted closes refer to the sockets.
        sockets.push_back(std::make_unique<asio::ip::tcp::socket>(strands.back()));
    }
    std::atomic<int> ended{0}, connected{0};
    for (int i = 0; i < kAttempts; ++i)
        asio::co_spawn(
            strands[i],
            [&, i]() -> asio::awaitable<void> {
                // connect_socket yields a false error code on success, so any count here is a
                // connect taken for done against a port that never answers.
                if (!co_await detail::connect_socket(*sockets[i], endpoint)) ++connected;
                ++ended;
            },
            asio::detached);
    // Half a second lets every connect get under way before any is given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < kAttempts; ++i)
        asio::post(strands[i], [&socket = *sockets[i]] {
            boost::system::error_code ignored;
            // The error_code overload keeps close from throwing inside the posted handler.
            socket.close(ignored);
        });
    while (ended < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connected, 0) << "connects taken for done while the port never answered";
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vyr::relay
