#pragma once
// One window connection and the exchanges it carries: the Host check, the settings path, and forwarding each
// request to the bastion over a fresh connection. Written once over its two streams (the window's and the
// bastion's), so that the same code runs over sockets in the relay and over memory in the fuzz harness; the
// bastion connection comes from the `connect` step the caller gives.
//
// Each exchange runs two tasks side by side in one frame: the upload (request head and body to the bastion,
// then watching the window) and the answer (head from the bastion, rewritten, body to the window); a request
// without a body has its head written in place instead, and its window watched by a read of its own while
// the answer runs. Both sides have ended before the frame they share goes away; either side's failure ends
// the other at once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "bulk.hpp"
#include "fatal.hpp"
#include "tunnel.hpp"
#include "window.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/forwarding.hpp"
#include "vyr/relay/io_error.hpp"
#include "vyr/relay/target.hpp"
#include "vyr/relay/relay.hpp"

namespace vyr::relay::detail {

// How long the relay waits to hand its TLS close to the bastion after a sound exchange. It is sent once the
// answer has reached the window, from a task of its own, so it never holds the window up.
inline constexpr std::chrono::seconds kCloseNotifyLimit{5};

inline constexpr std::string_view kHostRefused = "Hôte refusé par le relais Vyr.";
inline constexpr std::string_view kBackToSettings = "Retour aux réglages…";
inline constexpr std::string_view kInvalidRequest = "Requête invalide.";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const http::request_header<>& head);

// One forwarded request's bastion connection, what has been read from it, and the answer being read.
template <class Connection>
struct Upstream {
    explicit Upstream(std::unique_ptr<Connection> made) : connection(std::move(made)) {}
    auto& stream() { return connection->stream(); }

    std::unique_ptr<Connection> connection;
    beast::flat_buffer buffer{kReadBufferLimit};  // bastion bytes read and not yet used
    std::optional<ResponseParser> parser;
};

template <class Connection>
using StreamOf = std::remove_reference_t<decltype(std::declval<Connection&>().stream())>;

