#pragma once
// The program on the webview shell: start-up, the main window, downloads and the way back to the settings.

#include <expected>
#include <string>

#include "vyr/webview/webview.hpp"

namespace vyr::shell {

// Registers the state, the setup step and the command handler, builds the packaged context on a thread with
// an 8 MiB stack, builds the shell and runs its event loop. Never returns.
[[noreturn]] void run_application();

// Opens window "main" on the local page and records the page's address as the home URL.
std::expected<void, std::string> setup_main_window(webview::App& app);

// Lets every download go ahead; when one ends, shows the notice in the page the window shows.
bool handle_download(const webview::WebviewWindow& webview, const webview::DownloadEvent& event);

// Sends window "main" back to the home URL with the query "settings=1". Posted to the event loop; does nothing
// without a home URL or a main window.
void open_settings(const webview::App& app);

}  // namespace vyr::shell
