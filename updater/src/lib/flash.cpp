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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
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

// A file or socket descriptor, closed when it goes out of scope. A socket is
// closed without a shutdown, as the glasses expect.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Memory for the whole image, which the upload writes from directly. Large
// images get their own mapping advised for huge pages: filling tens of MiB of
// fresh 4 KiB pages, and sending from them, costs more than the link itself.
class ImageBuffer {
 public:
  ImageBuffer() = default;
  ImageBuffer(ImageBuffer&& other) noexcept
      : size(std::exchange(other.size, 0)),
        mapping_(std::exchange(other.mapping_, nullptr)),
        mapping_size_(std::exchange(other.mapping_size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ImageBuffer& operator=(ImageBuffer&& other) noexcept {
    std::swap(size, other.size);
    std::swap(mapping_, other.mapping_);
    std::swap(mapping_size_, other.mapping_size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ~ImageBuffer() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  }

  // An empty buffer, or one whose data() is null when the memory is missing.
  static ImageBuffer with_capacity(std::size_t capacity) {
    ImageBuffer buffer;
    if (capacity == 0) return buffer;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t used = (capacity + page - 1) / page * page;
    const bool huge = capacity >= kHugePage;
    // Room to start the data on a huge-page boundary; the slack is given back.
    const std::size_t reserved = huge ? used + kHugePage : used;
    void* mapping = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return buffer;
    auto* start = static_cast<char*>(mapping);
    if (huge) {
      const auto address = reinterpret_cast<std::uintptr_t>(start);
      auto* aligned = reinterpret_cast<char*>((address + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1));
      if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
      const std::size_t tail = reserved - static_cast<std::size_t>(aligned - start) - used;
      if (tail > 0) ::munmap(aligned + used, tail);
      start = aligned;
#ifdef MADV_HUGEPAGE
      (void)::madvise(start, used, MADV_HUGEPAGE);  // advice only; plain pages serve as well
#endif
    }
    buffer.mapping_ = start;
    buffer.mapping_size_ = used;
    buffer.capacity_ = capacity;
    return buffer;
  }

  char* data() const { return static_cast<char*>(mapping_); }
  std::size_t capacity() const { return capacity_; }

  std::size_t size = 0;  // bytes of the image held

 private:
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::size_t capacity_ = 0;
};

Result<ImageBuffer, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  Descriptor file(fd);

  struct stat status {};
  std::size_t expected = 0;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) expected = static_cast<std::size_t>(status.st_size);

  ImageBuffer image = ImageBuffer::with_capacity(expected);
  if (expected > 0 && image.data() == nullptr) return fail(os_error_text(ENOMEM));
  for (;;) {
    if (image.size < image.capacity()) {
      const ssize_t got = ::read(fd, image.data() + image.size, image.capacity() - image.size);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error_text());
      }
      if (got == 0) break;
      image.size += static_cast<std::size_t>(got);
      continue;
    }
    // The buffer is as large as the file was said to be; a small probe tells
    // whether it has grown since, without over-allocating for the usual case.
    char probe[64];
    const ssize_t got = ::read(fd, probe, sizeof probe);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (got == 0) break;
    const std::size_t grown = std::max<std::size_t>(image.capacity() * 2, image.capacity() + sizeof probe + 4096);
    ImageBuffer bigger = ImageBuffer::with_capacity(grown);
    if (bigger.data() == nullptr) return fail(os_error_text(ENOMEM));
    if (image.size > 0) std::memcpy(bigger.data(), image.data(), image.size);
    std::memcpy(bigger.data() + image.size, probe, static_cast<std::size_t>(got));
    bigger.size = image.size + static_cast<std::size_t>(got);
    image = std::move(bigger);
  }
  return image;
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

Result<Descriptor, std::string> connect_to(const std::string& host, std::uint16_t port) {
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

  auto attempt = [](int family, const sockaddr* address, socklen_t length) -> Result<Descriptor, std::string> {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_text());
    Descriptor socket(fd);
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

// Writes one piece completely, straight from the caller's bytes.
Status write_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (sent == 0) return fail("failed to write whole buffer");
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return success();
}

Status write_all(int fd, const std::string& piece) { return write_all(fd, piece.data(), piece.size()); }


bool is_connection_drop(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ECONNRESET || error == EPIPE;
}

OperationResult read_reply(int fd, std::size_t read_bytes) {
  std::string reply;
  const auto buffer = std::make_unique_for_overwrite<char[]>(read_bytes);
  int error = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.get(), read_bytes, 0);
    if (got > 0) {
      reply.append(buffer.get(), static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0) error = errno;
    break;
  }

  // As text, every ill-formed part shown as U+FFFD, so an ASCII "200 OK" is
  // never hidden.
  const std::string reply_text = kalo::utf8_lossy(reply);
  const bool reported_success = reply_text.find(SUCCESS_MARKER) != std::string::npos;
  if (error == 0) {
    console_line("--- DEVICE RESPONSE ---");
    console_line(reply_text);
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
  console_line("Starting flash process for device at " + ip);

  const std::optional<std::string> path = state.firmware_path();
  if (!path) return fail(text(NO_FIRMWARE_TEXT));

  if (has_control_character(ip)) return fail(text(INVALID_ADDRESS_TEXT));
  if (has_control_character(endpoint)) return fail(text(INVALID_ENDPOINT_TEXT));

  auto read = read_whole_file(*path);
  if (!read) return fail(text(READ_FILE_PREFIX) + read.error());
  const ImageBuffer image = std::move(read).value();

  const std::string boundary = make_boundary();
  const std::string prefix = body_prefix(boundary);
  const std::string suffix = body_suffix(boundary);
  const std::size_t content_length = prefix.size() + image.size + suffix.size();

  console_line("Connecting to " + ip + ":" + std::to_string(link.port) + "...");
  auto connected = connect_to(ip, link.port);
  if (!connected) return fail(text(CONNECT_PREFIX) + connected.error());
  const Descriptor socket = std::move(connected).value();
  const int fd = socket.fd();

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

  if (auto written = write_all(fd, head); !written) return fail(text(WRITE_HEADERS_PREFIX) + written.error());
  if (auto written = write_all(fd, prefix); !written) return fail(text(WRITE_PREFIX_PREFIX) + written.error());

  const std::size_t chunk = std::max<std::size_t>(link.upload_chunk_bytes, 1);
  for (std::size_t offset = 0; offset < image.size; offset += chunk) {
    const std::size_t piece = std::min(chunk, image.size - offset);
    if (auto written = write_all(fd, image.data() + offset, piece); !written) {
      return fail(text(WRITE_CHUNK_PREFIX) + written.error());
    }
  }

  console_line("--- BODY SUFFIX ---");
  console_line(suffix);
  console_line("--- END BODY SUFFIX ---");
  if (auto written = write_all(fd, suffix); !written) return fail(text(WRITE_SUFFIX_PREFIX) + written.error());

  console_line("Finished sending data. Waiting for response...");
  return read_reply(fd, std::max<std::size_t>(link.response_read_bytes, 1));
}

}  // namespace kalo::updater