// Reads the bastion's answer head, passing over interim 1xx answers other than 101, and decides how its body
// arrives. A failure is the description for the error page.
template <class Connection>
asio::awaitable<std::expected<Framing, std::string>> read_answer_head(Upstream<Connection>& upstream,
                                                                      bool head_request) {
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
            if (auto read_ec = co_await read_more(upstream.stream(), upstream.buffer)) {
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

// How an exchange left the window's connection.
enum class Ending {
    Reuse,   // the answer went out whole and the connection carries the next request
    Close,   // the connection ends; nothing of the window's is left unread
    Linger,  // the connection ends, and the window may still be sending: a lingering close
    Reset,   // an answer failed part way: the window must never take it for complete
    Closed,  // the connection has already ended (a tunnel ran on it)
};

// What the two tasks of one exchange share. Both run on the window connection's executor.
template <class Window, class Connection>
struct Exchange {
    enum class Upload { Sending, Watching, Ended };

    Window& window;
    beast::flat_buffer& buffer;  // the window's bytes read and not yet used
    RequestParser& parser;       // the window's request, its body read as it goes on
    Upstream<Connection>& upstream;

    Upload upload = Upload::Sending;
    bool sent_whole = false;     // the bastion got the whole request
    bool window_left = false;    // the window broke off its body, or closed before the answer came
    bool answered = false;       // the answer head has come
    bool stopping = false;       // the answer has ended the upload
    bool unwatched = false;      // the window is no longer watched: the bulk path has taken it over
    bool bastion_closed = false;

    // The bastion's answer has come whole: nothing more is read from it.
    bool bastion_answered_whole() const { return answered && upstream.parser && upstream.parser->is_done(); }

    void close_bastion() {
        if (bastion_closed) return;
        bastion_closed = true;
        StreamEnds<StreamOf<Connection>>::close(upstream.stream());
    }

    // Ends the upload from the answer's side: whatever it waits on ends at once.
    void stop_upload() {
        if (upload == Upload::Ended) return;
        stopping = true;
        if (upload == Upload::Sending) close_bastion();
        StreamEnds<Window>::cancel(window);
    }

    // Lets the answer take the window's stream over: the watch, if any, ends at once and for good. Not while
    // the upload still reads the window's body.
    bool take_window() {
        if (upload == Upload::Sending) return false;
        unwatched = true;
        if (upload == Upload::Watching) StreamEnds<Window>::cancel(window);
        return true;
    }
};

// A request head at most this long goes out in place of an upload task when the request has no body: it
// always fits in a new connection's socket buffer (16 KiB at least), so its write never waits for the
// bastion, and the answer is never left unread behind it.
inline constexpr std::size_t kInPlaceHeadLimit = 8 * 1024;

// The upload's length of `head` as it goes out, near enough to compare with kInPlaceHeadLimit.
std::size_t head_length(const http::request_header<>& head);

// The window watched once the request has gone out whole, until the answer has ended: a window that leaves
// (its end or a reset) while the relay waits for the bastion's answer, or for the next piece of a quiet body,
// ends the bastion connection at once, and what it sends meanwhile (the next request) is kept within the
// buffer's limit. One read on the window at a time, without a task of its own, beside the answer's writes; the
// answer's side ends it by cancelling that read, and the exchange awaits `ended()` before the frame that holds
// it goes away.
//
// The pending read owns the watch's state, and with it the task waiting in `ended()`: when the runtime is
// torn down with the read still pending, destroying the read destroys that task's frames. The watch itself
// only looks at the state.
template <class Window, class Connection>
class WindowWatch {
public:
    using Upload = typename Exchange<Window, Connection>::Upload;

    explicit WindowWatch(Exchange<Window, Connection>& x) : x_(x) {}
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    // A frame unwound past a watch that still reads (an exception) leaves it nothing to touch.
    ~WindowWatch() {
        if (auto state = state_.lock()) {
            state->abandoned = true;
            StreamEnds<Window>::cancel(x_.window);
        }
    }

    void start() {
        x_.upload = Upload::Watching;
        auto state = std::make_shared<State>(x_);
        state_ = state;
        read(std::move(state));
    }

    // Once the watch has ended. No strong hold on the state is kept across the wait: the read's is the only one.
    asio::awaitable<void> ended() {
        if (state_.expired()) co_return;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                if (auto state = state_.lock())
                    state->waiter.emplace(std::move(handler));
                else
                    asio::post(x_.window.get_executor(), std::move(handler));
            },
            asio::use_awaitable);
    }

private:
    struct State {
        explicit State(Exchange<Window, Connection>& exchange) : x(exchange) {}
        Exchange<Window, Connection>& x;
        bool abandoned = false;
        std::optional<asio::any_completion_handler<void()>> waiter;
    };

    static void read(std::shared_ptr<State> state) {
        auto& x = state->x;
        const std::size_t room = std::min(kBodyChunk, x.buffer.max_size() - x.buffer.size());
        if (room == 0) return finish(std::move(state));  // the window's bytes stay within the buffer's limit
        x.window.async_read_some(x.buffer.prepare(room),
                                 [state = std::move(state)](boost::system::error_code ec, std::size_t n) mutable {
                                     if (state->abandoned) return;
                                     auto& x = state->x;
                                     x.buffer.commit(n);
                                     if (x.stopping || x.unwatched || ec == asio::error::operation_aborted)
                                         return finish(std::move(state));
                                     if (ec) {
                                         // A bastion that has sent its whole answer is owed its TLS close,
                                         // whatever becomes of the answer's last write.
                                         x.window_left = true;
                                         if (!x.bastion_answered_whole()) x.close_bastion();
                                         return finish(std::move(state));
                                     }
                                     read(std::move(state));
                                 });
    }

    // The last thing the watch does: the exchange's frame may go away once the waiter has resumed.
    static void finish(std::shared_ptr<State> state) {
        state->x.upload = Upload::Ended;
        auto waiter = std::move(state->waiter);
        state.reset();
        if (waiter) std::move(*waiter)();
    }

    Exchange<Window, Connection>& x_;
    std::weak_ptr<State> state_;
};

