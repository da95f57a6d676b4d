// The updater's local HTTP server on 127.0.0.1:8085.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/app_state.hpp"
#include "kalo/shell/runtime.hpp"

namespace kalo::updater::server {

// Serves the API and the page files until the process ends; returns only when
// binding fails (after reporting it on standard error).
boost::asio::awaitable<void> init_server(std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime);

}  // namespace kalo::updater::server
