#pragma once
// The application's only shared mutable state: the local page's address and the relay that now runs.

#include <mutex>
#include <optional>
#include <string>

#include "vyr/relay/relay.hpp"

namespace vyr::shell {

// Each field has its own mutex. No code holds both, and no lock is held across a wait: a locked section
// only copies, swaps or stores a value (stop_relay returns at once).
struct AppState {
    std::mutex home_url_mutex;
    std::optional<std::string> home_url;  // set once, by the setup step

    std::mutex running_relay_mutex;
    std::optional<relay::RelayHandle> running_relay;  // a relay taken out or replaced is stopped under the lock

    // Takes the running relay out, stopping it; leaves none.
    void stop_running_relay() {
        std::lock_guard lock(running_relay_mutex);
        if (running_relay) relay::stop_relay(std::move(*running_relay));
        running_relay.reset();
    }
};

}  // namespace vyr::shell