// The upload: the request head and the window's body to the bastion, then the window watched until the answer
// head comes.
template <class Window, class Connection>
asio::awaitable<void> upload(Exchange<Window, Connection>& x, http::request_header<> head) {
    using Upload = typename Exchange<Window, Connection>::Upload;
    http::request<http::buffer_body> request(std::move(head));
    request.body().data = nullptr;
    request.body().more = !x.parser.is_done();
    http::request_serializer<http::buffer_body> serializer(request);
    // The window's body broke off (or the window reset while the bastion was not reading): the bastion must not
    // wait for the rest. Done as the read fails, so that a write blocked on the bastion ends at once too.
    auto window_broke_off = [&x] {
        if (x.stopping) return;
        x.window_left = true;
        x.close_bastion();
    };
    const BodyCopy copied = co_await copy_body(x.window, x.buffer, x.parser, x.upstream.stream(), serializer,
                                               request, KeepWindow{}, CopyEnds{.read_failed = window_broke_off});
    if (copied == BodyCopy::Done) x.sent_whole = true;
    // A write that failed leaves the answer to come: the bastion may have answered before it read it all.
    if (copied == BodyCopy::Done && !x.stopping && !x.unwatched) {
        WindowWatch<Window, Connection> watch(x);
        watch.start();
        co_await watch.ended();
    }
    x.upload = Upload::Ended;
}

// The answer's outcome for the window's connection.
struct Answered {
    enum class Outcome { Whole, Failed, Unsent, Tunnel } outcome = Outcome::Unsent;
    bool reusable = false;  // the framing sent lets the connection carry another request
};

// The error page in place of an answer the bastion could not give, with `description` of the fault.
template <class Window, class Connection>
asio::awaitable<Answered> answer_locally(Exchange<Window, Connection>& x, std::string description, bool reusable,
                                         bool head_request) {
    x.stop_upload();
    LocalResponse page = error_page(RelayError::unreachable(std::move(description)));
    const bool whole = co_await write_local(x.window, std::move(page), reusable && x.parser.is_done(), head_request);
    co_return Answered{whole ? Answered::Outcome::Whole : Answered::Outcome::Unsent, reusable};
}

// The answer: the bastion's head, rewritten for the window, and its body streamed to the window, framed for
// the window's version. An upload still under way when the answer has gone out whole (the bastion answered
// early) ends then.
template <class Window, class Connection>
asio::awaitable<Answered> answer(Exchange<Window, Connection>& x, const RelayState& state, bool browser_upgrade,
                                 bool head_request, bool reusable) {
    auto read = co_await read_answer_head(x.upstream, head_request);
    x.answered = true;
    if (x.window_left) {
        x.stop_upload();
        co_return Answered{};
    }
    if (!read) co_return co_await answer_locally(x, std::move(read.error()), reusable, head_request);

    auto rewritten = rewrite_response(x.upstream.parser->get(), browser_upgrade, state.local_authority);
    if (!rewritten) {
        std::string fault(rewritten.error());
        co_return co_await answer_locally(x, std::move(fault), reusable, head_request);
    }

    const unsigned window_minor = x.parser.get().version() % 10;  // 1.0 or 1.1, the server refuses others
    http::response<http::buffer_body> res(std::move(rewritten->head));
    const SentFraming sent = framing_to_send(*read, window_minor);
    if (!put_answer_framing(res, sent.framing, window_minor)) {
        std::string fault(kAnswerFieldTooLong);
        co_return co_await answer_locally(x, std::move(fault), reusable, head_request);
    }
    // A body still coming from the window when the answer starts (an early answer) is not waited for. A relay
    // stopped meanwhile says that the connection ends with this answer.
    reusable = reusable && x.parser.is_done() && !sent.closes && res.keep_alive() && !rewritten->tunnel &&
               !state.stopped->load();
    add_server_headers(res, !reusable);
    const bool bodiless = read->length == BodyLength::None;
    res.body().data = nullptr;
    res.body().more = !bodiless;
    http::response_serializer<http::buffer_body> serializer(res);

    if (bodiless) {
        auto [ec, n] = co_await http::async_write_header(x.window, serializer, kTry);
        if (ec) {
            x.stop_upload();
            co_return Answered{Answered::Outcome::Failed};
        }
        // The tunnel takes both connections once the request has gone out whole, with what the watch kept.
        if (rewritten->tunnel && x.sent_whole) {
            x.take_window();
            co_return Answered{Answered::Outcome::Tunnel};
        }
        x.stop_upload();
        co_return Answered{rewritten->tunnel ? Answered::Outcome::Failed : Answered::Outcome::Whole, reusable};
    }
    // The window's stream may go to the bulk path once the upload no longer reads it (it may still be reading a
    // body). A window that fails ends the bastion's read at once: nothing waits for its next byte.
    const BodyCopy copied =
        co_await copy_body(x.upstream.stream(), x.upstream.buffer, *x.upstream.parser, x.window, serializer, res,
                           [&x] { return x.take_window(); }, CopyEnds{.write_failed = [&x] { x.close_bastion(); }});
    x.stop_upload();
    co_return Answered{copied == BodyCopy::Done ? Answered::Outcome::Whole : Answered::Outcome::Failed, reusable};
}

