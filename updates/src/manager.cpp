#include "kalo/updates/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "archive_writer.hpp"
#include "download_lock.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/housekeeping.hpp"
#include "kalo/updates/version.hpp"
#include "transport.hpp"
#include "waiting_update.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

using detail::same_release;
using detail::tried_in_this_run;
using detail::tried_reason_in_this_run;
using detail::verify_waiting;

namespace {

struct FileSink {
  detail::ArchiveWriter* writer = nullptr;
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

  // False stops the transfer: more than the feed announced, or a failed write.
  bool take(const char* data, std::size_t n) {
    if (received + n > expected) {
      too_large = true;
      return false;
    }
    if (!writer->append(data, n)) return false;
    received += n;
    report();
    return true;
  }
};

// How long an archive of `size` bytes may take at the slowest rate, plus the
// margin. A size near the counter's end saturates: wrapped, it would give a
// deadline that has passed, and the archive would fail as too slow instead of
// by its size.
std::chrono::milliseconds archive_allowance(std::uint64_t size, std::uint64_t slowest_bytes_per_second,
                                            std::chrono::milliseconds margin) {
  using std::chrono::milliseconds;
  // Half of what the steady clock counts, so that now() plus it is still a time.
  constexpr milliseconds kLongest = std::chrono::duration_cast<milliseconds>(detail::Clock::duration::max()) / 2;
  const std::uint64_t longest = static_cast<std::uint64_t>(kLongest.count());
  const std::uint64_t rate = std::max<std::uint64_t>(1, slowest_bytes_per_second);
  const std::uint64_t seconds = size / rate;
  if (seconds > longest / 1000) return kLongest;
  const std::uint64_t rest = size % rate;
  const std::uint64_t part = rest <= std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? rest * 1000 / rate
                                 : static_cast<std::uint64_t>(static_cast<long double>(rest) * 1000 / rate);
  const milliseconds at_rate(static_cast<milliseconds::rep>(seconds * 1000 + part));
  if (margin > kLongest - at_rate) return kLongest;
  return at_rate + margin;
}

}  // namespace

Result<UpdateManager> UpdateManager::create(std::string source_url, ManagerOptions options) {
  auto layout = locate_layout(options.executable);
  if (!layout) return fail(layout.error());
  // Until the start-up step has made `current` a link again.
  if (layout->in_current_folder)
    return fail("The application is not installed: " + layout->root.string() + "/current is a folder, not a version");
  if (auto owner = check_owner(layout->root); !owner) return fail(owner.error());
  return UpdateManager(std::move(source_url), std::move(options), std::move(*layout));
}

Result<CheckOutcome> UpdateManager::check() const {
  if (options_.public_key.empty()) return fail("This build has no key to verify updates with");
  const std::string feed_url = url_beside(url_, kFeedFileName);
  const auto deadline = detail::Clock::now() + options_.feed_deadline;
  auto text = detail::fetch_small(feed_url, options_.feed_size_limit, options_, deadline);
  if (!text) return fail(text.error());
  auto signature = detail::fetch_small(url_beside(url_, kSignatureFileName), kSignatureSizeLimit, options_, deadline);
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
      return fail("Version " + newest->version + " could not be installed in this run" +
                  (tried_reason_in_this_run().empty() ? "" : ": " + tried_reason_in_this_run()) +
                  "; it is tried again at the next start");
    return CheckOutcome{CheckOutcome::Kind::update_available, *newest};
  }
  return CheckOutcome{CheckOutcome::Kind::up_to_date, std::nullopt};
}

Status UpdateManager::download(const ReleaseRecord& release, ProgressSender progress) const {
  if (!is_plain_file_name(release.file)) return fail("The release's archive is no plain file name");
  std::error_code ec;
  fs::create_directories(layout_.packages(), ec);
  auto lock = detail::DownloadLock::take(layout_.lock_file());
  if (!lock) return fail(lock.error());
  // Under the lock no other download runs: partial files are leftovers of one
  // that was killed.
  for (auto it = fs::directory_iterator(layout_.packages(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().find(".part-") != std::string::npos) fs::remove(it->path(), ignored);
  }
  remove_unrecorded_archives(layout_);
  // Fetched once: a waiting archive that still verifies is not fetched again
  // (a second copy beside it is what fills a nearly full disk).
  if (auto waiting = read_waiting(layout_);
      waiting && same_release(waiting->release, release) && verify_waiting(layout_, release)) {
    progress.send(100);
    return success();
  }

  const fs::path target = layout_.packages() / release.file;
  std::string temp = target.string() + ".part-XXXXXX";
  // Declared before the writer, whose thread writes to it, so it outlives it.
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return fail("Cannot create " + temp + ": " + last_os_error_text());
  auto started = detail::ArchiveWriter::start(fd.get());
  if (!started) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(started.error());
  }
  std::unique_ptr<detail::ArchiveWriter> writer = std::move(started).value();
  auto discard = [&](std::string error) -> Status {
    writer.reset();
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  FileSink sink;
  sink.writer = writer.get();
  sink.expected = release.size;
  sink.progress = &progress;
  sink.report();

  const std::string url = url_beside(url_, release.file);
  const std::chrono::milliseconds allowed =
      archive_allowance(release.size, options_.archive_slowest_bytes_per_second, options_.archive_deadline_margin);
  const Status transfer = detail::fetch_streaming(url, options_, allowed, [&sink](const char* data, std::size_t n) {
    return sink.take(data, n);
  });
  const bool written = writer->finish();
  if (sink.too_large) return discard("The archive " + release.file + " is larger than the feed says");
  if (!written) return discard("Cannot write " + temp + ": " + writer->error());
  if (!transfer) return discard(transfer.error());
  if (sink.received != release.size)
    return discard("The archive " + release.file + " has " + std::to_string(sink.received) + " bytes, not " +
                   std::to_string(release.size));
  if (writer->hex() != release.sha256) return discard("The archive " + release.file + " fails its SHA-256 check");
  // No fsync: the archive is verified again before it is applied, so a copy
  // damaged by a crash is dropped, never installed.
  if (!fd.close()) return discard("Cannot write " + temp + ": " + last_os_error_text());
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard("Cannot store " + release.file + ": " + last_os_error_text());
  if (auto s = write_waiting(layout_, release); !s) {
    // An archive no record names would stay for good.
    ::unlink(target.c_str());
    return s;
  }
  // The archive of the update this one replaced as the waiting one.
  remove_unrecorded_archives(layout_);
  return success();
}

Status UpdateManager::apply_and_restart(const ReleaseRecord& release) const {
  auto waiting = read_waiting(layout_);
  if (!waiting || !same_release(waiting->release, release))
    return fail("The update " + release.version + " was not downloaded");
  auto lock = InstallLock::take(layout_.root, std::chrono::milliseconds(0));
  if (!lock) return fail(lock.error());
  if (auto s = verify_waiting(layout_, release); !s) {
    drop_waiting(layout_);
    return s;
  }
  if (auto s = detail::hand_over(layout_, *waiting, options_.arguments.value_or(process_arguments()), *lock); !s) {
    drop_waiting(layout_);
    return s;
  }
  options_.exit(0);
  return success();
}

}  // namespace kalo::updates
