/*
 * Installs Tailscale when its command-line tool is missing. The steps run in this order: download
 * the package, write it to a fresh file, record that file's device and inode, check the file is
 * still the same one, run the configured signature check, check the file again, run the installer
 * through osascript with administrator rights, then wait a configured delay.
 * ensure_tailscale_installed lets only one of these runs go at a time through a process-wide gate.
 * Every caller that joins while a run is going waits on its own channel and gets that run's
 * outcome.
 */
#include "tailscale/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kalo/support/child.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/http_client.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/support/utf8.hpp"
#include "tailscale/offload.hpp"
#include "tailscale/status.hpp"

namespace kalo::tailscale {
namespace {

namespace asio = boost::asio;

constexpr long kMaxRedirects = 10;

// The HTTP client's text for a failed request or body: the transfer library's
// phrase, and its detail where it gave one.
std::string client_error_text(const http::Error& error) {
  // An empty library phrase falls back to the error's own text.
  std::string text = error.library_phrase.empty() ? error.text : error.library_phrase;
  if (!error.library_detail.empty()) {
    text += ": ";
    text += error.library_detail;
  }
  return text;
}

Error download_error(std::string cause) { return Error::with_context("Failed to download Tailscale", std::move(cause)); }

// Single quotes for the shell: nothing inside them is interpreted, and a quote
// itself is closed, escaped and reopened.
std::string shell_single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A quote is closed, escaped and reopened, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string applescript_string(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    // Backslashes and double quotes are escaped, so a"b becomes "a\"b".
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  literal += '"';
  return literal;
}

// One installation at a time: a join that finds one running waits for its
// outcome instead of downloading and installing over it.
using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Error>)>;

// `running` and `waiters` change only under `mutex`. The list is emptied, and each waiter
// answered, once the running installation ends.
struct InstallGate {
  std::mutex mutex;
  bool running = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

InstallGate& install_gate() {
  static InstallGate gate;
  return gate;
}

asio::awaitable<Outcome<Unit>> download_and_install(const ClientSettings& settings) {
  // Precondition: settings.install is set. ensure_tailscale_installed checks this before it calls
  // here.
  const InstallSettings& install = *settings.install;
  console_line("⬇️ Downloading Tailscale...");
  const std::filesystem::path package = install.temp_dir / PACKAGE_FILE_NAME;

  // The lambda captures copies of the URL, the CA file and the time-out, so the blocking download
  // does not reach back into `settings`.
  auto fetch = [url = install.package_url, ca = install.ca_file, timeout = install.connect_timeout] {
    return download_package(url, ca, timeout);
  };
  Outcome<std::string> body = co_await run_off_task(std::move(fetch));
  if (!body) co_return failed(body.error());

  auto written = write_package_file(install.temp_dir, PACKAGE_FILE_NAME, *body);
  if (!written) co_return failed(written.error());
  // The first identity check confirms that the name still leads to the file just written.
  if (auto own = check_own_package(package, *written); !own) co_return failed(own.error());
  // Without a configured signature check, the run fails rather than installing an unchecked
  // package.
  if (!install.check_signature) co_return failed(Error::message("No package-signature check is set up"));
  if (auto signed_ok = install.check_signature(package); !signed_ok) co_return failed(signed_ok.error());
  // The check ran a program on the path; make sure it is still our file that gets installed.
  if (auto own = check_own_package(package, *written); !own) co_return failed(own.error());

  console_line("📦 Installing Tailscale (Elevation prompt will appear)...");
  if (auto installed = run_installer(install.osascript, package); !installed) co_return failed(installed.error());
  console_line("✅ Installation complete. Starting Tailscale...");

  // The timer waits on this coroutine's executor, so the thread is not held during the delay.
  asio::steady_timer delay(co_await asio::this_coro::executor, install.post_install_delay);
  co_await delay.async_wait(asio::use_awaitable);
  co_return success();
}

}  // namespace

asio::awaitable<Outcome<Unit>> ensure_tailscale_installed(const ClientSettings& settings) {
  // An existing install returns at once, without touching the gate.
  if (is_tailscale_installed(settings.cli)) {
    console_line("✅ Tailscale is already installed. Skipping installation.");
    co_return success();
  }
  if (!settings.install) {
    co_return failed(Error::message("Tailscale is not installed at " + settings.cli.string() +
                                    ". Install it with the system's package manager."));
  }

  InstallGate& gate = install_gate();
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(gate.mutex);
    if (gate.running) {
      // The buffer holds one value, so the single try_send at the end is kept even if this waiter
      // has not started receiving yet.
      waiter = std::make_shared<Waiter>(executor, 1);
      gate.waiters.push_back(waiter);
    } else {
      gate.running = true;
    }
  }
  if (waiter) {
    auto [code, error] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    // A non-zero code comes from the channel itself, not from the installation.
    if (code) co_return failed(Error::with_context("Failed to wait for the running installation", code.message()));
    if (error) co_return failed(*error);
    co_return success();
  }

  // An empty outcome means success. Exceptions become an Error, so the gate is always reopened and
  // the waiters are always answered.
  std::optional<Error> outcome;
  try {
    auto installed = co_await download_and_install(settings);
    if (!installed) outcome = installed.error();
  } catch (const std::exception& e) {
    outcome = Error::message(e.what());
  }
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(gate.mutex);
    gate.running = false;
    // The waiters are taken out under the lock and answered outside it. A caller that arrives
    // after `running` goes false starts a new installation of its own.
    waiting.swap(gate.waiters);
  }
  for (const auto& each : waiting) each->try_send(boost::system::error_code{}, outcome);
  if (outcome) co_return failed(*outcome);
  co_return success();
}

