// Helpers for tests that start the real desktop program (or the IPC harness) as a
// child process: temporary folders, fake programs, pipes, loopback HTTP peers and
// the listening sockets of a process tree. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../../../../support/tests/loopback_http_server.hpp"
#include "kalo/test/temp_dir.hpp"
#include "kalo/test/wait.hpp"

namespace kalo::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

// A shell script that appends its arguments, one per line, then "--END--", to
// `record`; it then stays alive for `linger` seconds as a browser would.
inline void write_recording_program(const std::filesystem::path& program, const std::filesystem::path& record,
                                    int linger = 0) {
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                       "'; done\necho --END-- >> '" + record.string() + "'\n";
  // By its full path: the program's PATH may hold only the test's stand-ins.
  if (linger > 0) script += "exec /bin/sleep " + std::to_string(linger) + "\n";
  write_file(program, script, true);
}

// The argument lists of every run recorded by write_recording_program.
inline std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& record) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(read_file(record));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--END--") {
      runs.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return runs;
}

struct ChildOptions {
  std::vector<std::string> argv;                 // argv[0] is the program path
  std::map<std::string, std::string> env;        // set on top of this process's environment
  bool close_standard_streams = false;           // start with 0, 1 and 2 closed
  bool pipe_stdin = false;
};

// A child process with its standard output (and error, merged) read line by line.
class Child {
 public:
  explicit Child(const ChildOptions& options) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // A pipe that cannot be made stays at -1: the child then runs without it
    // and the test sees no output.
    if (!options.close_standard_streams) (void)!::pipe2(out, O_CLOEXEC);
    if (options.pipe_stdin && !options.close_standard_streams) (void)!::pipe2(in, O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group, so the whole tree can be stopped
      for (const auto& [key, value] : options.env) ::setenv(key.c_str(), value.c_str(), 1);
      if (options.close_standard_streams) {
        ::close(0);
        ::close(1);
        ::close(2);
      } else {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (in[0] >= 0) {
          ::dup2(in[0], 0);
        } else {
          const int null = ::open("/dev/null", O_RDONLY);
          ::dup2(null, 0);
        }
      }
      std::vector<char*> args;
      for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (out[1] >= 0) ::close(out[1]);
    if (in[0] >= 0) ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next whole line of output, or nothing when none came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        all_ += line + "\n";
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; yields that line. `limit` is
  // stretched by the test-wide patience.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + patient(limit);
    while (Clock::now() < end) {
      auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(in_, text.data(), text.size());
  }

  // Everything read so far (whole lines).
  const std::string& output() const { return all_; }

  bool alive() {
    if (exited_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  // Exit status once it has ended (waits up to `limit`, stretched as wait_until
  // does), or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_until([&] { return !alive(); }, limit);
    if (!exited_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  void stop() {
    if (pid_ <= 0 || exited_) return;
    ::kill(-pid_, SIGKILL);  // the group: the program and its page processes
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::string all_;
  bool exited_ = false;
  int status_ = 0;
};

inline bool port_accepts(const char* host, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A listening socket on host:port (port 0: any free one); -1 when taken.
inline int listen_on(const char* host, unsigned short port, unsigned short* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) {
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound = ntohs(address.sin_port);
  }
  return fd;
}

inline std::string read_all(int fd) {
  std::string data;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) data.append(chunk, static_cast<std::size_t>(n));
  return data;
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 POST with a JSON body over loopback; the reply read to its end.
inline HttpReply http_post_json(unsigned short port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  HttpReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, request.data(), request.size());
  const std::string raw = read_all(fd);
  ::close(fd);
  if (raw.size() > 12) reply.status = std::atoi(raw.substr(9, 3).c_str());
  if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

// A loopback HTTP server of fixed files: a known path answers 200 with its
// body, anything else 404.
class FileServer {
 public:
  explicit FileServer(std::map<std::string, std::string> files)
      : files_(std::move(files)), server_([this](const Request& request) {
          const auto found = files_.find(request.target);
          return found == files_.end() ? http_reply(404, "Not Found", "not here") : http_reply(200, "OK", found->second);
        }) {}
  unsigned short port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  const std::map<std::string, std::string> files_;
  LoopbackHttpServer server_;
};

// The process and its descendants.
inline std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    for (pid_t child : children[next]) {
      if (tree.insert(child).second) todo.push_back(child);
    }
  }
  return tree;
}

// How many of WebKit's helper processes (web content, network) run in the tree.
inline int webkit_processes(pid_t root) {
  int count = 0;
  for (pid_t pid : process_tree(root)) {
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename();
    if (exe == "WebKitWebProcess" || exe == "WebKitNetworkProcess") ++count;
  }
  return count;
}

// "address:port" of every TCP socket in LISTEN state that a process of the tree
// holds (IPv4 and IPv6).
inline std::set<std::string> listening_addresses(pid_t root) {
  std::set<std::string> inodes;
  for (pid_t pid : process_tree(root)) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      const auto colon = local.find(':');
      const std::string hex_address = local.substr(0, colon);
      const auto port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));  // four hex digits
      std::string address;
      if (hex_address.size() == 8) {
        const std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(hex_address, nullptr, 16));
        in_addr a{};
        a.s_addr = raw;  // the table holds the address in network order as a host word
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        address = text;
      } else {
        address = "[" + hex_address + "]";
      }
      found.insert(address + ":" + std::to_string(port));
    }
  }
  return found;
}

// A PATH of `folder` alone, the test's stand-ins: the program looks for
// browsers on PATH and must find none that is installed on the machine.
inline std::string stand_in_path(const std::filesystem::path& folder) { return folder.string(); }

}  // namespace kalo::test
