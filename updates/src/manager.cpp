#include "kalo/updates/manager.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/process.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

constexpr long kMaxRedirects = 5;
constexpr std::string_view kLifecycleArguments[] = {"--install", "--updated", "--obsolete", "--uninstall"};

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;

Curl new_transfer(const std::string& url, const ManagerOptions& o, char* error_buffer) {
  prepare_transfers();
  Curl h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, o.low_speed_seconds);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, 256L * 1024L);
  error_buffer[0] = '\0';
  return h;
}

std::string transfer_error(const std::string& url, CURLcode code, const char* error_buffer) {
  return "Cannot fetch " + url + ": " + (*error_buffer ? std::string(error_buffer) : curl_easy_strerror(code));
}

struct MemorySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t to_memory(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

using Clock = std::chrono::steady_clock;

long milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left));
}

Result<std::string> fetch_small(const std::string& url, std::size_t limit, const ManagerOptions& o,
                                Clock::time_point deadline) {
  char error_buffer[CURL_ERROR_SIZE];
  Curl h = new_transfer(url, o, error_buffer);
  if (!h) return fail("Cannot fetch " + url + ": no transfer handle");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, milliseconds_until(deadline));
  MemorySink sink{{}, limit, false};
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &to_memory);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(h.get());
  if (sink.too_large) return fail("Cannot fetch " + url + ": larger than " + std::to_string(limit) + " bytes");
  if (code != CURLE_OK) return fail(transfer_error(url, code, error_buffer));
  return std::move(sink.body);
}

// Writes and hashes the archive on a thread of its own, so the transfer's
// thread only copies what arrives into a block and goes on receiving. Blocks
// are few and fixed in size: memory does not follow the archive's size.
class ArchiveWriter {
 public:
  // Throws std::system_error when its memory or thread cannot be had.
  explicit ArchiveWriter(int fd) : fd_(fd), memory_(kBlocks * kBlockBytes) {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks_[i].bytes = memory_.data() + i * kBlockBytes;
      free_.push_back(&blocks_[i]);
    }
    current_ = take_free();
    worker_ = std::thread([this] { work(); });
  }
  ~ArchiveWriter() { stop(); }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // False once a write has failed (error() says why).
  bool append(const char* data, std::size_t n) {
    while (n > 0) {
      if (failed_.load(std::memory_order_relaxed)) return false;
      const std::size_t room = kBlockBytes - current_->size;
      const std::size_t take = std::min(room, n);
      std::memcpy(current_->bytes + current_->size, data, take);
      current_->size += take;
      data += take;
      n -= take;
      if (current_->size == kBlockBytes) {
        submit(std::exchange(current_, nullptr));
        current_ = take_free();
      }
    }
    return !failed_.load(std::memory_order_relaxed);
  }

  // Writes what is left and waits for the thread; false when a write failed.
  bool finish() {
    if (current_ != nullptr && current_->size > 0) submit(std::exchange(current_, nullptr));
    stop();
    return !failed_.load();
  }
  const std::string& error() const { return error_; }
  std::string hex() { return hash_.hex(); }

 private:
  static constexpr std::size_t kBlockBytes = 512 * 1024;
  static constexpr std::size_t kBlocks = 4;
  struct Block {
    char* bytes = nullptr;
    std::size_t size = 0;
  };

  // The blocks' memory, mapped with its pages in place: touching fresh pages
  // one fault at a time stalls for tens of milliseconds while the web view
  // starts beside the download and keeps the process's mappings busy.
  class Memory {
   public:
    explicit Memory(std::size_t size) : size_(size) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (p == MAP_FAILED) throw std::system_error(errno, std::system_category(), "mmap");
      data_ = static_cast<char*>(p);
    }
    ~Memory() { ::munmap(data_, size_); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    char* data() const { return data_; }

   private:
    char* data_ = nullptr;
    std::size_t size_;
  };

  Block* take_free() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty(); });
    Block* block = free_.back();
    free_.pop_back();
    block->size = 0;
    return block;
  }

  void submit(Block* block) {
    {
      std::lock_guard lock(mutex_);
      full_.push_back(block);
    }
    filled_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!worker_.joinable()) return;
      done_ = true;
    }
    filled_.notify_one();
    worker_.join();
  }

  void work() {
    for (;;) {
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        filled_.wait(lock, [this] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        block = full_.front();
        full_.pop_front();
      }
      if (!failed_.load(std::memory_order_relaxed)) {
        if (auto written = write_all(fd_, {block->bytes, block->size}); written) {
          hash_.update(block->bytes, block->size);
        } else {
          error_ = written.error();
          failed_.store(true);
        }
      }
      {
        std::lock_guard lock(mutex_);
        free_.push_back(block);
      }
      freed_.notify_one();
    }
  }

  const int fd_;
  Memory memory_;
  std::array<Block, kBlocks> blocks_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable freed_;
  std::vector<Block*> free_;
  std::deque<Block*> full_;
  Block* current_ = nullptr;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::string error_;  // set by the thread before failed_
  Sha256 hash_;        // used by the thread until it is joined
  std::thread worker_;
};