// A request without a body whose head is at most kInPlaceHeadLimit long: its head written in place, then the
// answer read while the window is watched, with the same rules as the upload and the answer side by side.
template <class Window, class Connection>
asio::awaitable<Answered> exchange_in_place(Exchange<Window, Connection>& x, http::request_header<> head,
                                            const RelayState& state, bool browser_upgrade, bool head_request,
                                            bool reusable) {
    using Upload = typename Exchange<Window, Connection>::Upload;
    http::request<http::buffer_body> request(std::move(head));
    request.body().data = nullptr;
    request.body().more = false;
    http::request_serializer<http::buffer_body> serializer(request);
    WindowWatch<Window, Connection> watch(x);
    if (co_await write_body_piece(x.upstream.stream(), serializer)) {
        // As after an upload whose write failed: the answer is still read, the window no longer watched.
        x.upload = Upload::Ended;
    } else {
        x.sent_whole = true;
        watch.start();
    }
    Answered answered = co_await answer(x, state, browser_upgrade, head_request, reusable);
    co_await watch.ended();
    co_return answered;
}

// Drives the bastion connection of one request through its exchange: the request out, the answer back, the
// window watched meanwhile. A request without a body and with a small head goes out in place; any other runs
// its upload and its answer side by side.
template <class Window, class Connection>
asio::awaitable<Answered> drive_upstream(Exchange<Window, Connection>& x, http::request_header<> head,
                                         const RelayState& state, bool browser_upgrade, bool head_request,
                                         bool reusable) {
    using namespace asio::experimental::awaitable_operators;
    if (x.parser.is_done() && head_length(head) <= kInPlaceHeadLimit)
        co_return co_await exchange_in_place(x, std::move(head), state, browser_upgrade, head_request, reusable);
    co_return co_await (upload(x, std::move(head)) && answer(x, state, browser_upgrade, head_request, reusable));
}

// Hands the bastion its TLS close, then closes. The task owns the connection; the limit bounds its life.
template <class Connection>
asio::awaitable<void> expire_and_close(TimerOf<StreamOf<Connection>>& limit, Connection& connection) {
    if (auto [ec] = co_await limit.async_wait(kTry); !ec) StreamEnds<StreamOf<Connection>>::close(connection.stream());
}

template <class Connection>
asio::awaitable<void> close_soundly(std::unique_ptr<Connection> connection) {
    using namespace asio::experimental::awaitable_operators;
    using Ends = StreamEnds<StreamOf<Connection>>;
    TimerOf<StreamOf<Connection>> limit(connection->stream().get_executor());
    limit.expires_after(kCloseNotifyLimit);
    co_await (Ends::shutdown_send(connection->stream()) || expire_and_close(limit, *connection));
    Ends::close(connection->stream());
}

