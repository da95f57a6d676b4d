// Test doubles for the network client: a folder of fake programs (the client,
// an opener, osascript, installer, pkgutil), each logging its arguments, and an
// HTTPS package server on 127.0.0.1 with a certificate made at test time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kalo/support/child.hpp"
#include "kalo/test/temp_dir.hpp"
#include "tailscale/login.hpp"
#include "tailscale/settings.hpp"
#include "../../../../support/tests/loopback_listener.hpp"

namespace kalo::tailscale::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// What the fake client does for each command; shell text run by /bin/sh.
struct ClientScript {
  std::string status = R"(echo '{"BackendState":"NeedsLogin"}')";
  std::string up = "echo Success.";
  std::string logout = "exit 0";
};

inline std::string status_json(const std::string& state) {
  return "echo '{\"Version\":\"1.0\",\"BackendState\":\"" + state + "\",\"Self\":{\"Online\":true}}'";
}

// The login prompt of the real client: on standard error, and then it waits
// for the login.
inline std::string login_prompt_then_block(const std::string& url) {
  return "printf '\\nTo authenticate, visit:\\n\\n\\t" + url + "\\n\\n' >&2; exec sleep 30";
}

class FakeFolder {
 public:
  FakeFolder() { fs::create_directories(root_ / "bin"); }
  FakeFolder(const FakeFolder&) = delete;
  FakeFolder& operator=(const FakeFolder&) = delete;

  const fs::path& root() const { return root_; }
  fs::path path(const std::string& name) const { return root_ / name; }
  fs::path log() const { return root_ / "calls.log"; }
  std::vector<std::string> calls() const { return read_lines(log()); }

  // The client at cli(): logs "$*" and does what script says for each command.
  fs::path cli() const { return root_ / "bin" / "tailscale"; }
  std::string client_text(const ClientScript& script) const {
    return "echo \"$*\" >> '" + log().string() + "'\necho $$ > '" + path("pid-").string() +
           "'\"$1\"\ncase \"$1\" in\n  status) " + script.status + " ;;\n  up) " + script.up + " ;;\n  logout) " +
           script.logout + " ;;\nesac\n";
  }
  void install_client(const ClientScript& script) const { write_program(cli(), client_text(script)); }

  // An opener that logs its arguments, one per line, and exits with code.
  fs::path opener(int code = 0) const {
    const fs::path program = root_ / "bin" / "opener";
    write_program(program, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + path("opener.log").string() + "'; done\nexit " +
                               std::to_string(code));
    return program;
  }

  // osascript: takes the script apart as AppleScript would (do shell script
  // "<literal>" with administrator privileges), undoes the literal's escapes and
  // hands the command to /bin/sh with the fake installer first on the path.
  // The installer logs each argument on a line and, when it succeeds, puts the
  // client in place from client_after_install().
  fs::path osascript(int installer_code = 0) const {
    const fs::path program = root_ / "bin" / "osascript";
    const fs::path tools = root_ / "admin-bin";
    fs::create_directories(tools);
    write_program(tools / "installer",
                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + path("installer.log").string() + "'; done\n"
                  "date +%s%N > '" + path("installed-at").string() + "'\n"
                  "[ " + std::to_string(installer_code) + " = 0 ] && [ -f '" + client_after_install().string() +
                  "' ] && cp '" + client_after_install().string() + "' '" + cli().string() + "'\nexit " +
                  std::to_string(installer_code));
    write_program(program,
                  "[ \"$#\" = 2 ] && [ \"$1\" = -e ] || exit 64\n"
                  "case \"$2\" in\n"
                  "  'do shell script \"'*'\" with administrator privileges') ;;\n"
                  "  *) exit 65 ;;\n"
                  "esac\n"
                  "literal=${2#do shell script \\\"}\n"
                  "literal=${literal%\\\" with administrator privileges}\n"
                  "command=$(printf '%s' \"$literal\" | sed 's/\\\\\\(.\\)/\\1/g')\n"
                  "cd '" + root_.string() + "'\n"
                  "PATH='" + tools.string() + "':$PATH exec /bin/sh -c \"$command\"\n");
    return program;
  }
  // The client program that a successful install puts at cli().
  fs::path client_after_install() const { return root_ / "client-after-install"; }
  void prepare_install(const ClientScript& script) const {
    std::ofstream(client_after_install()) << "#!/bin/sh\n" << client_text(script) << "\n";
    fs::permissions(client_after_install(), fs::perms::owner_all);
  }

  ClientSettings settings() const {
    ClientSettings settings;
    settings.cli = cli();
    settings.login_url_marker = "https://login.example.test/a/";
    settings.opener = program_opener(opener());
    settings.up_decision_timeout = std::chrono::seconds(5);
    return settings;
  }

 private:
  kalo::test::TempDir dir_{"kalo-net"};
  const fs::path root_ = dir_.path();
};

// A package that passes the tests' signature check, and the check itself.
inline const std::string kPackageBytes = std::string("xar!") + std::string(100000, 'p');
inline Outcome<Unit> fake_signature_check(const fs::path& package) {
  if (read_file(package).rfind("xar!", 0) == 0) return success();
  return failed(Error::message("The package is not signed by the expected signer"));
}

struct HttpsReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string headers;
};

// One thread, one connection at a time; answers by request path.
class HttpsPackageServer {
 public:
  using Handler = std::function<HttpsReply(const std::string& path)>;

  HttpsPackageServer(const fs::path& folder, Handler handler) : handler_(std::move(handler)) {
    cert_ = folder / "server-cert.pem";
    const fs::path key = folder / "server-key.pem";
    auto made = run_to_end(Command{"/usr/bin/openssl",
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert_.string()},
                                   Stdio::null, Stdio::pipe, Stdio::pipe});
    if (!made || !made->status.success()) throw std::runtime_error("openssl req failed");
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("certificate");

    thread_ = std::thread([this] { serve(); });
  }

  ~HttpsPackageServer() {
    stopping_ = true;
    listener_.shutdown();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  HttpsPackageServer(const HttpsPackageServer&) = delete;
  HttpsPackageServer& operator=(const HttpsPackageServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  std::uint16_t port() const { return listener_.port(); }
  const fs::path& ca_file() const { return cert_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd watch{listener_.fd(), POLLIN, 0};
      if (::poll(&watch, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) handle(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(client);
    }
  }

  void handle(SSL* ssl) {
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t start = received.find(' ') + 1;
    const std::string path = received.substr(start, received.find(' ', start) - start);
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    const HttpsReply reply = handler_(path);
    std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n" +
                        "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                        reply.headers + "\r\n" + reply.body;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  fs::path cert_;
  SSL_CTX* ctx_ = nullptr;
  kalo::test::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

// The package server's usual answers: a redirect to the package, the package,
// a 404 and an HTML page.
inline HttpsReply package_routes(const HttpsPackageServer& server, const std::string& path) {
  if (path == "/stable/pkg") return {302, "Found", "", "Location: " + server.url("/files/real.pkg") + "\r\n"};
  if (path == "/files/real.pkg") return {200, "OK", kPackageBytes, ""};
  if (path == "/html") return {200, "OK", "<!doctype html><title>Not here</title>", ""};
  if (path == "/loop") return {302, "Found", "", "Location: " + server.url("/loop") + "\r\n"};
  if (path == "/plain-redirect") return {302, "Found", "", "Location: http://127.0.0.1:1/files/real.pkg\r\n"};
  return {404, "Not Found", "no such file", ""};
}

}  // namespace kalo::tailscale::test
