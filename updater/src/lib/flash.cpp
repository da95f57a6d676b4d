#include "flash.hpp"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/support/utf8.hpp"

namespace kalo::updater {
namespace {

// What the glasses' upload server expects.
constexpr std::uint16_t DEVICE_HTTP_PORT = 80;
constexpr std::chrono::seconds DEVICE_SOCKET_TIMEOUT_SECONDS{120};
constexpr std::size_t UPLOAD_CHUNK_BYTES = 65'536;
constexpr std::size_t RESPONSE_READ_BYTES = 1'024;
constexpr std::size_t BOUNDARY_RANDOM_CHARS = 16;
constexpr std::string_view SUCCESS_MARKER = "200 OK";
constexpr std::string_view BOUNDARY_STEM = "----WebKitFormBoundary";
constexpr std::string_view BOUNDARY_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::string_view FLASH_SUCCESS_TEXT = "Flash successful! The device is now rebooting.";
constexpr std::string_view NO_FIRMWARE_TEXT = "No firmware has been downloaded.";
constexpr std::string_view READ_FILE_PREFIX = "Failed to read firmware file: ";
constexpr std::string_view NOT_REGULAR_FILE_TEXT = "not a regular file";
// Another program replaced or rewrote the file after the download: what it
// holds now is not what the user chose, and must not reach the glasses.
constexpr std::string_view IMAGE_CHANGED_TEXT =
    "The downloaded firmware has changed since it was downloaded; download it again.";
constexpr std::string_view CONNECT_PREFIX = "Failed to connect to device: ";
constexpr std::string_view WRITE_TIMEOUT_PREFIX = "Failed to set write timeout: ";
constexpr std::string_view READ_TIMEOUT_PREFIX = "Failed to set read timeout: ";
constexpr std::string_view WRITE_HEADERS_PREFIX = "Failed to write headers: ";
constexpr std::string_view WRITE_PREFIX_PREFIX = "Failed to write body prefix: ";
constexpr std::string_view WRITE_CHUNK_PREFIX = "Failed to write file chunk: ";
constexpr std::string_view WRITE_SUFFIX_PREFIX = "Failed to write body suffix: ";
constexpr std::string_view NO_SUCCESS_PREFIX = "Flash failed. No success response received. Response: ";
constexpr std::string_view UNEXPECTED_DROP_PREFIX = "Error reading response (unexpected connection drop): ";
constexpr std::string_view READ_ERROR_PREFIX = "Error reading response: ";

// The address and the path go into the request head verbatim; a line break
// (or any other control character) in either would add header lines or
// requests of the caller's choosing to the upload.
constexpr std::string_view INVALID_ADDRESS_TEXT = "Invalid device address: contains a control character";
constexpr std::string_view INVALID_ENDPOINT_TEXT = "Invalid upload path: contains a control character";

constexpr std::string_view CRLF = "\r\n";

std::string text(std::string_view view) { return std::string(view); }

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Text a terminal could act on: control characters, also the C1 ones.
bool needs_escape(std::string_view value) {
  if (has_control_character(value)) return true;
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if (static_cast<unsigned char>(value[i]) == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(value[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// The stored image, opened for the upload. A link planted at the path is not
// followed and a FIFO or device there neither blocks nor is read: only a
// regular file is sent.
Result<UniqueFd, std::string> open_image(const std::string& path, struct stat& status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  UniqueFd file(fd);
  if (::fstat(fd, &status) != 0) return fail(last_os_error_text());
  if (S_ISDIR(status.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail(text(NOT_REGULAR_FILE_TEXT));
  // Reads of a regular file block as they should; the flag was only for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::string make_boundary() {
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<std::size_t> pick(0, BOUNDARY_ALPHABET.size() - 1);
  std::string boundary(BOUNDARY_STEM);
  for (std::size_t i = 0; i < BOUNDARY_RANDOM_CHARS; ++i) boundary.push_back(BOUNDARY_ALPHABET[pick(generator)]);
  return boundary;
}

std::string body_prefix(const std::string& boundary) {
  std::string prefix;
  prefix.append("--").append(boundary).append(CRLF);
  prefix.append("Content-Disposition: form-data; name=\"file\"; filename=\"firmware.bin\"").append(CRLF);
  prefix.append("Content-Type: application/octet-stream").append(CRLF);
  prefix.append(CRLF);
  return prefix;
}

std::string body_suffix(const std::string& boundary) {
  std::string suffix;
  suffix.append(CRLF).append("--").append(boundary).append("--").append(CRLF);
  return suffix;
}

std::string request_head(const std::string& ip, const std::string& endpoint, std::size_t content_length,
                         const std::string& boundary) {
  std::string head;
  head.append("POST ").append(endpoint).append(" HTTP/1.1").append(CRLF);
  head.append("Host: ").append(ip).append(CRLF);
  head.append("Content-Length: ").append(std::to_string(content_length)).append(CRLF);
  head.append("Content-Type: multipart/form-data; boundary=").append(boundary).append(CRLF);
  head.append("Connection: close").append(CRLF).append(CRLF);
  return head;
}

// A blocking connect that, if a signal interrupts it, waits for the attempt
// already under way instead of starting another.
int connect_blocking(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINTR) return errno;
  pollfd waiter{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&waiter, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

Result<UniqueFd, std::string> connect_to(const std::string& host, std::uint16_t port) {
  sockaddr_storage literal{};
  socklen_t literal_length = 0;
  // "[v6]" followed by a port is a socket-address literal; the resolver
  // would not take the brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      literal_length = sizeof(sockaddr_in6);
    }
  }

  addrinfo* found = nullptr;
  if (literal_length == 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_SYSTEM) return fail(last_os_error_text());
    if (rc != 0) return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  auto attempt = [](int family, const sockaddr* address, socklen_t length) -> Result<UniqueFd, std::string> {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_text());
    UniqueFd socket(fd);
    if (const int error = connect_blocking(fd, address, length); error != 0) return fail(os_error_text(error));
    return socket;
  };

  if (literal_length != 0) return attempt(AF_INET6, reinterpret_cast<const sockaddr*>(&literal), literal_length);

  std::string last_error = "could not resolve to any addresses";
  for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
    auto connected = attempt(entry->ai_family, entry->ai_addr, entry->ai_addrlen);
    if (connected) return connected;
    last_error = std::move(connected).error();
  }
  return fail(std::move(last_error));
}

Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail(last_os_error_text());
  return success();
}

// Sends size bytes of the file from its start in pieces of at most chunk
// bytes, without copying them through this process where the kernel can.
Status send_image(int socket, int file, std::size_t size, std::size_t chunk) {
  // sendfile() may raise SIGPIPE on a connection the peer closed.
  const SigpipeBlock guard;
  bool copy = false;  // the file system cannot sendfile(): read and send instead
  std::unique_ptr<char[]> buffer;
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    std::size_t left = std::min(chunk, size - static_cast<std::size_t>(offset));
    while (left > 0 && !copy) {
      const ssize_t sent = ::sendfile(socket, file, &offset, left);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && offset == 0) {
          copy = true;
          break;
        }
        return fail(last_os_error_text());
      }
      if (sent == 0) return fail("failed to write whole buffer");  // the file shrank
      left -= static_cast<std::size_t>(sent);
    }
    if (!copy) continue;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(chunk);
    const ssize_t got = ::pread(file, buffer.get(), left, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (got == 0) return fail("failed to write whole buffer");
    if (auto written = kalo::write_all(socket, {buffer.get(), static_cast<std::size_t>(got)}); !written) return written;
    offset += got;
  }
  return success();
}

bool is_connection_drop(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ECONNRESET || error == EPIPE;
}

// What the glasses say is read to its end however long it is, but only its
// start is kept: a device that never stops talking must not use up memory.
constexpr std::size_t REPLY_KEPT_BYTES = 64 * 1024;

// Finds the success marker in a reply that arrives in pieces, also where it
// spans two of them.
class MarkerSearch {
 public:
  void feed(std::string_view piece) {
    if (found_) return;
    // The marker's start may lie in the last bytes of earlier pieces.
    std::string joint = carry_;
    joint.append(piece.substr(0, std::min(piece.size(), SUCCESS_MARKER.size() - 1)));
    found_ = joint.find(SUCCESS_MARKER) != std::string::npos || piece.find(SUCCESS_MARKER) != std::string_view::npos;
    const std::size_t keep = SUCCESS_MARKER.size() - 1;
    if (piece.size() >= keep) {
      carry_.assign(piece.substr(piece.size() - keep));
    } else {
      carry_.append(piece);
      if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
    }
  }
  bool found() const { return found_; }

