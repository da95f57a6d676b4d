#include "download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::updater {
namespace {

constexpr std::string_view kFirmwareFileName = "firmware.bin";
constexpr std::string_view kDefaultTemporaryFolder = "/tmp";
constexpr std::string_view kPrivateFolderName = "com.kalo.firmwareupdater";

constexpr std::string_view kStartLine = "Downloading firmware from: ";
constexpr std::string_view kWrittenLine = "Firmware downloaded to: ";
constexpr std::string_view kSuccessText = "Download complete.";

constexpr std::string_view kRequestFailed = "Failed to request firmware: ";
constexpr std::string_view kStatusFailed = "Request failed with status: ";
constexpr std::string_view kBodyFailed = "Failed to get bytes: ";
constexpr std::string_view kCreateFailed = "Failed to create file: ";
constexpr std::string_view kWriteFailed = "Failed to write to file: ";
// Nobody sees it: the caller that cancelled is gone.
constexpr std::string_view kCancelledText = "Download cancelled.";

// The image goes into an unnamed file in the target's folder (O_TMPFILE),
// which gets a fresh hidden name only once complete and is then renamed over
// "firmware.bin"; a download that fails or is killed leaves nothing behind.
// Where the file system has no unnamed files, the file carries the hidden name
// from the start, and the next download removes such files of ours that no
// running download holds (each holds a lock on its own).
constexpr std::string_view kStagingPrefix = ".firmware.bin.";
constexpr int kStagingNameLength = 12;
constexpr int kStagingAttempts = 100;
constexpr mode_t kFileMode = 0666;  // less the file-creation mask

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

// Closes a directory stream when its owner goes.
struct CloseDirectory {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryStream = std::unique_ptr<DIR, CloseDirectory>;

// The descriptor, or -errno.
int open_exclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

void remove_stale_staging_files(const std::string& folder) {
  const DirectoryStream dir(::opendir(folder.c_str()));
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kStagingPrefix)) continue;
    struct stat link_status {};
    if (::fstatat(dir_fd, entry->d_name, &link_status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(link_status.st_mode) || link_status.st_uid != ::geteuid()) continue;
    const UniqueFd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && status.st_ino == link_status.st_ino &&
        status.st_dev == link_status.st_dev && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
}

namespace {

// Where the body goes while it arrives, on the client's transfer thread.
class FileSink final : public kalo::http::BodySink {
 public:
  explicit FileSink(std::string folder) : folder_(std::move(folder)) {}
  ~FileSink() override {
    fd_.reset();
    if (!staged_path_.empty()) ::unlink(staged_path_.c_str());
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool begin(long) override {
    if (auto created = create(); !created) {
      error_ = with_cause(kCreateFailed, created.error());
      return false;
    }
    return true;
  }

  bool write(std::string_view bytes) override {
    if (auto written = kalo::write_all(fd_.get(), bytes); !written) {
      error_ = with_cause(kWriteFailed, written.error());
      return false;
    }
    return true;
  }

  // Why begin() or write() refused.
  const std::string& error() const { return error_; }

  // Moves the complete image to target and records it in state with what the
  // file is, so a later flash can see whether it is still this one. On
  // failure nothing of it is left and whatever sat at target is as it was.
  kalo::Status store(const std::string& target, AppState& state) {
    if (!fd_) {
      // An answer without a body part reached no write; an empty image all the same.
      if (!begin(0)) return kalo::fail(error_);
    }
    if (staged_path_.empty()) {
      if (auto named = give_name(); !named) return discard(with_cause(kCreateFailed, named.error()));
    }
    struct stat written {};
    if (::fstat(fd_.get(), &written) != 0) return discard(with_cause(kWriteFailed, kalo::last_os_error_text()));
    // A delayed write error shows up only here; renaming such a file over a
    // good image would lose it.
    if (!fd_.close()) return discard(with_cause(kWriteFailed, kalo::last_os_error_text()));
    // Only the move is done under the state's lock; the writing and the
    // close above, which may wait for the disk, are not.
    auto placed = state.publish_image(target, identity_of(written), [&]() -> kalo::Status {
      if (!exchange_into(target) && ::rename(staged_path_.c_str(), target.c_str()) != 0) {
        return kalo::fail(with_cause(kCreateFailed, kalo::last_os_error_text()));
      }
      return kalo::success();
    });
    if (!placed) return discard(std::move(placed).error());
    staged_path_.clear();
    return kalo::success();
  }

  // Removes what was written at once (not when the last owner lets go) and fails with text.
  kalo::Failure<std::string> discard(std::string text) {
    fd_.reset();
    if (!staged_path_.empty()) ::unlink(staged_path_.c_str());
    staged_path_.clear();
    return kalo::Failure<std::string>{std::move(text)};
  }

 private:
  kalo::Status create() {
    const int anonymous = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (anonymous >= 0) {
      fd_.reset(anonymous);
      return kalo::success();
    }
    // Refusals that mean "no unnamed files here"; the others (a missing
    // folder, no right to write) fail the same way for a named file.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return kalo::fail(kalo::last_os_error_text());

    remove_stale_staging_files(folder_);
    int result = -EEXIST;
    for (int attempt = 0; attempt < kStagingAttempts && result == -EEXIST; ++attempt) {
      std::string path = join(folder_, std::string(kStagingPrefix) + random_suffix());
      result = open_exclusive(path);
      if (result >= 0) {
        fd_.reset(result);
        staged_path_ = std::move(path);
        ::flock(fd_.get(), LOCK_EX | LOCK_NB);  // marks it as in use for remove_stale_staging_files
        return kalo::success();
      }
    }
    return kalo::fail(kalo::os_error_text(-result));
  }

  // Swaps the image with a regular file at target and takes the old one's name
  // away; false (and nothing changed) when there is no such file or the swap
  // cannot be done. A plain rename over an existing file makes some file
  // systems write the new file out before it returns, and dropping the old
  // file's last link frees its blocks there and then; both wait for nothing
  // the caller needs. The old file is held open so that its name goes at once,
  // and its space is freed on a thread of its own when it is closed.
  bool exchange_into(const std::string& target) {
    UniqueFd old(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!old) return false;
    struct stat old_status {};
    if (::fstat(old.get(), &old_status) != 0 || !S_ISREG(old_status.st_mode) ||
        ::renameat2(AT_FDCWD, staged_path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return false;
    }
    // Another program may have put something else there in between: swap back.
    struct stat moved {};
    if (::lstat(staged_path_.c_str(), &moved) != 0 || moved.st_ino != old_status.st_ino ||
        moved.st_dev != old_status.st_dev) {
      ::renameat2(AT_FDCWD, staged_path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
      return false;
    }
    ::unlink(staged_path_.c_str());
    std::thread([old = std::move(old)]() mutable { old.reset(); }).detach();
    return true;
  }

  // Links the unnamed file under a fresh hidden name beside the target.
  kalo::Status give_name() {
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd_.get());
    int error = EEXIST;
    for (int attempt = 0; attempt < kStagingAttempts && error == EEXIST; ++attempt) {
      std::string path = join(folder_, std::string(kStagingPrefix) + random_suffix());
      if (::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
          ::linkat(AT_FDCWD, through_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        staged_path_ = std::move(path);
        return kalo::success();
      }
      error = errno;
    }
    return kalo::fail(kalo::os_error_text(error));
  }

  std::string folder_;
  UniqueFd fd_;
  std::string staged_path_;  // the file's name while it has one and is not yet in place
  std::string error_;
};

// Steps after the last wait: the texts of a failed transfer, or the file moved
// into place, the second console line and the stored path.
OperationResult finish(const kalo::http::StreamResult& transfer, FileSink& sink, const std::string& folder,
                       AppState& state) {
  if (!transfer) {
    const kalo::http::Error& error = transfer.error();
    switch (error.stage) {
      case kalo::http::Stage::request: return kalo::fail(with_cause(kRequestFailed, error.text));
      case kalo::http::Stage::status: return kalo::fail(with_cause(kStatusFailed, error.text));
      case kalo::http::Stage::body: return kalo::fail(with_cause(kBodyFailed, error.text));
      case kalo::http::Stage::sink: return sink.discard(sink.error());
      case kalo::http::Stage::cancelled: return kalo::fail(std::string(kCancelledText));
    }
  }
  const std::string path = join(folder, kFirmwareFileName);
  auto stored = sink.store(path, state);
  if (!stored) return kalo::fail(std::move(stored).error());
  kalo::console_line(std::string(kWrittenLine) + kalo::quoted(path));
  return std::string(kSuccessText);
}

// Starts the transfer and resumes the awaiting task with its outcome on the
// task's own executor. The task's cancellation slot cancels the transfer.
template <class Token>
auto async_stream_get(const std::string& url, const kalo::http::ClientOptions& client,
                      std::shared_ptr<kalo::http::BodySink> sink, Token&& token) {
  auto initiate = [&url, &client, sink = std::move(sink)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto done = [waiting, executor, slot](kalo::http::StreamResult result) mutable {
      boost::asio::post(executor, [waiting, slot, result = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        Handler resume = std::move(**waiting);
        waiting->reset();
        std::move(resume)(std::move(result));
      });
    };
    auto transfer = kalo::http::start_streaming_get(url, client, std::move(sink), std::move(done));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<kalo::http::StreamingGet>(transfer)](boost::asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->cancel();
      });
    }
  };
  return boost::asio::async_initiate<Token, void(kalo::http::StreamResult)>(std::move(initiate), token);
}

}  // namespace

kalo::Result<int> create_new_file(const std::string& path) {
  const int result = open_exclusive(path);
  if (result < 0) return kalo::fail(kalo::os_error_text(-result));
  return result;
}

namespace {

// Makes path a directory of this user with mode 0700, creating it when
// missing; false when something else stands there or it cannot be made.
bool make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Not opened for reading: a mask that took the owner's bits leaves a folder
  // that even its owner cannot read until the mode is set.
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat status {};
  bool ours = ::fstat(fd.get(), &status) == 0 && status.st_uid == ::geteuid();
  // The file-creation mask may have taken bits off, or an older folder have more.
  if (ours && (status.st_mode & 07777) != 0700) {
    ours = ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), 0700) == 0;
  }
  return ours;
}

}  // namespace

