// The update manager: check the feed, download a release with progress, apply it
// and restart; and the start-up step that every program run begins with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalo/shell/process.hpp"
#include "kalo/support/result.hpp"
#include "kalo/updates/channel.hpp"
#include "kalo/updates/feed.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/layout.hpp"

namespace kalo::updates {

inline constexpr long kConnectTimeoutSeconds = 15;
// A transfer slower than kLowSpeedBytes per second for this long is given up.
inline constexpr long kLowSpeedSeconds = 30;
inline constexpr long kLowSpeedBytes = 1;
// Whole-transfer deadlines, on top of the low-speed limit that a trickle passes:
// the feed and its signature together, and an archive by its announced size at
// the slowest rate still served, plus a margin.
inline constexpr std::chrono::milliseconds kFeedDeadline{60'000};
inline constexpr std::uint64_t kArchiveSlowestBytesPerSecond = 64 * 1024;
inline constexpr std::chrono::milliseconds kArchiveDeadlineMargin{60'000};
// Set by the update helper for the program it starts after an apply that
// failed: the release is not tried again in that run.
inline constexpr const char* kTriedUpdateVariable = "KALO_UPDATE_TRIED";
// Beside it, why the apply failed, so the update check can say so.
inline constexpr const char* kTriedReasonVariable = "KALO_UPDATE_TRIED_REASON";
inline constexpr std::size_t kFeedSizeLimit = 1 << 20;
inline constexpr std::size_t kSignatureSizeLimit = 4096;
inline constexpr std::string_view kOwnExecutable = "/proc/self/exe";

// Sets up the transfer library once; best called at program start, before
// other threads exist (the start-up step does).
void prepare_transfers();

struct ManagerOptions {
  std::string public_key;  // base64 Ed25519 key that signs the feed
  std::filesystem::path executable{std::string(kOwnExecutable)};
  long connect_timeout_seconds = kConnectTimeoutSeconds;
  long low_speed_seconds = kLowSpeedSeconds;
  long low_speed_bytes = kLowSpeedBytes;
  std::chrono::milliseconds feed_deadline = kFeedDeadline;
  std::uint64_t archive_slowest_bytes_per_second = kArchiveSlowestBytesPerSecond;
  std::chrono::milliseconds archive_deadline_margin = kArchiveDeadlineMargin;
  std::size_t feed_size_limit = kFeedSizeLimit;
  // What apply_and_restart ends the process with; tests record the call instead.
  std::function<void(int)> exit = [](int status) { shell::exit_process(status); };
  // The launcher's own arguments, handed to the restarted version (default: this process's).
  std::optional<std::vector<std::string>> arguments;
};

struct CheckOutcome {
  enum class Kind { no_releases, up_to_date, update_available };
  Kind kind = Kind::no_releases;
  std::optional<ReleaseRecord> release;  // update_available only
};

class UpdateManager {
 public:
  // Fails with the "not installed" text when the executable has no layout around it.
  static Result<UpdateManager> create(std::string source_url, ManagerOptions options = {});

  const InstallLayout& layout() const { return layout_; }

  Result<CheckOutcome> check() const;
  // Streams the archive into the packages folder while hashing it, sends whole
  // percentages as they change, verifies size and hash and records it as the
  // waiting update. The sender is given up on every return.
  Status download(const ReleaseRecord& release, ProgressSender progress) const;
  // Starts the helper and ends the process with status 0; returns only a failure
  // (or, when the exit option returns, success).
  Status apply_and_restart(const ReleaseRecord& release) const;

 private:
  UpdateManager(std::string url, ManagerOptions options, InstallLayout layout)
      : url_(std::move(url)), options_(std::move(options)), layout_(std::move(layout)) {}
  std::string url_;
  ManagerOptions options_;
  InstallLayout layout_;
};

// This process's arguments after the program name.
std::vector<std::string> process_arguments();

// Lifecycle calls of an installer: "--install", "--updated", "--obsolete",
// "--uninstall", each as first argument with a version.
bool is_lifecycle_call(const std::vector<std::string>& arguments);

struct StartupOptions {
  std::filesystem::path executable{std::string(kOwnExecutable)};
  std::vector<std::string> arguments;
  std::function<void(int)> exit = [](int status) { shell::exit_process(status); };
  // How long to wait for an apply that another process is running.
  std::chrono::milliseconds apply_wait = kApplyWait;
};

// Ends the process with 0 on a lifecycle call. Otherwise makes `current` name a
// complete version; waits for an apply that runs and then starts whatever
// `current` names; applies a waiting update that verifies (the helper restarts
// the program; status 0) unless one was tried already in this run; drops one
// that does not verify; otherwise returns.
void run_startup_step(const StartupOptions& options);

// The helper's job once the launcher is gone, with the installation's lock
// held: verify the waiting archive again, install it as a new version and swap
// `current`. A release at fault is dropped and remembered as failed; one that
// the disk stopped stays waiting for a later start.
Status apply_pending_update(const InstallLayout& layout);

}  // namespace kalo::updates