// Whether a connection that ends after its answer has nothing of the window's left to read: its request read
// whole, and nothing behind it, neither read nor waiting in the socket (a request sent before the window saw
// that the connection ends). Otherwise the close lingers: closed with bytes unread, the connection would be
// reset, and the reset would destroy what the window has not read yet of the answer.
template <class Window>
bool nothing_unread(Window& window, const beast::flat_buffer& buffer, const RequestParser& parser) {
    return parser.is_done() && buffer.size() == 0 && !StreamEnds<Window>::has_unread(window);
}

// An answer the relay gives itself, and how the connection goes on after it.
template <class Window>
asio::awaitable<Ending> give_local(Window& window, const beast::flat_buffer& buffer, RequestParser& parser,
                                   LocalResponse res, bool reusable, bool head_request) {
    // A body the relay did not read stays unread, so the connection cannot carry another request.
    reusable = reusable && parser.is_done();
    const bool whole = co_await write_local(window, std::move(res), reusable, head_request);
    if (!whole) co_return Ending::Close;
    if (reusable) co_return Ending::Reuse;
    co_return nothing_unread(window, buffer, parser) ? Ending::Close : Ending::Linger;
}

// A request that reaches a connection of a stopped relay: nothing of it goes to the old bastion. The window
// is sent to the same target again, on a new connection, which reaches the relay that replaced this one.
inline LocalResponse retry_elsewhere(std::string_view target) {
    LocalResponse res(http::status::temporary_redirect, 11);
    res.set(http::field::location, target);
    res.set(http::field::cache_control, "no-store");
    return res;
}

// One request, from its parsed head to the end of its answer.
template <class Window, class Connect>
asio::awaitable<Ending> handle_request(Window& window, beast::flat_buffer& buffer, RequestParser& parser,
                                       const std::shared_ptr<const RelayState>& state, Connect& connect) {
    const auto& head = parser.get();
    const bool head_request = head.method() == http::verb::head;
    // A stopped relay's answers say that the connection ends with them.
    const bool reusable = head.keep_alive() && head.version() == 11 && !state->stopped->load();

    // 0. A relay that has been stopped forwards nothing more.
    if (state->stopped->load()) {
        if (head.target().starts_with('/')) {
            LocalResponse retry = retry_elsewhere(head.target());
            co_return co_await give_local(window, buffer, parser, std::move(retry), false, head_request);
        }
        co_return Ending::Close;
    }

    // 1. Only requests addressed to the relay itself, byte for byte.
    const auto host = head.find(http::field::host);
    // (Each answer is named before it is awaited: GCC 12 mishandles a coroutine argument made in the call.)
    if (host == head.end() || host->value() != state->local_authority) {
        LocalResponse refused = text_response(403, kHostRefused);
        co_return co_await give_local(window, buffer, parser, std::move(refused), reusable, head_request);
    }

    // 2. The way back to the local page, whatever the method.
    if (target_path(head.target()) == kSettingsPath) {
        if (state->on_settings) state->on_settings();
        LocalResponse back = text_response(200, kBackToSettings);
        co_return co_await give_local(window, buffer, parser, std::move(back), reusable, head_request);
    }

    // 3. An upgrade is joined later only when the window asked for one.
    const bool browser_upgrade = head.find(http::field::upgrade) != head.end();

    // 4. The head for the bastion; the body follows once the connection exists.
    //    A head within the limits whose rewrite cannot be sent (a field that would outgrow them) is invalid
    //    like any other that cannot be rebuilt.
    auto upstream_head = build_upstream_request(head, target_authority(state->target));
    if (!upstream_head) {
        LocalResponse invalid = text_response(400, kInvalidRequest);
        co_return co_await give_local(window, buffer, parser, std::move(invalid), reusable, head_request);
    }

    // 5. A fresh connection that only the accepted certificate completes.
    auto connection = co_await connect(*state);
    if (!connection) {
        LocalResponse page = error_page(connection.error());
        co_return co_await give_local(window, buffer, parser, std::move(page), reusable, head_request);
    }
    using Connection = typename std::remove_reference_t<decltype(**connection)>;
    Upstream<Connection> upstream(std::move(*connection));

    // 6. The window waits for this before it sends a body it was asked to hold back. It goes out before the
    //    bastion sees the request, so it never crosses the answer on the window's connection.
    if (expects_continue(head) && !parser.is_done()) {
        if (auto [ec, n] = co_await asio::async_write(window, asio::buffer(kContinue), kTry); ec)
            co_return Ending::Close;
    }

    // 7-9. The exchange: a single request per bastion connection.
    Exchange<Window, Connection> x{window, buffer, parser, upstream};
    const Answered answered =
        co_await drive_upstream(x, std::move(*upstream_head), *state, browser_upgrade, head_request, reusable);

    using Outcome = Answered::Outcome;
    if (answered.outcome == Outcome::Tunnel) {
        // The window's connection now belongs to the tunnel, with whatever it sent behind its head.
        co_await tunnel_upgrade(window, buffer, upstream.stream(), upstream.buffer);
        co_return Ending::Closed;
    }
    const bool whole = answered.outcome == Outcome::Whole;
    if (whole && x.sent_whole && !x.bastion_closed) {
        // A sound exchange: the bastion gets its TLS close, after the answer. It nearly always fits in the
        // socket at once, and goes then, before the window's next request is read; otherwise it waits for
        // the socket in a task of its own, apart from the window.
        using Ends = StreamEnds<StreamOf<Connection>>;
        auto& stream = upstream.stream();
        if (Ends::try_shutdown_send(stream))
            Ends::close(stream);
        else
            asio::co_spawn(stream.get_executor(), close_soundly(std::move(upstream.connection)), kFatalOnThrow);
    }
    switch (answered.outcome) {
        case Outcome::Failed: co_return Ending::Reset;
        case Outcome::Unsent: co_return Ending::Close;
        default: break;
    }
    if (answered.reusable && parser.is_done()) co_return Ending::Reuse;
    co_return nothing_unread(window, buffer, parser) ? Ending::Close : Ending::Linger;
}

