// One request from the window: the Host check, the settings path, and forwarding to the bastion over a
// fresh pinned connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "exchange.hpp"
#include "vyr/relay/forwarding.hpp"

namespace vyr::relay::detail {
namespace {

constexpr std::string_view kHostRefused = "Hôte refusé par le relais Vyr.";
constexpr std::string_view kBackToSettings = "Retour aux réglages…";
constexpr std::string_view kInvalidRequest = "Requête invalide.";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads the bastion's answer head, passing over interim 1xx answers other than 101, and decides how its body
// arrives. A failure is the description for the error page.
asio::awaitable<std::expected<Framing, std::string>> read_answer_head(Upstream& upstream, bool head_request) {
    for (;;) {
        auto& parser = upstream.parser.emplace();
        parser.skip(head_request);
        std::size_t parsed = 0;
        boost::system::error_code ec;
        for (;;) {
            const auto& buffer = upstream.buffer;
            if (buffer.size() > 0) {
                upstream.buffer.consume(
                    put_head(parser, {static_cast<const char*>(buffer.data().data()), buffer.size()}, parsed, ec));
                if (ec != http::error::need_more) break;
            }
            if (auto read_ec = co_await read_more(upstream.tls->stream(), upstream.buffer)) {
                if (read_ec == asio::error::eof)
                    ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
                else
                    ec = read_ec;
                break;
            }
        }
        if (ec == http::error::header_limit) co_return std::unexpected(std::string(kAnswerHeadTooLong));
        if (ec) co_return std::unexpected(io_error_text(ec));
        const unsigned status = parser.get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        auto framing = body_framing(parser, head_request);
        if (!framing) co_return std::unexpected(std::string(framing_fault_text(framing.error())));
        co_return std::move(*framing);
    }
}

bool expects_continue(const http::request_header<>& head) {
    const auto expect = head.find(http::field::expect);
    return head.version() == 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace

asio::awaitable<Answer> handle_request(WindowRequest request, std::shared_ptr<const RelayState> state) {
    const auto& head = request.parser.get();

    // 1. Only requests addressed to the relay itself, byte for byte.
    const auto host = head.find(http::field::host);
    if (host == head.end() || host->value() != state->local_authority)
        co_return Answer{text_response(403, kHostRefused)};

    // 2. The way back to the local page, whatever the method.
    if (target_path(head.target()) == kSettingsPath) {
        if (state->on_settings) state->on_settings();
        co_return Answer{text_response(200, kBackToSettings)};
    }

    // 3. An upgrade is joined later only when the window asked for one.
    const bool browser_upgrade = head.find(http::field::upgrade) != head.end();

    // 4. The head for the bastion; the body follows once the connection exists.
    const std::string authority = target_authority(state->target);
    auto upstream_head = build_upstream_request(head, authority);
    if (!upstream_head) co_return Answer{text_response(400, kInvalidRequest)};

    // 5. A fresh connection that only the accepted certificate completes.
    auto connection = co_await connect_bastion(state->target, state->accepted_fingerprint);
    if (!connection) co_return Answer{error_page(connection.error())};

    // 6-7. The request goes out from its own task while this one waits for the answer head.
    auto upstream = std::make_shared<Upstream>(std::move(connection->stream));
    const auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, drive_upstream(std::move(*upstream_head), request, upstream),
                   [upstream](std::exception_ptr) {
                       upstream->writer_done = true;
                       upstream->writer_finished.cancel();
                   });

    // The next request's configuration is built while this one waits for the bastion's answer.
    asio::post(strand, [state] { prepare_tls_client_config(state->accepted_fingerprint); });

    // 8. The exchange: a single request per bastion connection.
    auto framing = co_await read_answer_head(*upstream, head.method() == http::verb::head);
    if (!framing) co_return Answer{error_page(RelayError::unreachable(std::move(framing.error()))), upstream};

    // 9. The answer as the window gets it.
    auto rewritten = rewrite_response(upstream->parser->get(), browser_upgrade, state->local_authority);
    co_return Answer{std::move(rewritten.head), std::move(upstream), rewritten.tunnel, std::move(*framing)};
}

asio::awaitable<void> drive_upstream(http::request_header<> head, WindowRequest window,
                                     std::shared_ptr<Upstream> upstream) {
    auto& bastion = upstream->tls->stream();
    const bool continue_first = expects_continue(window.parser.get()) && !window.parser.is_done();
    http::request<http::buffer_body> request(std::move(head));
    request.body().data = nullptr;
    request.body().more = !window.parser.is_done();
    http::request_serializer<http::buffer_body> serializer(request);

    // The window waits for this before it sends a body it was asked to hold back. It goes out before the
    // bastion sees the request, so it never crosses the answer on the window's connection.
    if (continue_first) {
        auto [ec, n] = co_await asio::async_write(window.socket, asio::buffer(kContinue), kTry);
        if (ec) co_return;
    }

    // The window's body broke off: the bastion must not wait for the rest.
    if (co_await copy_body(window.socket, window.buffer, window.parser, bastion, serializer, request) ==
        BodyCopy::ReadFailed)
        upstream->close();
}

}  // namespace vyr::relay::detail
