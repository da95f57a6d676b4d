#include "download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>

#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"

namespace kalo::updater {
namespace {

constexpr std::string_view kFirmwareFileName = "firmware.bin";
constexpr std::string_view kDefaultTemporaryFolder = "/tmp";

constexpr std::string_view kStartLine = "Downloading firmware from: ";
constexpr std::string_view kWrittenLine = "Firmware downloaded to: ";
constexpr std::string_view kSuccessText = "Download complete.";

constexpr std::string_view kRequestFailed = "Failed to request firmware: ";
constexpr std::string_view kStatusFailed = "Request failed with status: ";
constexpr std::string_view kBodyFailed = "Failed to get bytes: ";
constexpr std::string_view kCreateFailed = "Failed to create file: ";
constexpr std::string_view kWriteFailed = "Failed to write to file: ";
constexpr std::string_view kShortWrite = "failed to write whole buffer";

// The image is written under a fresh hidden name beside "firmware.bin" and
// renamed over it only once complete, so a failed download never leaves a
// half image where the flash looks for one.
constexpr std::string_view kStagingPrefix = ".firmware.bin.";
constexpr int kStagingNameLength = 12;
constexpr int kStagingAttempts = 100;

// A fixed prefix followed by the cause's own text.
std::string with_cause(std::string_view prefix, const std::string& cause) {
  std::string text(prefix);
  text += cause;
  return text;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
  std::string suffix;
  for (int i = 0; i < kStagingNameLength; ++i) suffix.push_back(alphabet[pick(source)]);
  return suffix;
}

struct Staged {
  int fd = -1;
  std::string path;
};

// The descriptor, or -errno.
int open_exclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  return fd >= 0 ? fd : -errno;
}

kalo::Result<Staged> create_staging_file(const std::string& folder) {
  int result = -EEXIST;
  for (int attempt = 0; attempt < kStagingAttempts && result == -EEXIST; ++attempt) {
    std::string path = join(folder, std::string(kStagingPrefix) + random_suffix());
    result = open_exclusive(path);
    if (result >= 0) return Staged{result, std::move(path)};
  }
  return kalo::fail(kalo::os_error_text(-result));
}

// Allocates the file's blocks in one step before the bytes go in. A full disk
// then fails before anything is written, and the rename over the previous
// image no longer waits for the file system to allocate the new one's blocks
// (ext4 does that on rename for files written with delayed allocation).
kalo::Status reserve_space(int fd, std::size_t size) {
  if (size == 0) return kalo::success();
  while (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    // Not every file system can; the write below allocates as it goes.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return kalo::success();
    return kalo::fail(kalo::last_os_error_text());
  }
  return kalo::success();
}

kalo::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return kalo::fail(kalo::last_os_error_text());
    }
    if (written == 0) return kalo::fail(std::string(kShortWrite));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return kalo::success();
}

// Writes the image to a new file and moves it into place. On any failure the
// staging file is gone again and whatever sat at target is as it was.
kalo::Result<kalo::Unit, std::string> store_image(const std::string& folder, const std::string& target,
                                                  std::string_view image) {
  auto staged = create_staging_file(folder);
  if (!staged) return kalo::fail(with_cause(kCreateFailed, staged.error()));
  const auto discard = [&] { ::unlink(staged->path.c_str()); };

  auto written = reserve_space(staged->fd, image.size());
  if (written) written = write_all(staged->fd, image);
  if (!written) {
    ::close(staged->fd);
    discard();
    return kalo::fail(with_cause(kWriteFailed, written.error()));
  }
  // A delayed write error shows up only here; renaming such a file over a
  // good image would lose it.
  if (::close(staged->fd) != 0) {
    const std::string cause = kalo::last_os_error_text();
    discard();
    return kalo::fail(with_cause(kWriteFailed, cause));
  }
  if (::rename(staged->path.c_str(), target.c_str()) != 0) {
    const std::string cause = kalo::last_os_error_text();
    discard();
    return kalo::fail(with_cause(kCreateFailed, cause));
  }
  return kalo::Unit{};
}

}  // namespace

kalo::Result<int> create_new_file(const std::string& path) {
  const int result = open_exclusive(path);
  if (result < 0) return kalo::fail(kalo::os_error_text(-result));
  return result;
}

std::string temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  if (value && *value) return value;
  return std::string(kDefaultTemporaryFolder);
}

OperationResult download_firmware_to(const std::string& firmware_url, AppState& state,
                                     const std::string& folder, const kalo::http::ClientOptions& client) {
  kalo::console_line(std::string(kStartLine) + firmware_url);

  auto response = kalo::http::get(firmware_url, client);
  if (!response) {
    const kalo::http::Error& error = response.error();
    switch (error.stage) {
      case kalo::http::Stage::request: return kalo::fail(with_cause(kRequestFailed, error.text));
      case kalo::http::Stage::status: return kalo::fail(with_cause(kStatusFailed, error.text));
      case kalo::http::Stage::body: return kalo::fail(with_cause(kBodyFailed, error.text));
    }
  }

  const std::string path = join(folder, kFirmwareFileName);
  if (auto stored = store_image(folder, path, response->body); !stored) {
    return kalo::fail(std::move(stored).error());
  }
  kalo::console_line(std::string(kWrittenLine) + kalo::quoted(path));
  state.set_firmware_path(path);
  return std::string(kSuccessText);
}

OperationResult core_download_firmware(const std::string& firmware_url, AppState& state) {
  return download_firmware_to(firmware_url, state, temporary_folder(), kalo::http::ClientOptions{});
}

}  // namespace kalo::updater
