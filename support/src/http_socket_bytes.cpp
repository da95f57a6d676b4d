#include "http_socket_bytes.hpp"

// glibc's <netinet/tcp.h> lacks tcpi_bytes_received; the kernel's header has it.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace kalo::http::detail {
namespace {

// Bytes may still arrive while the counts are read; a reading is taken only
// when the received count stood still around the queue's.
constexpr int kReadingAttempts = 100;

// The kernel's TCP states (tcpi_state), which no header of its shares with
// the tcp_info that has the count.
enum : std::uint8_t {
  kTimeWait = 6,
  kClose = 7,
  kCloseWait = 8,
  kLastAck = 9,
  kClosing = 11,
};

bool tcp_info_of(int fd, tcp_info& info) {
  socklen_t length = sizeof info;
  info = tcp_info{};
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
}

}  // namespace

void add_bytes_read(int fd, SocketBytes& into) {
  for (int attempt = 0; attempt < kReadingAttempts; ++attempt) {
    tcp_info before{};
    tcp_info after{};
    int queued = 0;
    if (!tcp_info_of(fd, before) || ::ioctl(fd, SIOCINQ, &queued) != 0 || !tcp_info_of(fd, after)) break;
    if (before.tcpi_bytes_received != after.tcpi_bytes_received || before.tcpi_state != after.tcpi_state) continue;
    // The received count takes the peer's FIN as a byte; the queue's count
    // leaves it out. After a reset (TCP_CLOSE) nobody can tell whether a FIN
    // came first.
    std::uint64_t read = after.tcpi_bytes_received - static_cast<std::uint64_t>(queued);
    bool maybe_fin = false;
    switch (after.tcpi_state) {
      case kCloseWait:
      case kLastAck:
      case kClosing:
      case kTimeWait:
        if (read > 0) --read;
        break;
      case kClose:
        maybe_fin = read > 0;
        break;
      default:
        break;
    }
    into.least += maybe_fin ? read - 1 : read;
    into.most += read;
    return;
  }
  into.unknown = true;
}

}  // namespace kalo::http::detail
