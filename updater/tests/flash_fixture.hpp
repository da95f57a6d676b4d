// Fakes for tests of the flash: glasses on loopback that read the upload and
// answer as scripted, a firmware file in a folder of its own, and the upload
// as the glasses must receive it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash.hpp"
#include "../../support/tests/patience.hpp"
#include "kalo/test/temp_dir.hpp"

namespace kalo::updater::flash_fixture {

using namespace std::chrono_literals;

inline const std::string kSuccess = "Flash successful! The device is now rebooting.";
// The error text that a send or receive hitting its time-out yields, as the flash reports it.
inline const std::string kWouldBlock = "Resource temporarily unavailable (os error 11)";
// The error text that a peer's reset produces.
inline const std::string kReset = "Connection reset by peer (os error 104)";
// The flash prints this line once the whole upload has been sent; after_waiting_line splits the
// console on it.
inline const std::string kWaiting = "Finished sending data. Waiting for response...\n";

// Starts from the real glasses link so that the chunk and read sizes stay as they are in use, and
// swaps only the port and both time-outs; tests shorten the time-outs to make a silent device fail
// quickly.
inline DeviceLink test_link(std::uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
  DeviceLink link = glasses_device_link();
  link.port = port;
  link.send_timeout = timeout;
  link.receive_timeout = timeout;
  return link;
}

// Returns a TCP socket bound to address:port, where port 0 lets the kernel choose, or -1 when bind
// fails; the caller owns the socket and closes it. SO_RCVBUF is set before listen so that
// connections accepted later start with that small buffer.
inline int bound_socket(const char* address, std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  // Closes the socket on failure; FakeDevice::listening relies on the -1 result.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel picked for a socket bound to port 0.
inline std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// A listening socket that nobody accepts on: tells whether a call connected.
class Listener {
 public:
  // The backlog lets the kernel finish a client's handshake with no accept, so a connect succeeds
  // and leaves this socket readable.
  Listener() : fd_(bound_socket("127.0.0.1", 0)) { ::listen(fd_, 4); }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_of(fd_); }
  // A zero-timeout poll reports readable only when a completed connection waits in the backlog,
  // which is how a test learns that the flash connected.
  bool was_connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
};

// Fake glasses: accept one connection, read the upload, answer as scripted.
class FakeDevice {
 public:
  // Close closes normally; Reset sets a zero linger so that close sends a reset; Hold keeps the
  // connection open and silent until the destructor runs.
  enum class End { Close, Reset, Hold };
  struct Script {
    std::vector<std::string> reply;           // pieces, a pause between them
    End end = End::Close;
    std::optional<std::size_t> read_limit;    // stop reading after this many bytes
    int receive_buffer = 0;                   // a small window makes the sender stall
    std::size_t filler_bytes = 0;             // dots sent before the reply pieces, a piece at a time
  };