struct FileSink {
  ArchiveWriter* writer = nullptr;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  int last_percent = -1;
  ProgressSender* progress = nullptr;
  bool too_large = false;

  void report() {
    const int percent = expected == 0 ? 100 : static_cast<int>(received * 100 / expected);
    if (percent != last_percent) {
      last_percent = percent;
      progress->send(static_cast<std::int16_t>(percent));
    }
  }
};

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const std::size_t n = size * count;
  if (sink->received + n > sink->expected) {
    sink->too_large = true;
    return 0;
  }
  if (!sink->writer->append(data, n)) return 0;
  sink->received += n;
  sink->report();
  return n;
}

// An exclusive hold on the packages folder's lock file for one download.
class DownloadLock {
 public:
  static Result<DownloadLock> take(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Cannot open " + path.string() + ": " + last_os_error_text());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return fail("Another download of an update is in progress");
    }
    return DownloadLock(fd);
  }
  DownloadLock(DownloadLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DownloadLock& operator=(DownloadLock&&) = delete;
  ~DownloadLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DownloadLock(int fd) : fd_(fd) {}
  int fd_;
};

bool same_release(const ReleaseRecord& a, const ReleaseRecord& b) {
  return a.version == b.version && a.file == b.file && a.size == b.size && a.sha256 == b.sha256;
}

Status verify_newer(const InstallLayout& layout, const ReleaseRecord& release) {
  auto waiting = shell::SemanticVersion::parse(release.version);
  auto installed = shell::SemanticVersion::parse(layout.installed.version);
  if (!waiting || !installed || compare_versions(*waiting, *installed) <= 0)
    return fail("The downloaded update is not newer than version " + layout.installed.version);
  return success();
}

// The waiting archive still is what the record says, and newer than the installed version.
Status verify_waiting(const InstallLayout& layout, const ReleaseRecord& release) {
  auto digest = digest_file(layout.packages() / release.file);
  if (!digest) return fail("The downloaded update is missing");
  if (digest->size != release.size || digest->sha256 != release.sha256)
    return fail("The downloaded update does not match its size and SHA-256");
  return verify_newer(layout, release);
}

// The release that an apply failed for earlier in this run, if any.
std::string& tried_in_this_run() {
  static std::string version;
  return version;
}

// The helper gets the installation's lock with it and holds it until it starts
// the program again, so no other start can apply or swap meanwhile.
Status start_helper(const InstallLayout& layout, const std::vector<std::string>& arguments, const InstallLock& lock) {
  std::error_code ec;
  const fs::path helper = layout.helper();
  if (!fs::is_regular_file(helper, ec)) return fail("The update helper is missing: " + helper.string());
  const fs::path cwd = fs::current_path(ec);
  std::vector<std::string> args{"apply", layout.root.string(), std::to_string(::getpid()), ec ? "/" : cwd.string(),
                                "--"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  if (auto s = spawn_detached(helper.string(), args, lock.fd()); !s)
    return fail("Cannot start the update helper: " + s.error());
  return success();
}

}  // namespace

void prepare_transfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

Result<UpdateManager> UpdateManager::create(std::string source_url, ManagerOptions options) {
  auto layout = locate_layout(options.executable);
  if (!layout) return fail(layout.error());
  return UpdateManager(std::move(source_url), std::move(options), std::move(*layout));
}

