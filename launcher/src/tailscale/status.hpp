// Whether the client is installed, and whether it reports a connection.
#pragma once

#include <filesystem>

#include "tailscale/error.hpp"

namespace kalo::tailscale {

// True when the file system reports metadata for cli (links followed).
bool is_tailscale_installed(const std::filesystem::path& cli);

// Runs `cli status --json` and reads its top-level BackendState: connected
// exactly when it is "Running". A missing client, a failing client and a
// document without a string BackendState answer not connected; a client that
// cannot be run and output that is not one JSON document are errors. Blocks.
Outcome<bool> check_tailscale_status(const std::filesystem::path& cli);

}  // namespace kalo::tailscale
