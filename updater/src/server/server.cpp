/*
 * Binds a listening TCP socket on the configured IPv4 address and port, then accepts connections
 * without end. Each accepted socket is handed, in turn, to one of the runtime's single-thread
 * contexts, where a session task runs with that context's own deadline list. The configuration is
 * moved once into a shared read-only object, and the prepared answers built from it are shared by
 * every session. A failure to parse the address, open, configure, bind or listen is reported and
 * ends the task. Accept failures caused by the peer are skipped at once; any other is logged and
 * retried after a pause.
 */
#include "server.hpp"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <source_location>
#include <string>

#include "deadlines.hpp"
#include "download.hpp"
#include "flash.hpp"
#include "framing.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "prepared_answers.hpp"
#include "session.hpp"

namespace kalo::updater::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto ACCEPT_RETRY_DELAY = std::chrono::seconds(1);
constexpr auto KEEP_ALIVE_IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto HEAD_READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto BODY_READ_TIMEOUT = std::chrono::seconds(60);
constexpr auto SEND_TIMEOUT = std::chrono::seconds(60);
// Awaited operations yield an (error, result) tuple instead of throwing, so each failure is
// handled by testing the error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The program's fatal-error report (thread, source location, message); only
// the server task ends.
void report_bind_failure(std::string_view what, const std::string& address, const boost::system::error_code& ec,
                         std::source_location where = std::source_location::current()) {
  kalo::shell::report_fatal_error("failed to " + std::string(what) + " " + address + ": " + error_text(ec), where);
}

// These errors concern one remote peer, not the listener, so the accept loop retries at once
// without the pause.
bool caused_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

// Through the logging plug-in when the program has set it up; standard error otherwise.
void log_accept_error(std::string_view text) {
  if (!kalo::shell::log(kalo::shell::LogLevel::error, "kalo_updater::server", text)) kalo::console_error_line(text);
}

Operations firmware_operations() {
  return Operations{
      [](std::string url, std::shared_ptr<AppState> state) {
        return core_download_firmware_async(std::move(url), std::move(state));
      },
      [](const std::string& ip, const std::string& endpoint, AppState& state) {
        return core_flash_device(ip, endpoint, state);
      },
  };
}

ConnectionTimeouts default_connection_timeouts() {
  return {KEEP_ALIVE_IDLE_TIMEOUT, HEAD_READ_TIMEOUT, BODY_READ_TIMEOUT, SEND_TIMEOUT};
}

void raise_open_file_limit() {
  rlimit limit{};
  // Nothing is done when the limit cannot be read or the soft limit already equals the hard one;
  // setrlimit's result is ignored, so a refusal leaves the old limit in place.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

ServerConfig make_server_config(std::string host, unsigned short port) {
  const std::string suffix = ":" + std::to_string(port);
  ServerConfig config;
  config.host = std::move(host);
  config.port = port;
  config.allowed_origins = {"http://localhost" + suffix, "http://127.0.0.1" + suffix};
  config.allowed_hosts = {"localhost" + suffix, "127.0.0.1" + suffix};
  config.assets = generated_assets();
  config.operations = firmware_operations();
  return config;
}

asio::awaitable<void> init_server(std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime) {
  co_await serve(make_server_config(std::string(SERVER_HOST), SERVER_PORT), std::move(state), runtime);
}

asio::awaitable<void> serve(ServerConfig config, std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime) {
  const std::string address = config.host + ":" + std::to_string(config.port);
  // Printed before binding, so it shows also when the port is taken.
  kalo::console_line(std::string(LISTENING_PREFIX) + address);

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Only a dotted IPv4 literal parses here; a name such as "localhost" fails and is reported as a
  // bind failure.
  const auto ip = asio::ip::make_address_v4(config.host, ec);
  if (ec) {
    report_bind_failure("bind", address, ec);
    co_return;
  }
  const tcp::endpoint endpoint(ip, config.port);
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    report_bind_failure("open a socket to bind", address, ec);
    co_return;
  }
  // Set before bind, so a restarted server can bind the port while connections of a previous run
  // still linger.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    report_bind_failure("set SO_REUSEADDR to bind", address, ec);
    co_return;
  }
  if (acceptor.bind(endpoint, ec); ec) {
    report_bind_failure("bind", address, ec);
    co_return;
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    report_bind_failure("listen after binding", address, ec);
    co_return;
  }

  auto shared_config = std::make_shared<const ServerConfig>(std::move(config));
  auto prepared = std::make_shared<const PreparedAnswers>(*shared_config);
  // Connections are dealt round the single-thread contexts, each with the
  // time-outs of its own connections: no lock or queue is shared between
  // threads while requests are answered.
  const std::vector<asio::io_context*>& contexts = runtime.single_thread_contexts();
  // This also keeps the modulo below from dividing by zero.
  if (contexts.empty()) co_return;  // the run time is ending
  std::vector<std::shared_ptr<Deadlines>> deadlines;
  // The deadline lists share the contexts' indexes, so deadlines[index] always belongs to the
  // context the session is spawned on.
  for (asio::io_context* context : contexts) deadlines.push_back(Deadlines::on(*context));
  std::size_t next = 0;
  asio::steady_timer retry_timer(executor);
  for (;;) {
    // The index is taken before accepting, and next advances only on success, so a failed accept
    // retries on the same context; with three contexts, connections go to 0, 1, 2, 0 and so on.
    const std::size_t index = next;
    auto [accept_error, socket] = co_await acceptor.async_accept(*contexts[index], use_tuple);
    if (accept_error) {
      if (caused_by_peer(accept_error)) continue;
      log_accept_error("accept error: " + error_text(accept_error));
      // Errors such as running out of descriptors would repeat at once, so the loop pauses; the
      // timer's own error is ignored.
      retry_timer.expires_after(ACCEPT_RETRY_DELAY);
      co_await retry_timer.async_wait(use_tuple);
      continue;
    }
    next = (next + 1) % contexts.size();
    // Answers go out in one write each; waiting for the peer's ACK of a
    // large answer's previous segment (Nagle) would only delay its tail.
    boost::system::error_code ignored;
    // If the option cannot be set, the connection is still served.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(*contexts[index],
                   run_session(std::move(socket), shared_config, prepared, state, runtime, deadlines[index]),
                   [](std::exception_ptr error) {
                     // A session that throws is only reported on standard error; the exception is
                     // not rethrown, so the accept loop keeps running.
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       kalo::console_error_line(std::string("connection task failed: ") + e.what());
                     } catch (...) {
                       kalo::console_error_line("connection task failed");
                     }
                   });
  }
}

}  // namespace kalo::updater::server