Result<CheckOutcome> UpdateManager::check() const {
  if (options_.public_key.empty()) return fail("This build has no key to verify updates with");
  const std::string feed_url = url_beside(url_, kFeedFileName);
  const auto deadline = Clock::now() + options_.feed_deadline;
  auto text = fetch_small(feed_url, options_.feed_size_limit, options_, deadline);
  if (!text) return fail(text.error());
  auto signature = fetch_small(url_beside(url_, kSignatureFileName), kSignatureSizeLimit, options_, deadline);
  if (!signature) return fail(signature.error());
  if (auto s = verify_signature(options_.public_key, *text, *signature); !s) return fail(s.error());
  auto feed = parse_feed(*text);
  if (!feed) return fail(feed.error());
  if (feed->app != layout_.installed.id) return fail("The feed belongs to another application: " + feed->app);
  const ReleaseRecord* newest = newest_release(*feed);
  if (!newest) return CheckOutcome{CheckOutcome::Kind::no_releases, std::nullopt};
  auto installed = shell::SemanticVersion::parse(layout_.installed.version);
  auto candidate = shell::SemanticVersion::parse(newest->version);
  if (installed && candidate && compare_versions(*candidate, *installed) > 0) {
    if (auto failed = read_failed(layout_); failed && same_release(*failed, *newest))
      return fail("Version " + newest->version + " could not be installed before; waiting for a newer release");
    if (tried_in_this_run() == newest->version)
      return fail("Version " + newest->version + " could not be installed in this run; it is tried again at the next start");
    return CheckOutcome{CheckOutcome::Kind::update_available, *newest};
  }
  return CheckOutcome{CheckOutcome::Kind::up_to_date, std::nullopt};
}

Status UpdateManager::download(const ReleaseRecord& release, ProgressSender progress) const {
  if (!is_plain_file_name(release.file)) return fail("The release's archive is no plain file name");
  std::error_code ec;
  fs::create_directories(layout_.packages(), ec);
  auto lock = DownloadLock::take(layout_.lock_file());
  if (!lock) return fail(lock.error());
  // Under the lock no other download runs: partial files are leftovers of one
  // that was killed.
  for (auto it = fs::directory_iterator(layout_.packages(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().find(".part-") != std::string::npos) fs::remove(it->path(), ignored);
  }

  const fs::path target = layout_.packages() / release.file;
  std::string temp = target.string() + ".part-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("Cannot create " + temp + ": " + last_os_error_text());
  std::unique_ptr<ArchiveWriter> writer;
  try {
    writer = std::make_unique<ArchiveWriter>(fd);
  } catch (const std::exception& e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::string("Cannot start the archive's writer: ") + e.what());
  }
  auto discard = [&](std::string error) -> Status {
    writer.reset();
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  FileSink sink;
  sink.writer = writer.get();
  sink.expected = release.size;
  sink.progress = &progress;
  sink.report();

  const std::string url = url_beside(url_, release.file);
  char error_buffer[CURL_ERROR_SIZE];
  Curl h = new_transfer(url, options_, error_buffer);
  if (!h) return discard("Cannot fetch " + url + ": no transfer handle");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &to_file);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const auto slowest = std::max<std::uint64_t>(1, options_.archive_slowest_bytes_per_second);
  const auto allowed = std::chrono::milliseconds(release.size / slowest * 1000 + release.size % slowest * 1000 / slowest) +
                       options_.archive_deadline_margin;
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, allowed.count())));
  const CURLcode code = curl_easy_perform(h.get());
  const bool written = writer->finish();
  if (sink.too_large) return discard("The archive " + release.file + " is larger than the feed says");
  if (!written) return discard("Cannot write " + temp + ": " + writer->error());
  if (code != CURLE_OK) return discard(transfer_error(url, code, error_buffer));
  if (sink.received != release.size)
    return discard("The archive " + release.file + " has " + std::to_string(sink.received) + " bytes, not " +
                   std::to_string(release.size));
  if (writer->hex() != release.sha256) return discard("The archive " + release.file + " fails its SHA-256 check");
  // No fsync: the archive is verified again before it is applied, so a copy
  // damaged by a crash is dropped, never installed.
  if (::close(std::exchange(fd, -1)) != 0) return discard("Cannot write " + temp + ": " + last_os_error_text());
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard("Cannot store " + release.file + ": " + last_os_error_text());
  if (auto s = write_pending(layout_, release); !s) {
    // An archive no record names would stay for good.
    ::unlink(target.c_str());
    return s;
  }
  return success();
}

