#include "vyr/shell/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "vyr/relay/connect.hpp"
#include "vyr/relay/target.hpp"
#include "vyr/runtime/blocking.hpp"
#include "vyr/runtime/os_error.hpp"
#include "vyr/shell/fatal.hpp"

namespace vyr::shell {
namespace {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

template <class T>
void answer(Call& call, const std::expected<T, std::string>& result) {
    if (result) call.resolve(to_json(*result));
    else call.reject(result.error());
}

std::string system_text(int code, std::string_view what) {
    return code != 0 ? runtime::os_error_text(code) : std::string(what);
}

// A command that threw. Running out of memory, threads or descriptors fails the call with a text, which the page
// shows; anything else is a fault in Vyr and ends the program.
void settle_thrown(Call& call, std::exception_ptr error) {
    auto failed = [&](std::string_view reason) {
        call.reject("la commande " + call.command() + " n'a pas abouti : " + std::string(reason));
    };
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        failed("mémoire insuffisante");
    } catch (const std::system_error& e) {
        failed(system_text(e.code().category() == std::system_category() ? e.code().value() : 0, e.what()));
    } catch (const boost::system::system_error& e) {
        failed(system_text(e.code().category() == boost::system::system_category() ? e.code().value() : 0, e.what()));
    } catch (const std::exception& e) {
        fatal_stop("erreur interne de la commande " + call.command(), e.what());
    } catch (...) {
        fatal_stop("erreur interne de la commande " + call.command(), "exception d'un type inconnu");
    }
}

// The end of a command's task; every call is answered, whatever happens to the task. An exception escaping the
// command is settled here; a task that the runtime drops before it ends (the runtime is going away) rejects its
// call when this handler is destroyed unused.
class TaskEnd {
public:
    explicit TaskEnd(std::shared_ptr<Call> call) : call_(std::move(call)) {}
    TaskEnd(TaskEnd&&) noexcept = default;
    TaskEnd& operator=(TaskEnd&&) = delete;
    ~TaskEnd() {
        if (call_) call_->reject("la commande " + call_->command() + " a été interrompue avant sa réponse");
    }
    void operator()(std::exception_ptr error) {
        const auto call = std::move(call_);
        if (error) settle_thrown(*call, error);
    }

private:
    std::shared_ptr<Call> call_;
};

// A relay this call started and has not yet handed to AppState: stopped when the call ends any other way, so no
// relay is left running without an owner.
class StartedRelay {
public:
    explicit StartedRelay(relay::RelayHandle handle) : handle_(std::move(handle)) {}
    StartedRelay(StartedRelay&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
    StartedRelay& operator=(StartedRelay&&) = delete;
    StartedRelay(const StartedRelay&) = delete;
    StartedRelay& operator=(const StartedRelay&) = delete;
    ~StartedRelay() {
        if (handle_) relay::stop_relay(std::move(*handle_));
    }
    const relay::RelayHandle& operator*() const { return *handle_; }
    const relay::RelayHandle* operator->() const { return &*handle_; }
    relay::RelayHandle release() {
        relay::RelayHandle handle = std::move(*handle_);
        handle_.reset();
        return handle;
    }

private:
    std::optional<relay::RelayHandle> handle_;
};

// After the relay has started: saves the record with the relay's port and makes the relay the running one. Blocking
// (the record is flushed to disk): it runs on the runtime's threads for blocking work, never on a worker whose
// connections it would hold up.
std::expected<ConnectOutcome, std::string> keep_started_relay(const Application& app, AppState& state, Saved record,
                                                              StartedRelay handle) {
    std::string url = relay::local_url(*handle);
    record.port = handle->listen_addr.port();
    // Two connections that finish together save and store in turn, so that the saved record is always the one of
    // the relay that stays. Taken before the store's and the running relay's own locks, never after.
    static std::mutex finishing;
    std::lock_guard turn(finishing);
    if (auto written = write_saved_server(app.data_dir(), record); !written)
        return std::unexpected(std::move(written.error()));
    {
        std::lock_guard lock(state.running_relay_mutex);
        // A connection that finished meanwhile stored its relay: the last one to store stays.
        if (state.running_relay) relay::stop_relay(std::move(*state.running_relay));
        state.running_relay.emplace(handle.release());
    }
    return ConnectOutcome{ConnectOutcome::Status::Ready, std::move(url)};
}

asio::awaitable<void> run_probe(std::shared_ptr<Call> call) {
    auto address = call->string_arg("address");
    if (!address) {
        call->reject(address.error());
        co_return;
    }
    const auto reply = co_await probe_server(std::move(*address));
    answer(*call, reply);
}

asio::awaitable<void> run_connect(std::shared_ptr<Call> call, std::shared_ptr<const Application> app) {
    auto address = call->string_arg("address");
    if (!address) {
        call->reject(address.error());
        co_return;
    }
    auto fingerprint = call->string_arg("fingerprint");
    if (!fingerprint) {
        call->reject(fingerprint.error());
        co_return;
    }
    const auto outcome = co_await connect_server(app, app->state(), std::move(*address), std::move(*fingerprint));
    answer(*call, outcome);
}

asio::awaitable<void> run_forget(std::shared_ptr<Call> call, std::shared_ptr<const Application> app) {
    // The delete takes its turn with the record's writes, one of which may be stuck flushing to disk: it waits
    // on the runtime's threads for blocking work, never on the window's.
    const auto executor = co_await asio::this_coro::executor;
    const auto forget = [app] { return forget_server(*app, app->state()); };
    const auto result = co_await runtime::run_blocking(executor, forget);
    if (result) call->resolve("null");
    else call->reject(result.error());
}

}  // namespace

bool dispatch_command(std::shared_ptr<Call> call, std::shared_ptr<const Application> app) {
    const std::string& name = call->command();
    if (name == "saved_server") {
        call->resolve(to_json(saved_server(*app)));
    } else if (name == "forget_server") {
        asio::co_spawn(app->runtime(), run_forget(call, app), TaskEnd(call));
    } else if (name == "probe_server") {
        // The probe may take its full time limits: it runs on the runtime, never on the window's thread.
        asio::co_spawn(app->runtime(), run_probe(call), TaskEnd(call));
    } else if (name == "connect_server") {
        asio::co_spawn(app->runtime(), run_connect(call, app), TaskEnd(call));
    } else {
        return false;
    }
    return true;
}

std::optional<Saved> saved_server(const Application& app) { return load_saved_server(app.data_dir()); }

asio::awaitable<std::expected<ProbeReply, std::string>> probe_server(std::string address) {
    auto target = relay::parse_target(address);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto seen = co_await relay::relay_probe(*target);
    if (!seen) co_return std::unexpected(relay::error_text(seen.error()));
    co_return ProbeReply{relay::target_origin(*target), std::move(*seen)};
}

std::expected<void, std::string> forget_server(const Application& app, AppState& state) {
    state.stop_running_relay();  // even when the delete then fails
    return delete_saved_server(app.data_dir());
}

asio::awaitable<std::expected<ConnectOutcome, std::string>> connect_server(std::shared_ptr<const Application> app,
                                                                          AppState& state, std::string address,
                                                                          std::string fingerprint) {
    using Status = ConnectOutcome::Status;
    auto target = relay::parse_target(address);
    if (!target) co_return std::unexpected(std::move(target.error()));

    // The bastion must still present the accepted certificate. Up to the start of the relay nothing changes.
    auto presented = co_await relay::relay_probe(*target);
    if (!presented) {
        if (presented.error().kind == relay::RelayError::Kind::CertMismatch)
            co_return ConnectOutcome{Status::CertChanged, presented.error().text};
        co_return ConnectOutcome{Status::Error, relay::error_text(presented.error())};
    }
    if (relay::normalize_fingerprint(*presented) != relay::normalize_fingerprint(fingerprint))
        co_return ConnectOutcome{Status::CertChanged, *presented};

    // The same local port as last time for the same bastion, so the window's origin stays the same;
    // a running relay's port wins, whatever bastion it serves.
    const auto executor = co_await asio::this_coro::executor;
    const std::string origin = relay::target_origin(*target);
    std::uint16_t preferred_port = 0;
    const auto read_saved = [app] { return load_saved_server(app->data_dir()); };
    if (auto saved = co_await runtime::run_blocking(executor, read_saved); saved && saved->address == origin)
        preferred_port = saved->port;
    {
        std::lock_guard lock(state.running_relay_mutex);
        if (state.running_relay) preferred_port = state.running_relay->listen_addr.port();
    }
    state.stop_running_relay();

    // Named rather than written in the call: GCC 12 destroys a capturing lambda temporary twice when it is
    // an argument of a coroutine.
    relay::SettingsCallback on_settings = [app] { app->open_settings(); };
    auto started = co_await relay::start_relay(*target, fingerprint, preferred_port, std::move(on_settings));
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto keep = [app, &state, record = Saved{origin, std::move(fingerprint), 0},
                 handle = StartedRelay(std::move(*started))]() mutable {
        return keep_started_relay(*app, state, std::move(record), std::move(handle));
    };
    co_return co_await runtime::run_blocking(executor, std::move(keep));
}

std::string to_json(const std::optional<Saved>& saved) {
    if (!saved) return "null";
    ordered_json out;
    out["address"] = saved->address;
    out["fingerprint"] = saved->fingerprint;
    out["port"] = saved->port;
    return out.dump();
}

std::string to_json(const ProbeReply& reply) {
    ordered_json out;
    out["address"] = reply.address;
    out["fingerprint"] = reply.fingerprint;
    return out.dump();
}

std::string to_json(const ConnectOutcome& outcome) {
    using Status = ConnectOutcome::Status;
    ordered_json out;
    switch (outcome.status) {
        case Status::Ready:
            out["status"] = "ready";
            out["url"] = outcome.detail;
            break;
        case Status::CertChanged:
            out["status"] = "cert_changed";
            out["fingerprint"] = outcome.detail;
            break;
        case Status::Error:
            out["status"] = "error";
            out["message"] = outcome.detail;
            break;
    }
    return out.dump();
}

}  // namespace vyr::shell
