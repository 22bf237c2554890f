#pragma once
// The four commands the local page calls, and the handler that routes page calls to them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/shell/app_state.hpp"
#include "vyr/shell/store.hpp"

namespace vyr::shell {

// What the commands need of the running application. The program's implementation sits on the webview
// shell; tests stand in for it without a window.
class Application {
public:
    virtual ~Application() = default;
    virtual DataDir data_dir() const = 0;
    // The async runtime, a pool of threads; made at the first call.
    virtual boost::asio::io_context& runtime() const = 0;
    virtual AppState& state() const = 0;
    // Sends window "main" back to the local page's saved-server view; posted, never waited on.
    virtual void open_settings() const = 0;
};

// One call from a page, answered once: by resolve with compact JSON, or by reject with a text.
class Call {
public:
    virtual ~Call() = default;
    virtual const std::string& command() const = 0;
    // The member `name` of the argument object, which must be a JSON string; the error text names the
    // argument and the command.
    virtual std::expected<std::string, std::string> string_arg(std::string_view name) const = 0;
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string text) = 0;
};

// Takes a call to one of the four commands (answering it now or from a task) and gives true; gives false,
// leaving the call unanswered, for any other name. A task answers its call whatever happens to it: a command that
// runs out of memory or of a system resource, or a task dropped by its runtime, rejects the call with a text; any
// other exception is a fault in Vyr, which ends the program with a message on standard error.
bool dispatch_command(std::shared_ptr<Call> call, std::shared_ptr<const Application> app);

struct ProbeReply {
    std::string address;      // target_origin of the typed address
    std::string fingerprint;  // what the bastion presented, display form
};

struct ConnectOutcome {
    enum class Status { Ready, CertChanged, Error };
    Status status;
    std::string detail;  // the url, the presented fingerprint, or the error's message
};

std::optional<Saved> saved_server(const Application& app);
boost::asio::awaitable<std::expected<ProbeReply, std::string>> probe_server(std::string address);
// Stops the running relay, then deletes the record (in turn with the record's writes, so it blocks while one
// is flushed to disk); the handler runs it on the runtime's threads for blocking work.
std::expected<void, std::string> forget_server(const Application& app, AppState& state);
boost::asio::awaitable<std::expected<ConnectOutcome, std::string>> connect_server(
    std::shared_ptr<const Application> app, AppState& state, std::string address, std::string fingerprint);

// Compact JSON, members in declaration order.
std::string to_json(const std::optional<Saved>& saved);
std::string to_json(const ProbeReply& reply);
std::string to_json(const ConnectOutcome& outcome);

}  // namespace vyr::shell