Status UpdateManager::apply_and_restart(const ReleaseRecord& release) const {
  auto waiting = read_pending(layout_);
  if (!waiting || !same_release(*waiting, release)) return fail("The update " + release.version + " was not downloaded");
  auto lock = InstallLock::take(layout_.root, std::chrono::milliseconds(0));
  if (!lock) return fail(lock.error());
  if (auto s = verify_waiting(layout_, release); !s) {
    drop_pending(layout_);
    return s;
  }
  if (auto s = start_helper(layout_, options_.arguments.value_or(process_arguments()), *lock); !s) {
    drop_pending(layout_);
    return s;
  }
  options_.exit(0);
  return success();
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.emplace_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool is_lifecycle_call(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return false;
  for (std::string_view name : kLifecycleArguments)
    if (arguments[0] == name) return shell::SemanticVersion::parse(arguments[1]).ok();
  return false;
}

namespace {

// After an apply that another process ran: this executable's version may no
// longer be current. Replaces the process with the program that `current`
// names; returns when that is this one or cannot be started.
void run_current_version(const InstallLayout& own, const std::vector<std::string>& arguments) {
  auto now = open_layout(own.root);
  if (!now || now->installed.version == own.installed.version) return;
  auto program = program_inside(now->version_folder(now->installed.version), now->installed.exe);
  if (!program) {
    console_error_line("kalo update: cannot start version " + now->installed.version + ": " + program.error());
    return;
  }
  const Status started = exec_program(*program, arguments);
  console_error_line("kalo update: " + started.error());
}

}  // namespace

void run_startup_step(const StartupOptions& options) {
  if (is_lifecycle_call(options.arguments)) {
    options.exit(0);
    return;
  }
  // While the process has one thread, as the transfer library asks; its TLS
  // set-up then is done before the first update check too. The helper's mark
  // is read and removed now too, before anything inherits the environment.
  prepare_transfers();
  if (const char* tried = std::getenv(kTriedUpdateVariable)) {
    tried_in_this_run() = tried;
    ::unsetenv(kTriedUpdateVariable);
  }
  auto layout = locate_layout(options.executable);
  if (!layout) return;
  std::optional<InstallLock> lock;
  bool applying_elsewhere = false;
  if (auto taken = InstallLock::take(layout->root, std::chrono::milliseconds(0), &applying_elsewhere))
    lock.emplace(std::move(*taken));
  if (applying_elsewhere) {
    console_error_line("kalo update: an update is being applied; waiting for it");
    if (auto taken = InstallLock::take(layout->root, options.apply_wait)) lock.emplace(std::move(*taken));
  }
  if (lock) {
    if (auto repaired = repair_current(layout->root, layout->installed.id); repaired && *repaired)
      console_error_line("kalo update: `current` named no complete version; it now names " +
                         fs::read_symlink(layout->current_link()).string());
  }
  // After an apply elsewhere `current` may name another version: that one runs
  // (the lock closes with the exec). Otherwise, as after an apply that died,
  // this start goes on as any other.
  if (applying_elsewhere) run_current_version(*layout, options.arguments);
  // An update that could not be applied is tried once per start by the user.
  if (!lock || !tried_in_this_run().empty()) return;
  std::error_code ec;
  if (!fs::exists(layout->pending_file(), ec)) return;
  auto waiting = read_pending(*layout);
  if (!waiting || !verify_waiting(*layout, *waiting) || !start_helper(*layout, options.arguments, *lock)) {
    drop_pending(*layout);
    return;
  }
  options.exit(0);
}

Status apply_pending_update(const InstallLayout& layout) {
  auto waiting = read_pending(layout);
  if (!waiting) {
    drop_pending(layout);
    return fail("No update is waiting");
  }
  if (auto s = verify_newer(layout, *waiting); !s) {
    drop_pending(layout);
    return s;
  }
  // The archive is hashed again beside its extraction. One that no longer
  // matches was damaged here, after its download verified it: it is fetched
  // again, the release is not blamed.
  InstallFault fault = InstallFault::release;
  const FileDigest expected{waiting->size, waiting->sha256};
  Status result = install_version(layout.root, layout.packages() / waiting->file, layout.installed.id, waiting->version,
                                  &fault, &expected);
  if (result || fault != InstallFault::disk) drop_pending(layout);
  if (!result && fault == InstallFault::release) (void)write_failed(layout, *waiting);
  return result;
}

}  // namespace kalo::updates
