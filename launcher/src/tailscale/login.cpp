#include "tailscale/login.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kalo/support/child.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/utf8.hpp"
#include "tailscale/install.hpp"

namespace kalo::tailscale {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUrlStart = "https://";
constexpr std::string_view kSuccessWord = "Success.";

// Length of the Unicode white-space character that ends text, or 0.
std::size_t trailing_space_length(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
      "\u3000"};
  for (const auto space : kSpaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

std::string trim_end(std::string_view text) {
  while (const std::size_t length = trailing_space_length(text)) text.remove_suffix(length);
  return std::string(text);
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " ms";
}

// What a line of `up` decides: nothing yet, a login URL, or no login needed.
enum class Verdict { none, url, success };

Verdict judge(std::string_view line, std::string_view marker, std::string& url) {
  if (line.find(marker) != std::string_view::npos) {
    url = trim_end(line.substr(line.find(kUrlStart)));
    return Verdict::url;
  }
  if (line.find(kSuccessWord) != std::string_view::npos) return Verdict::success;
  return Verdict::none;
}

void stop(Child& child) {
  (void)child.kill();
  child.close_stdout();
  (void)child.wait();
}

}  // namespace

Outcome<std::optional<std::string>> get_auth_url(const std::filesystem::path& cli, std::string_view login_marker,
                                                 std::chrono::milliseconds timeout) {
  console_line("🔗 Running tailscale up to get auth URL...");
  // The client prints its login prompt on standard error: both streams go into
  // one pipe, so the lines are seen in the order it wrote them.
  Command command{cli.string(), {"up"}, Stdio::inherit, Stdio::pipe, Stdio::pipe, true};
  auto spawned = Child::spawn(command);
  if (!spawned) return failed(Error::with_context("Failed to spawn tailscale up", spawned.error()));
  Child child = std::move(spawned).value();
  if (child.stdout_fd() < 0) return failed(Error::message("Failed to capture stdout"));

  const auto deadline = Clock::now() + timeout;
  const auto read_failure = [&child](std::string cause) {
    // Not killed: it may still finish on its own; it is reaped when it does.
    child.close_stdout();
    child.reap_in_background();
    return failed(Error::with_context("Failed to read line from tailscale up", std::move(cause)));
  };
  const auto timed_out = [&child, timeout] {
    stop(child);
    return failed(Error::with_context("Timed out waiting for tailscale up",
                                      "no login URL or \"Success.\" within " + duration_text(timeout)));
  };

  std::string url;
  // A decision ends the reading: the login URL, or nothing when no login is needed.
  std::optional<Outcome<std::optional<std::string>>> decided;
  const auto handle_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      decided.emplace(read_failure("stream did not contain valid UTF-8"));
      return;
    }
    console_line("📄 Tailscale output: " + line);
    const Verdict verdict = judge(line, login_marker, url);
    if (verdict == Verdict::none) return;
    stop(child);
    using Found = Outcome<std::optional<std::string>>;
    decided.emplace(Found(verdict == Verdict::url ? std::optional<std::string>(url) : std::nullopt));
  };

  std::string pending;
  char buffer[4096];
  while (true) {
    std::size_t newline;
    while (!decided && (newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      handle_line(std::move(line));
    }
    if (decided) return std::move(*decided);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    pollfd polled{child.stdout_fd(), POLLIN, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return read_failure(last_os_error_text());
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return read_failure(last_os_error_text());
    }
    if (got == 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  // A last line without a line feed is a line; an empty last piece is none.
  if (!pending.empty()) {
    handle_line(std::move(pending));
    if (decided) return std::move(*decided);
  }

  // The output ended without a decision: the client is killed at once. One that
  // had already exited keeps its own status through the kill, and a failure
  // code is reported; a clean exit, or a client that was still running, means
  // no login is needed.
  (void)child.kill();
  child.close_stdout();
  const auto status = child.wait();
  if (status && status->code && *status->code != 0)
    return failed(Error::message("tailscale up failed with exit code: " + exit_code_text(*status)));
  return std::optional<std::string>();
}

Outcome<Unit> leave_network(const std::filesystem::path& cli) {
  auto child = Child::spawn(Command{cli.string(), {"logout"}});
  if (!child) return failed(Error::with_context("Failed to run tailscale logout", child.error()));
  auto status = child->wait();
  if (!status) return failed(Error::with_context("Failed to run tailscale logout", status.error()));
  if (!status->success())
    return failed(Error::message("Tailscale logout failed with exit code: " + exit_code_text(*status)));
  return success();
}

Outcome<Unit> open_in_browser(const BrowserOpener& opener, const std::string& url) {
  if (!opener) return failed(Error::with_context("Failed to open browser", "no browser opener is set"));
  if (auto opened = opener(url); !opened) return failed(Error::with_context("Failed to open browser", opened.error()));
  return success();
}

Status open_with_scheme_handler(const std::string& url) {
  GError* error = nullptr;
  // No launch context: nothing of GTK is touched, so any thread may call this.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return kalo::success();
  std::string cause = error != nullptr && error->message != nullptr ? error->message : "no handler could be started";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(cause));
}

BrowserOpener program_opener(std::filesystem::path program) {
  return [program = std::move(program)](const std::string& url) -> Status {
    auto child = Child::spawn(Command{program.string(), {url}, Stdio::null, Stdio::null, Stdio::null});
    if (!child) return fail(child.error());
    auto status = child->wait();
    if (!status) return fail(status.error());
    if (!status->success())
      return fail(kalo::quoted(program.string()) + " " + kalo::quoted(url) + " exited with " + exit_code_text(*status));
    return kalo::success();
  };
}

boost::asio::awaitable<Outcome<Unit>> join_network(const ClientSettings& settings) {
  auto installed = co_await ensure_tailscale_installed(settings);
  if (!installed) co_return failed(installed.error());

  console_line("🔗 Getting authentication URL...");
  auto url = get_auth_url(settings.cli, settings.login_url_marker, settings.up_decision_timeout);
  if (!url) {
    console_error_line("❌ Error getting auth URL: " + url.error().alternate());
  } else if (*url) {
    console_line("🌐 Opening browser for authentication...");
    console_line("🔗 URL: " + **url);
    if (auto opened = open_in_browser(settings.opener, **url); !opened) co_return failed(opened.error());
    console_line("🔒 Please complete authentication in your browser.");
  } else {
    console_line("✅ Tailscale is already authenticated and running.");
  }
  co_return success();
}

}  // namespace kalo::tailscale