Outcome<std::string> download_package(const std::string& url, const std::string& ca_file,
                                      std::chrono::seconds connect_timeout) {
  http::ClientOptions options;
  options.max_redirects = kMaxRedirects;
  options.ca_file = ca_file;
  options.https_only = true;
  options.send_referer = false;
  options.connect_timeout = connect_timeout;
  auto response = http::get(url, options);
  if (response) return std::move(response->body);
  const http::Error& error = response.error();
  switch (error.stage) {
    case http::Stage::status:
      // A status of 0 means no answer head arrived at all.
      if (error.status == 0) return failed(download_error("no response"));
      return failed(download_error("HTTP status " + std::to_string(error.status)));
    // Once the answer's head is in, a failure belongs to reading the body.
    case http::Stage::body: return failed(Error::message(client_error_text(error)));
    // Every other stage gets the "Failed to download Tailscale" context.
    default: return failed(download_error(client_error_text(error)));
  }
}

Outcome<FileIdentity> write_package_file(const std::filesystem::path& folder, const std::string& name,
                                         const std::string& bytes) {
  const auto write_error = [](std::string cause) {
    return failed(Error::with_context("Failed to write installer file", std::move(cause)));
  };
  // mkostemp creates the file with O_EXCL (a planted link or file makes it pick
  // another name, never follow it) and mode 0600.
  std::string temporary = (folder / (name + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the XXXXXX in `temporary`. The unlink and rename below
  // therefore use the real file name.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return write_error(last_os_error_text());

  if (auto written = write_all(fd.get(), bytes); !written) {
    // The descriptor is closed before the partial file is removed.
    fd.reset();
    ::unlink(temporary.c_str());
    return write_error(written.error());
  }
  struct stat info {};
  // fstat runs before close so the identity describes the file just written. A failed close also
  // counts as a write failure.
  if (::fstat(fd.get(), &info) != 0 || !fd.close()) {
    const std::string error = last_os_error_text();
    ::unlink(temporary.c_str());
    return write_error(error);
  }
  // rename replaces whatever stands at the name, a link included, without following it.
  const std::filesystem::path target = folder / name;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string error = last_os_error_text();
    ::unlink(temporary.c_str());
    return write_error(error);
  }
  // rename keeps the inode, so this identity matches the file now at `target`.
  return FileIdentity{info.st_dev, info.st_ino};
}

Outcome<Unit> check_own_package(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return failed(Error::with_context("Refusing to install " + path.string(), last_os_error_text()));
  // lstat does not follow links, so a symbolic link at the path is not a regular file and is
  // refused. The file must also belong to the effective user and match the recorded device and
  // inode.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_dev != identity.device ||
      info.st_ino != identity.inode)
    return failed(Error::with_context("Refusing to install " + path.string(),
                                      "it is no longer the file that this launcher wrote"));
  return success();
}

Outcome<Unit> check_package_signature(const std::filesystem::path& pkgutil, const std::string& signer,
                                      const std::filesystem::path& package) {
  const std::string context = "The downloaded package is not signed by " + signer;
  // Standard input is null, and output and errors are piped so the certificate list can be read.
  Command command{pkgutil.string(), {"--check-signature", package.string()}, Stdio::null, Stdio::pipe, Stdio::pipe};
  auto ran = run_to_end(command);
  if (!ran) return failed(Error::with_context(context, ran.error()));
  if (!ran->status.success())
    return failed(Error::with_context(context, "pkgutil exited with " + exit_code_text(ran->status)));
  // pkgutil lists the certificate chain as "1. <leaf>", "2. ...": the leaf must be the signer's.
  const std::string leaf = "1. " + signer;
  std::size_t at = 0;
  while (at < ran->out.size()) {
    std::size_t end = ran->out.find('\n', at);
    if (end == std::string::npos) end = ran->out.size();
    std::string_view line(ran->out.data() + at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with(leaf)) {
      const std::string_view rest = line.substr(leaf.size());
      // With signer "Signer A", the line "1. Signer A (X1)" passes. The line "1. Signer AB" is
      // rejected, because its rest is "B".
      if (rest.empty() || rest.starts_with(" (")) return success();
    }
    // After the last line, `at` moves past the end and the loop stops.
    at = end + 1;
  }
  return failed(Error::with_context(context, "no such signature found"));
}

std::string installer_script(const std::filesystem::path& package) {
  // There are two layers of quoting. The path is single-quoted for the shell, then the whole
  // command becomes an AppleScript string literal.
  const std::string command = "installer -pkg " + shell_single_quoted(utf8_lossy(package.string())) + " -target /";
  return "do shell script " + applescript_string(command) + " with administrator privileges";
}

Outcome<Unit> run_installer(const std::filesystem::path& osascript, const std::filesystem::path& package) {
  Command command{osascript.string(), {"-e", installer_script(package)}};
  auto child = Child::spawn(command);
  if (!child) return failed(Error::with_context("Failed to run installer via osascript", child.error()));
  auto status = child->wait();
  if (!status) return failed(Error::with_context("Failed to run installer via osascript", status.error()));
  // A child that ran but exited unsuccessfully is reported with its exit status.
  if (!status->success()) return failed(Error::message("Installation failed with exit code: " + exit_code_text(*status)));
  return success();
}

}  // namespace kalo::tailscale
