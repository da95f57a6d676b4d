#include "tailscale/install.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kalo/support/child.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/utf8.hpp"
#include "tailscale/offload.hpp"
#include "tailscale/status.hpp"

namespace kalo::tailscale {
namespace {

namespace asio = boost::asio;

constexpr long kMaxRedirects = 10;

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
  std::string body;
  long head_status = 0;       // status line of the head being read
  bool final_head = false;    // a head that is not followed by a redirect was read
  bool follows_redirect = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    transfer->head_status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1)).c_str());
    transfer->final_head = false;
  } else if (line == "\r\n" || line == "\n") {
    const bool redirect = transfer->head_status >= 300 && transfer->head_status < 400;
    const bool interim = transfer->head_status >= 100 && transfer->head_status < 200;
    transfer->final_head = !interim && !(redirect && transfer->follows_redirect);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // An error page is not worth reading: the status alone decides.
  if (transfer->head_status < 200 || transfer->head_status > 299) return 0;
  transfer->body.append(data, size * count);
  return size * count;
}

std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    text += ": ";
    text += detail;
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
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  literal += '"';
  return literal;
}

// One installation at a time: a join that finds one running waits for its
// outcome instead of downloading and installing over it.
using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Error>)>;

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
  const InstallSettings& install = *settings.install;
  console_line("⬇️ Downloading Tailscale...");
  const std::filesystem::path package = install.temp_dir / PACKAGE_FILE_NAME;

  auto fetch = [url = install.package_url, ca = install.ca_file, timeout = install.connect_timeout] {
    return download_package(url, ca, timeout);
  };
  Outcome<std::string> body = co_await run_off_task(std::move(fetch));
  if (!body) co_return failed(body.error());

  auto written = write_package_file(install.temp_dir, PACKAGE_FILE_NAME, *body);
  if (!written) co_return failed(written.error());
  if (auto own = check_own_package(package, *written); !own) co_return failed(own.error());
  if (!install.check_signature) co_return failed(Error::message("No package-signature check is set up"));
  if (auto signed_ok = install.check_signature(package); !signed_ok) co_return failed(signed_ok.error());
  // The check ran a program on the path; make sure it is still our file that gets installed.
  if (auto own = check_own_package(package, *written); !own) co_return failed(own.error());

  console_line("📦 Installing Tailscale (Elevation prompt will appear)...");
  if (auto installed = run_installer(install.osascript, package); !installed) co_return failed(installed.error());
  console_line("✅ Installation complete. Starting Tailscale...");

  asio::steady_timer delay(co_await asio::this_coro::executor, install.post_install_delay);
  co_await delay.async_wait(asio::use_awaitable);
  co_return success();
}

}  // namespace

asio::awaitable<Outcome<Unit>> ensure_tailscale_installed(const ClientSettings& settings) {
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
      waiter = std::make_shared<Waiter>(executor, 1);
      gate.waiters.push_back(waiter);
    } else {
      gate.running = true;
    }
  }
  if (waiter) {
    auto [code, error] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) co_return failed(Error::with_context("Failed to wait for the running installation", code.message()));
    if (error) co_return failed(*error);
    co_return success();
  }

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
    waiting.swap(gate.waiters);
  }
  for (const auto& each : waiting) each->try_send(boost::system::error_code{}, outcome);
  if (outcome) co_return failed(*outcome);
  co_return success();
}

Outcome<std::string> download_package(const std::string& url, const std::string& ca_file,
                                      std::chrono::seconds connect_timeout) {
  if (!curl_ready()) return failed(download_error("the HTTP client could not be initialised"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed(download_error("the HTTP client could not be initialised"));

  Transfer transfer;
  transfer.follows_redirect = true;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.final_head && (transfer.head_status < 200 || transfer.head_status > 299))
    return failed(download_error("HTTP status " + std::to_string(transfer.head_status)));
  if (code != CURLE_OK) {
    // Once the answer's head is in, a failure belongs to reading the body.
    if (transfer.final_head) return failed(Error::message(curl_error_text(code, detail)));
    return failed(download_error(curl_error_text(code, detail)));
  }
  if (!transfer.final_head) return failed(download_error("no response"));
  return std::move(transfer.body);
}

Outcome<FileIdentity> write_package_file(const std::filesystem::path& folder, const std::string& name,
                                         const std::string& bytes) {
  const auto write_error = [](std::string cause) {
    return failed(Error::with_context("Failed to write installer file", std::move(cause)));
  };
  // mkostemp creates the file with O_EXCL (a planted link or file makes it pick
  // another name, never follow it) and mode 0600.
  std::string temporary = (folder / (name + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return write_error(last_os_error_text());

  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return write_error(written.error());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || ::close(fd) != 0) {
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
  return FileIdentity{info.st_dev, info.st_ino};
}

Outcome<Unit> check_own_package(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return failed(Error::with_context("Refusing to install " + path.string(), last_os_error_text()));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_dev != identity.device ||
      info.st_ino != identity.inode)
    return failed(Error::with_context("Refusing to install " + path.string(),
                                      "it is no longer the file that this launcher wrote"));
  return success();
}

Outcome<Unit> check_package_signature(const std::filesystem::path& pkgutil, const std::string& signer,
                                      const std::filesystem::path& package) {
  const std::string context = "The downloaded package is not signed by " + signer;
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
      if (rest.empty() || rest.starts_with(" (")) return success();
    }
    at = end + 1;
  }
  return failed(Error::with_context(context, "no such signature found"));
}

std::string installer_script(const std::filesystem::path& package) {
  const std::string command = "installer -pkg " + shell_single_quoted(utf8_lossy(package.string())) + " -target /";
  return "do shell script " + applescript_string(command) + " with administrator privileges";
}

Outcome<Unit> run_installer(const std::filesystem::path& osascript, const std::filesystem::path& package) {
  Command command{osascript.string(), {"-e", installer_script(package)}};
  auto child = Child::spawn(command);
  if (!child) return failed(Error::with_context("Failed to run installer via osascript", child.error()));
  auto status = child->wait();
  if (!status) return failed(Error::with_context("Failed to run installer via osascript", status.error()));
  if (!status->success()) return failed(Error::message("Installation failed with exit code: " + exit_code_text(*status)));
  return success();
}

}  // namespace kalo::tailscale