std::string temporary_folder_from(const char* tmpdir, const char* runtime_dir) {
  if (tmpdir != nullptr) return *tmpdir != '\0' ? std::string(tmpdir) : std::string(kDefaultTemporaryFolder);
  // The user's own run-time folder (mode 0700): no other user can put a file
  // at the image's name there, nor rewrite the image between download and flash.
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    const std::string folder = join(runtime_dir, kPrivateFolderName);
    if (make_private_folder(folder)) return folder;
  }
  return std::string(kDefaultTemporaryFolder);
}

std::string temporary_folder() { return temporary_folder_from(std::getenv("TMPDIR"), std::getenv("XDG_RUNTIME_DIR")); }

boost::asio::awaitable<OperationResult> download_firmware_async(std::string firmware_url,
                                                                std::shared_ptr<AppState> state, std::string folder,
                                                                kalo::http::ClientOptions client) {
  kalo::console_line(std::string(kStartLine) + firmware_url);
  auto sink = std::make_shared<FileSink>(folder);
  // Every value is named before the co_await: g++ 12 destroys temporaries of
  // a co_await expression twice.
  auto waiting = async_stream_get(firmware_url, client, sink, boost::asio::use_awaitable);
  const kalo::http::StreamResult transfer = co_await std::move(waiting);
  co_return finish(transfer, *sink, folder, *state);
}

boost::asio::awaitable<OperationResult> core_download_firmware_async(std::string firmware_url,
                                                                     std::shared_ptr<AppState> state) {
  std::string folder = temporary_folder();
  kalo::http::ClientOptions client;
  auto download = download_firmware_async(std::move(firmware_url), std::move(state), std::move(folder),
                                          std::move(client));
  co_return co_await std::move(download);
}

OperationResult download_firmware_to(const std::string& firmware_url, AppState& state,
                                     const std::string& folder, const kalo::http::ClientOptions& client) {
  kalo::console_line(std::string(kStartLine) + firmware_url);
  auto sink = std::make_shared<FileSink>(folder);
  std::promise<kalo::http::StreamResult> ended;
  auto done = [&ended](kalo::http::StreamResult result) { ended.set_value(std::move(result)); };
  auto future = ended.get_future();
  const auto transfer = kalo::http::start_streaming_get(firmware_url, client, sink, std::move(done));
  const kalo::http::StreamResult outcome = future.get();
  return finish(outcome, *sink, folder, state);
}

OperationResult core_download_firmware(const std::string& firmware_url, AppState& state) {
  return download_firmware_to(firmware_url, state, temporary_folder(), kalo::http::ClientOptions{});
}

}  // namespace kalo::updater
