// A scripted HTTP server on 127.0.0.1 for tests of HTTP clients: one thread,
// one connection at a time, and every answer written byte for byte by the
// test, so broken answers (short bodies, stalls) are as easy as good ones.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kalo/support/file_io.hpp"
#include "loopback_listener.hpp"
#include "patience.hpp"

namespace kalo::test {

struct Request {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines, as received

  // The value of the first header called name (any case), or empty.
  std::string header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
          same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          return std::string(value);
        }
      }
      at = end;
    }
    return {};
  }
};

struct Reply {
  std::string bytes;       // written as they are
  bool hold_open = false;  // after writing, wait (up to 10 s) for the client to hang up
  // Written after bytes, each once the client has read every byte before it,
  // so that each comes to the client in reads of its own.
  std::vector<std::string> later_reads = {};
};

// A complete answer that closes the connection after it.
inline Reply http_reply(int status, std::string_view reason, std::string_view body,
                        std::string_view extra_headers = {}) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "Connection: close\r\n";
  bytes += extra_headers;
  bytes += "\r\n";
  bytes += body;
  return Reply{bytes, false};
}

class LoopbackHttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttpServer() {
    stopping_ = true;
    listener_.shutdown();
    const int client = client_.load();
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static constexpr int kHoldLimitMs = 10'000;

  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      client_ = client;
      handle(client);
      client_ = -1;
      ::close(client);
    }
  }

  void handle(int client) {
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    request.head = received.substr(0, received.find("\r\n\r\n"));
    const std::size_t first_space = request.head.find(' ');
    const std::size_t second_space = request.head.find(' ', first_space + 1);
    request.method = request.head.substr(0, first_space);
    request.target = request.head.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    if (!write_all(client, reply.bytes)) return;
    for (const std::string& piece : reply.later_reads) {
      if (!wait_until_read(client) || !write_all(client, piece)) return;
    }
    if (reply.hold_open) {
      // Until the client hangs up, or long enough to fail a client that waits.
      pollfd watch{client, POLLIN, 0};
      while (::poll(&watch, 1, kHoldLimitMs) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }

  // Until the client has read every byte sent to it: none waits in this
  // socket's send queue, nor in the receive queue of the client's socket as
  // the kernel's table of TCP sockets shows it. False when the client has
  // gone, or after a limit.
  static bool wait_until_read(int client) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t length = sizeof own;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    length = sizeof peer;
    if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    const auto limit = std::chrono::steady_clock::now() + patient(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < limit) {
      int unsent = 0;
      if (::ioctl(client, SIOCOUTQ, &unsent) != 0) return false;
      if (unsent == 0) {
        const long unread = receive_queue(ntohs(peer.sin_port), ntohs(own.sin_port));
        if (unread < 0) return false;
        if (unread == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The bytes waiting in the receive queue of the TCP socket from local_port
  // to remote_port, from /proc/net/tcp; -1 when there is none.
  static long receive_queue(unsigned local_port, unsigned remote_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto port = [](const std::string& address) {
        const std::size_t colon = address.find(':');
        return colon == std::string::npos ? 0UL : std::stoul(address.substr(colon + 1), nullptr, 16);
      };
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos || port(local) != local_port || port(remote) != remote_port) continue;
      return static_cast<long>(std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
    return -1;
  }

  Handler handler_;
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> client_{-1};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kalo::test
