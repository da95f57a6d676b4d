// The stand-in for the glasses' upload server in bench/run: reads each request
// whole, by its Content-Length, answers 200 OK and closes.
//
//   upload_sink <IPv4 address> <port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kalo/support/file_io.hpp"
#include "kalo/support/unique_fd.hpp"

namespace {

// An answer the client no longer waits for is of no concern here.
void send_text(int fd, std::string_view text) { static_cast<void>(kalo::write_all(fd, text)); }

// Holds the connection by value for the whole exchange; everything is done on this one descriptor.
void serve(const kalo::UniqueFd connection) {
  const int fd = connection.get();
  std::vector<char> buffer(256 * 1024);
  std::string head;
  // Reads until the blank line that ends the headers; if the peer closes or errors first, the
  // function returns with no answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return;
    head.append(buffer.data(), static_cast<std::size_t>(got));
  }
  const std::size_t end = head.find("\r\n\r\n") + 4;
  // Counts the body bytes that arrived in the same reads as the head; for example, a 300-byte head
  // ending at 200 gives 100.
  std::uint64_t body = head.size() - end;
  std::string lower = head.substr(0, end);
  // Lower-cases a copy of the headers so their names match whatever case the client used.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("content-length:");
  // Skips the 15 characters of "content-length:"; strtoull skips the spaces after it. With no such
  // header the length is 0 and no more reads happen.
  const std::uint64_t length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
  // A client that waits for this interim reply before sending its body would otherwise stall.
  if (lower.find("expect: 100-continue") != std::string::npos) {
    send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Reads and discards the body until Content-Length bytes have arrived; a close or error stops
  // early, and the 200 is still sent.
  while (body < length) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    body += static_cast<std::uint64_t>(got);
  }
  send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: upload_sink <IPv4 address> <port>\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is parsed with atoi, narrowed to 16 bits and converted to network byte order.
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  // Any failure in parsing the address, binding or listening is reported through perror, and the
  // program exits with 1.
  if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("upload_sink");
    return 1;
  }
  for (;;) {
    // Failed accepts are skipped; the loop never ends.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A detached thread per connection keeps a slow upload from blocking accept; the descriptor's
    // owner moves into the thread.
    std::thread(serve, kalo::UniqueFd(fd)).detach();
  }
}