  // Binds and listens before the thread starts, so port() is valid as soon as the constructor
  // returns and a client may connect at once. If bind fails, no thread starts and listening()
  // reports false.
  explicit FakeDevice(Script script, const char* address = "127.0.0.1", std::uint16_t port = 0)
      : script_(std::move(script)), listen_fd_(bound_socket(address, port, script_.receive_buffer)) {
    if (listen_fd_ < 0) return;
    ::listen(listen_fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set first so that the thread's polls and the Hold loop end, and the listening socket
  // is closed only after the join, because the thread may still poll it.
  ~FakeDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_of(listen_fd_); }

  // Everything the device read, once it has stopped reading.
  std::string received() {
    // Waits at most a patient 10 s for serve to finish reading; after a time-out it returns
    // whatever received_ holds, possibly nothing.
    std::unique_lock lock(mutex_);
    done_reading_.wait_for(lock, kalo::test::patient(10s), [this] { return read_finished_; });
    return received_;
  }

 private:
  // Polls in 20 ms slices so that a stop_ set by the destructor is seen within about 20 ms;
  // returns false only once stopped.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Complete once the blank line after the head has arrived and, if the head carries
  // Content-Length, that many body bytes follow it. Example: the blank line at index 100 with
  // Content-Length: 200 needs 100 + 4 + 200 = 304 bytes. A Content-Length that appears only after
  // the blank line lies in the body and is ignored.
  static bool request_complete(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = bytes.find("Content-Length: ");
    if (at == std::string::npos || at > end) return true;
    const std::size_t length = std::stoul(bytes.substr(at + 16));
    return bytes.size() >= end + 4 + length;
  }

  void serve() {
    // Stopped before any client came: read_finished_ is still set so that received() does not wait
    // out its time-out.
    if (!wait_readable(listen_fd_)) return finish_reading();
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string bytes;
    char buffer[65536];
    while (!request_complete(bytes)) {
      std::size_t want = sizeof buffer;
      if (script_.read_limit) {
        // With a read limit the device stops reading early, so the sender fills the buffers and
        // stalls or meets the reset. A limit of 0 reads nothing.
        if (bytes.size() >= *script_.read_limit) break;
        want = std::min(want, *script_.read_limit - bytes.size());
      }
      if (!wait_readable(fd)) break;
      const ssize_t got = ::recv(fd, buffer, want, 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      // Published under the lock before finish_reading so that received() sees the bytes once it
      // wakes.
      received_ = std::move(bytes);
    }
    finish_reading();
    // One buffer of at most 64 KiB of dots is sent again and again until filler_bytes have gone; a
    // short send subtracts only what it sent. Example: 100 000 filler bytes go as 65 536 and then
    // 34 464.
    const std::string dots(std::min<std::size_t>(script_.filler_bytes, 65536), '.');
    for (std::size_t left = script_.filler_bytes; left > 0 && !stop_;) {
      const ssize_t sent = ::send(fd, dots.data(), std::min(left, dots.size()), MSG_NOSIGNAL);
      if (sent <= 0) break;
      left -= static_cast<std::size_t>(sent);
    }
    for (std::size_t i = 0; i < script_.reply.size(); ++i) {
      // The pause makes each piece reach the client as its own read, so a marker split across
      // pieces tests reassembly.
      if (i > 0) std::this_thread::sleep_for(100ms);
      ::send(fd, script_.reply[i].data(), script_.reply[i].size(), MSG_NOSIGNAL);
    }
    if (script_.end == End::Reset) {
      // Let the client take what was sent before the reset arrives.
      if (!script_.reply.empty()) std::this_thread::sleep_for(100ms);
      // Linger on with a time of zero makes the close below drop any unsent data and send a reset
      // instead of a normal end.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (script_.end == End::Hold) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  }

  // Notifies while holding the lock so that a received() about to wait cannot miss the wakeup.
  void finish_reading() {
    std::lock_guard lock(mutex_);
    read_finished_ = true;
    done_reading_.notify_all();
  }

  Script script_;
  int listen_fd_;
  // Atomic because the destructor writes it on the test's thread while serve reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_reading_;
  // Guarded by mutex_, like received_.
  bool read_finished_ = false;
  std::string received_;
};

// The state a download leaves: the path and what the file at it is now (a
// path with nothing at it gets an identity no file has).
inline void remember_download(AppState& state, const std::string& path) {
  struct stat status {};
  FileIdentity identity;
  // When stat fails, identity keeps its default value, so the state records a path with nothing
  // behind it.
  if (::stat(path.c_str(), &status) == 0) identity = identity_of(status);
  state.set_downloaded_image(path, identity);
}

// A firmware file in a folder of its own, removed afterwards.
class FirmwareFile {
 public:
  // folder_ is declared before path_, so it is built first and path_ can be formed inside it. The
  // temporary ofstream is closed at the end of the statement, so the file is complete before any
  // flash reads it.
  explicit FirmwareFile(const std::string& image)
      : folder_("kalo-flash-test"), path_((folder_ / "firmware.bin").string()) {
    std::ofstream(path_, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  const std::string& path() const { return path_; }

 private:
  kalo::test::TempDir folder_;
  std::string path_;
};

// Bytes of every value, the multipart delimiters included, so any rewriting
// of the image shows.
inline std::string test_image(std::size_t size) {
  // Each byte is the top byte of a linear congruential sequence with a fixed seed, so every run
  // gets the same image. For a size above 16, eight delimiter bytes are put in the middle; for
  // 1000, bytes 500 to 507.
  std::string image(size, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    image[i] = static_cast<char>(x >> 24);
  }
  const std::string delimiters = "\r\n--\r\n\r\n";
  if (size > delimiters.size() * 2) image.replace(size / 2, delimiters.size(), delimiters);
  return image;
}

struct Flash {
  OperationResult result;
  std::string console;
};

// Captures stdout around the call, so the console text comes back together with the result.
inline Flash run_flash(const std::string& ip, const std::string& endpoint, AppState& state, const DeviceLink& link) {
  ::testing::internal::CaptureStdout();
  auto result = flash_device_over(ip, endpoint, state, link);
  return {std::move(result), ::testing::internal::GetCapturedStdout()};
}

// The success text for a good result, otherwise the error text.
inline std::string result_text(const OperationResult& result) { return result ? result.value() : result.error(); }

// The upload as the device saw it, cut at the boundary that the head names.
struct Upload {
  std::string boundary;
  std::string expected;  // head, prefix, image and suffix as they must be
  std::string head, prefix, suffix;
};

// Takes the boundary from the received head, from after "boundary=" to the end of that line, and
// rebuilds every part of the upload from it. Content-Length is the image size plus 200, the prefix
// and suffix lengths of 154 and 46 for a 38-character boundary. Without a boundary, the returned
// fields stay empty and no comparison with expected can succeed.
inline Upload expected_upload(const std::string& received, const std::string& ip, const std::string& endpoint,
                       const std::string& image) {
  Upload upload;
  const std::string marker = "boundary=";
  const auto at = received.find(marker);
  if (at == std::string::npos) return upload;
  upload.boundary = received.substr(at + marker.size(), received.find("\r\n", at) - at - marker.size());
  const std::string& b = upload.boundary;
  upload.prefix = "--" + b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.bin\""
                  "\r\nContent-Type: application/octet-stream\r\n\r\n";
  upload.suffix = "\r\n--" + b + "--\r\n";
  upload.head = "POST " + endpoint + " HTTP/1.1\r\nHost: " + ip +
                "\r\nContent-Length: " + std::to_string(image.size() + 200) +
                "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\nConnection: close\r\n\r\n";
  upload.expected = upload.head + upload.prefix + image + upload.suffix;
  return upload;
}

// The shape is 38 characters: a fixed 22-character stem followed by 16 ASCII letters or digits.
inline bool boundary_has_its_shape(const std::string& boundary) {
  const std::string stem = "----WebKitFormBoundary";
  if (boundary.size() != 38 || boundary.compare(0, stem.size(), stem) != 0) return false;
  return std::all_of(boundary.begin() + 22, boundary.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Returns a marker that no expected text contains when the waiting line is absent, so that the
// comparison fails visibly.
inline std::string after_waiting_line(const std::string& console) {
  const auto at = console.find(kWaiting);
  return at == std::string::npos ? "<no waiting line>" : console.substr(at + kWaiting.size());
}

// True only when every interface that is up is loopback; a failed getifaddrs yields false, and the
// test that asks is then skipped.
inline bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK)) only_loopback = false;
  }
  ::freeifaddrs(list);
  return only_loopback;
}

// A minimal 200 reply with an empty body, followed by a normal close.
inline const FakeDevice::Script kAnswersOk{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, FakeDevice::End::Close, std::nullopt, 0};

}  // namespace kalo::updater::flash_fixture
