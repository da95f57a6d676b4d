// The updater's local HTTP server on 127.0.0.1:8085.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "assets.hpp"
#include "kalo/shell/runtime.hpp"
#include "operation.hpp"

namespace kalo::updater::server {

inline constexpr std::string_view SERVER_HOST = "127.0.0.1";
inline constexpr unsigned short SERVER_PORT = 8085;
inline constexpr std::string_view LISTENING_PREFIX = "Server listening on http://";

// What the API routes run; the real firmware operations unless a test swaps them.
struct Operations {
  // The download as a task; cancelled when the client hangs up before the answer.
  std::function<boost::asio::awaitable<OperationResult>(std::string firmware_url, std::shared_ptr<AppState> state)>
      download_task;
  // Blocking, run on a thread of its own.
  std::function<OperationResult(const std::string& ip, const std::string& endpoint, AppState& state)> flash;
};

// How long a connection may wait on its client.
struct ConnectionTimeouts {
  std::chrono::milliseconds keep_alive_idle;  // for the first byte of a request
  std::chrono::milliseconds head;             // from its first byte to the end of its head
  std::chrono::milliseconds body;             // for the whole body
  std::chrono::milliseconds send;             // for the whole answer to be taken
};

// 60 s idle, 30 s for a head, 60 s for a body, 60 s to take an answer.
ConnectionTimeouts default_connection_timeouts();

Operations firmware_operations();

struct ServerConfig {
  std::string host;
  unsigned short port;
  // Origins that get Access-Control-Allow-Origin, compared as whole strings.
  std::vector<std::string> allowed_origins;
  // Host header values a request may carry (compared ignoring letter case);
  // anything else is refused, so a page of another site cannot reach the
  // server through a name that resolves to this computer.
  std::vector<std::string> allowed_hosts;
  std::span<const AssetEntry> assets;
  Operations operations;
  ConnectionTimeouts timeouts = default_connection_timeouts();
};

// The server's own names on the given port: http://localhost:<port> and
// http://127.0.0.1:<port> as origins, localhost:<port> and 127.0.0.1:<port>
// as Host values.
ServerConfig make_server_config(std::string host, unsigned short port);

// Serves the API and the page files until the process ends; returns only when
// binding fails (after reporting it on standard error).
boost::asio::awaitable<void> init_server(std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime);

// The same with every fixed value given.
boost::asio::awaitable<void> serve(ServerConfig config, std::shared_ptr<AppState> state,
                                   kalo::shell::Runtime& runtime);

// Raises the soft limit of open descriptors to the hard one, so that many
// connections at once do not starve the accept loop.
void raise_open_file_limit();

// Where accept failures are recorded (the logging plug-in will take them).
void log_accept_error(std::string_view text);

}  // namespace kalo::updater::server
