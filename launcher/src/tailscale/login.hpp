// Joining and leaving the private network with the client's `up` and `logout`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tailscale/error.hpp"
#include "tailscale/settings.hpp"

namespace kalo::tailscale {

// Installs the client when it is missing, runs `up` and opens the login page
// in the browser when it asks for a login. A failing `up` is reported here and
// does not fail the join.
boost::asio::awaitable<Outcome<Unit>> join_network(const ClientSettings& settings);

// Runs `cli up` and reads its standard output and standard error, merged, line
// by line until a line holds login_marker (the URL: from the line's first
// "https://" to its end) or "Success." (nothing), or the output ends (nothing).
// The client is then killed at once and reaped. An exit with a failure code
// before the end of output, and no decision within timeout, are errors. Blocks.
Outcome<std::optional<std::string>> get_auth_url(const std::filesystem::path& cli, std::string_view login_marker,
                                                 std::chrono::milliseconds timeout);

// Runs `cli logout` on the launcher's own streams and waits. Blocks.
Outcome<Unit> leave_network(const std::filesystem::path& cli);

// Opens url with opener; a failure is "Failed to open browser" with its cause.
Outcome<Unit> open_in_browser(const BrowserOpener& opener, const std::string& url);

// Hands url to the desktop's default handler for its scheme (GIO) and returns
// once the handler has been started; it is not waited for. Fails when no
// handler is known or it cannot be started.
Status open_with_scheme_handler(const std::string& url);

// An opener that runs program with url as its one argument and waits for it
// (macOS's `open` returns once the browser has been started); a failure status
// is an error that names the command line.
BrowserOpener program_opener(std::filesystem::path program);

}  // namespace kalo::tailscale