 private:
  std::string carry_;
  bool found_ = false;
};

// The kept start of the reply as text, with a note when the reply went on.
// A character cut in two at the limit is left out rather than shown as
// U+FFFD, which the device never sent.
std::string reply_text_of(std::string kept, std::size_t total) {
  if (total <= kept.size()) return kalo::utf8_lossy(kept);
  for (std::size_t back = 1; back <= 3 && back <= kept.size(); ++back) {
    const auto byte = static_cast<unsigned char>(kept[kept.size() - back]);
    if (byte < 0x80) break;
    if (byte >= 0xC0) {
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (back < length) kept.resize(kept.size() - back);
      break;
    }
  }
  std::string text = kalo::utf8_lossy(kept);
  text += "\n[reply cut: only its first " + std::to_string(kept.size()) + " of " + std::to_string(total) +
          " bytes are shown]";
  return text;
}

OperationResult read_reply(int fd, std::size_t read_bytes) {
  std::string kept;
  std::size_t total = 0;
  MarkerSearch marker;
  const auto buffer = std::make_unique_for_overwrite<char[]>(read_bytes);
  int error = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.get(), read_bytes, 0);
    if (got > 0) {
      const std::string_view piece(buffer.get(), static_cast<std::size_t>(got));
      if (kept.size() < REPLY_KEPT_BYTES) kept.append(piece.substr(0, REPLY_KEPT_BYTES - kept.size()));
      total += piece.size();
      // An ASCII "200 OK" in the bytes is one in the text: decoding never
      // takes an ASCII byte into a replaced sequence, nor makes one.
      marker.feed(piece);
      continue;
    }
    if (got < 0) error = errno;
    break;
  }