// Serves one window connection until it closes or is upgraded: HTTP/1.1 with keep-alive, one request at a
// time, answers in order, and the automatic refusals for heads that cannot be accepted.
template <class Window, class Connect>
asio::awaitable<void> serve_connection(Window& window, std::shared_ptr<const RelayState> state, Connect& connect) {
    beast::flat_buffer buffer(kReadBufferLimit);
    // A stop closes the connection while it waits for its next request, unless the window has just sent one,
    // which is answered first (a close with it unread would reset the connection).
    IdleWindows::Registration registration(
        state->idle_windows.get(), std::make_shared<IdleWindows::Mark>(window.get_executor(), [&window] {
            if (!StreamEnds<Window>::has_unread(window)) StreamEnds<Window>::cancel(window);
        }));
    for (;;) {
        // A stopped relay's connection ends once it has nothing of the window's left to answer.
        if (buffer.size() == 0 && state->stopped->load() && !StreamEnds<Window>::has_unread(window)) {
            StreamEnds<Window>::close(window);
            co_return;
        }
        RequestHeadReader head;
        if (auto ec = co_await read_request_head(window, buffer, head, registration.mark())) {
            StreamEnds<Window>::close(window);
            co_return;
        }
        switch (head.state()) {
            case RequestHeadReader::State::Serve:
                break;
            case RequestHeadReader::State::Refuse:
                // The rest of the head, or a body, may still be on its way.
                if (co_await refuse(window, head.refusal()))
                    co_await linger_close(window, buffer);
                else
                    StreamEnds<Window>::close(window);
                co_return;
            case RequestHeadReader::State::Pending:
            case RequestHeadReader::State::Close:
                StreamEnds<Window>::close(window);
                co_return;
        }
        switch (co_await handle_request(window, buffer, head.parser(), state, connect)) {
            case Ending::Reuse:
                continue;
            case Ending::Close:
                StreamEnds<Window>::close(window);
                co_return;
            case Ending::Closed:
                co_return;
            case Ending::Linger:
                co_await linger_close(window, buffer);
                co_return;
            case Ending::Reset:
                StreamEnds<Window>::reset(window);
                co_return;
        }
    }
}

// Serves one accepted window connection until it closes or is upgraded (the relay over sockets).
asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const RelayState> state);

}  // namespace vyr::relay::detail