  // As text, every ill-formed part shown as U+FFFD, so an ASCII "200 OK" is
  // never hidden.
  const std::string reply_text = reply_text_of(std::move(kept), total);
  const bool reported_success = marker.found();
  if (error == 0) {
    console_line("--- DEVICE RESPONSE ---");
    // Escape sequences of the device's must not act on the terminal or the log.
    console_line(kalo::with_controls_escaped(reply_text));
    console_line("--- END RESPONSE ---");
    if (reported_success) {
      console_line("Device reported success (200 OK).");
      return text(FLASH_SUCCESS_TEXT);
    }
    return fail(text(NO_SUCCESS_PREFIX) + reply_text);
  }

  const std::string cause = os_error_text(error);
  if (is_connection_drop(error)) {
    // The glasses reboot once the image is in, often without closing cleanly.
    if (reported_success) {
      console_line("Expected connection drop after 200 OK. Treating as success. Error: " + cause);
      return text(FLASH_SUCCESS_TEXT);
    }
    console_line("Unexpected connection drop before 200 OK: " + cause);
    return fail(text(UNEXPECTED_DROP_PREFIX) + cause);
  }
  console_line(text(READ_ERROR_PREFIX) + cause);
  return fail(text(READ_ERROR_PREFIX) + cause);
}

}  // namespace

DeviceLink glasses_device_link() {
  return {DEVICE_HTTP_PORT, DEVICE_SOCKET_TIMEOUT_SECONDS, DEVICE_SOCKET_TIMEOUT_SECONDS, UPLOAD_CHUNK_BYTES,
          RESPONSE_READ_BYTES};
}

OperationResult core_flash_device(const std::string& ip, const std::string& endpoint, AppState& state) {
  return flash_device_over(ip, endpoint, state, glasses_device_link());
}

OperationResult flash_device_over(const std::string& ip, const std::string& endpoint, AppState& state,
                                  const DeviceLink& link) {
  // A control character in the address is refused below; until then it must
  // not forge console lines.
  console_line("Starting flash process for device at " + (needs_escape(ip) ? kalo::quoted(ip) : ip));

  std::optional<DownloadedImage> downloaded = state.downloaded_image();
  if (!downloaded) return fail(text(NO_FIRMWARE_TEXT));

  if (has_control_character(ip)) return fail(text(INVALID_ADDRESS_TEXT));
  if (has_control_character(endpoint)) return fail(text(INVALID_ENDPOINT_TEXT));

  struct stat image_status {};
  auto opened = open_image(downloaded->path, image_status);
  if (!opened) return fail(text(READ_FILE_PREFIX) + opened.error());
  UniqueFd image = std::move(opened).value();
  // Checked on the descriptor that is sent from, against the record as it
  // is after the open: a download puts its file in place and records it in
  // one step, so a file that matches the record now is the recorded one, and
  // a file put at the path after this check is not the one that goes out.
  // A download that landed between the first look at the record and the
  // open changed both: its file is taken instead.
  for (;;) {
    std::optional<DownloadedImage> now = state.downloaded_image();
    if (now && identity_of(image_status) == now->identity) break;
    if (!now || (now->path == downloaded->path && now->identity == downloaded->identity)) {
      return fail(text(IMAGE_CHANGED_TEXT));
    }
    downloaded = std::move(now);
    auto reopened = open_image(downloaded->path, image_status);
    if (!reopened) return fail(text(READ_FILE_PREFIX) + reopened.error());
    image = std::move(reopened).value();
  }
  const auto image_size = static_cast<std::size_t>(image_status.st_size);

  const std::string boundary = make_boundary();
  const std::string prefix = body_prefix(boundary);
  const std::string suffix = body_suffix(boundary);
  const std::size_t content_length = prefix.size() + image_size + suffix.size();

  console_line("Connecting to " + ip + ":" + std::to_string(link.port) + "...");
  auto connected = connect_to(ip, link.port);
  if (!connected) return fail(text(CONNECT_PREFIX) + connected.error());
  // Closed without a shutdown, as the glasses expect.
  const UniqueFd socket = std::move(connected).value();
  const int fd = socket.get();

  if (auto set = set_timeout(fd, SO_SNDTIMEO, link.send_timeout); !set) {
    return fail(text(WRITE_TIMEOUT_PREFIX) + set.error());
  }
  if (auto set = set_timeout(fd, SO_RCVTIMEO, link.receive_timeout); !set) {
    return fail(text(READ_TIMEOUT_PREFIX) + set.error());
  }

  const std::string head = request_head(ip, endpoint, content_length, boundary);

  console_line("--- REQUEST HEADERS ---");
  console_line(head);
  console_line("--- END HEADERS ---");
  console_line("--- BODY PREFIX ---");
  console_line(prefix);
  console_line("--- END BODY PREFIX ---");

  if (auto written = kalo::write_all(fd, head); !written) return fail(text(WRITE_HEADERS_PREFIX) + written.error());
  if (auto written = kalo::write_all(fd, prefix); !written) return fail(text(WRITE_PREFIX_PREFIX) + written.error());

  if (auto written = send_image(fd, image.get(), image_size, std::max<std::size_t>(link.upload_chunk_bytes, 1));
      !written) {
    return fail(text(WRITE_CHUNK_PREFIX) + written.error());
  }

  console_line("--- BODY SUFFIX ---");
  console_line(suffix);
  console_line("--- END BODY SUFFIX ---");
  if (auto written = kalo::write_all(fd, suffix); !written) return fail(text(WRITE_SUFFIX_PREFIX) + written.error());

  console_line("Finished sending data. Waiting for response...");
  return read_reply(fd, std::max<std::size_t>(link.response_read_bytes, 1));
}

}  // namespace kalo::updater
