#include "update_check.hpp"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "kalo/shell/app.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "update_status.hpp"
#include "launcher_key.hpp"

namespace kalo::launcher {

namespace {

constexpr std::string_view kManagerWarning = "Failed to initialise the kalo update framework's UpdateManager. Error: ";

void emit(UpdateHost& host, std::string status, std::optional<std::string> message = std::nullopt,
          std::optional<std::string> version = std::nullopt) {
  (void)emit_update_status(host, UpdateStatusEvent{std::move(status), std::move(message), std::nullopt, std::move(version)});
}

void report_error(UpdateHost& host, const std::string& message) {
  console_error_line("❌ " + message);
  emit(host, "error", message);
}

Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return success();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
}

// The download this process runs. A later check that finds an update follows
// it, whether the same release or one the feed listed since (the tray's Update
// is the only way back to a closed window): it sends nothing of its own, the
// running check's progress reaches the same page, and the download's lock
// never turns into an error on that page.
struct RunningDownload {
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  std::uint64_t generation = 0;
  updates::ReleaseRecord release;
  std::optional<std::string> latest;  // the running check's last event since its download began
};

RunningDownload& running_download() {
  static RunningDownload d;
  return d;
}

bool same_release(const updates::ReleaseRecord& a, const updates::ReleaseRecord& b) {
  return a.version == b.version && a.file == b.file && a.size == b.size && a.sha256 == b.sha256;
}

// The running check's events pass through here under the same lock as a
// follower's copy of the latest one, so the page never gets an older value
// after a newer one.
class RunningHost final : public UpdateHost {
 public:
  explicit RunningHost(UpdateHost& inner) : inner_(inner) {}
  Status emit(std::string event, std::string payload_json) override {
    RunningDownload& d = running_download();
    std::lock_guard lock(d.mutex);
    d.latest = payload_json;
    return inner_.emit(std::move(event), std::move(payload_json));
  }
  void show_and_focus_main() override { inner_.show_and_focus_main(); }
  void exit(int status) override { inner_.exit(status); }

 private:
  UpdateHost& inner_;
};

enum class Role { own, follow };

// Claims the download of `release` for this check, unless one runs here already.
Role claim_download(const updates::ReleaseRecord& release) {
  RunningDownload& d = running_download();
  std::lock_guard lock(d.mutex);
  if (d.running) return Role::follow;
  d.running = true;
  ++d.generation;
  d.release = release;
  d.latest.reset();
  return Role::own;
}

class DownloadClaim {
 public:
  explicit DownloadClaim(bool owned) : owned_(owned) {}
  ~DownloadClaim() {
    if (!owned_) return;
    RunningDownload& d = running_download();
    {
      std::lock_guard lock(d.mutex);
      d.running = false;
    }
    d.ended.notify_all();
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;

 private:
  bool owned_;
};

// Shows the running check's latest state again (the page may have been reset
// by this check's own "checking" and "available") and waits until it ends.
// A check that found a newer release than the one downloading follows it too:
// the page is told which version that is, and the newer one is found by the
// next check, after that download was applied.
void follow_download(UpdateHost& host, const updates::ReleaseRecord& found) {
  RunningDownload& d = running_download();
  std::unique_lock lock(d.mutex);
  if (!d.running) return;
  if (!same_release(d.release, found)) emit(host, "available", std::nullopt, d.release.version);
  if (d.latest) (void)host.emit(std::string(kUpdateStatusEventName), *d.latest);
  const std::uint64_t generation = d.generation;
  d.ended.wait(lock, [&] { return !d.running || d.generation != generation; });
}

std::function<void(UpdateCheckConfig&)>& test_adjustment() {
  static std::function<void(UpdateCheckConfig&)> adjust;
  return adjust;
}

}  // namespace

UpdateCheckConfig default_update_check_config() {
  UpdateCheckConfig config;
  config.manager.public_key = kLauncherUpdatePublicKey;
  config.start_thread = &start_detached_thread;
  if (test_adjustment()) test_adjustment()(config);
  return config;
}

void adjust_update_check_config_for_tests(std::function<void(UpdateCheckConfig&)> adjust) {
  test_adjustment() = std::move(adjust);
}

void startup_update_check(UpdateHost& host, const std::string& update_url, bool no_tray,
                          const UpdateCheckConfig& config) {
  console_line("🔄 Performing startup update check...");
  run_update_check(host, update_url, true, config);
  if (no_tray) {
    console_line("🚪 No tray mode. Update check finished (no update applied). Exiting.");
    host.exit(0);
  }
}

void run_update_check(UpdateHost& host, const std::string& update_url, bool startup, const UpdateCheckConfig& config) {
  console_line("🔄 Checking for updates from: " + update_url);
  if (!startup) host.show_and_focus_main();
  emit(host, "checking");

  auto manager = updates::UpdateManager::create(update_url, config.manager);
  if (!manager) {
    const std::string warning = std::string(kManagerWarning) + manager.error();
    console_error_line("⚠️  " + warning);
    emit(host, "error", warning);
    return;
  }

  auto outcome = manager->check();
  if (!outcome) return report_error(host, "Error checking for updates: " + outcome.error());
  switch (outcome->kind) {
    case updates::CheckOutcome::Kind::no_releases:
      console_line("⚠️ Remote is empty");
      return emit(host, "uptodate", "Remote is empty");
    case updates::CheckOutcome::Kind::up_to_date:
      console_line("✅ No updates found");
      return emit(host, "uptodate");
    case updates::CheckOutcome::Kind::update_available:
      break;
  }
  const updates::ReleaseRecord release = *outcome->release;
  host.show_and_focus_main();
  console_line("📦 Update available: " + release.version);
  emit(host, "available", std::nullopt, release.version);

  const Role role = claim_download(release);
  if (role == Role::follow) return follow_download(host, release);
  const DownloadClaim claim(true);
  RunningHost running(host);
  UpdateHost& reporter = running;

  // The worker waits for the progress thread to forward every value before it
  // sends the final status, so no "downloading" event can overwrite it.
  auto [sender, receiver] = updates::make_progress_channel();
  auto drained = std::make_shared<std::promise<void>>();
  std::future<void> all_forwarded = drained->get_future();
  Status started = config.start_thread([receiver = std::move(receiver), &reporter, drained]() mutable {
    forward_download_progress(std::move(receiver), reporter);
    drained->set_value();
  });
  if (!started) {
    shell::report_fatal_error("failed to spawn thread: " + started.error());
    return;
  }
  Status downloaded = manager->download(release, std::move(sender));
  all_forwarded.wait();
  if (!downloaded) return report_error(reporter, "Failed to download updates: " + downloaded.error());
  console_line("✅ Download complete. Restarting to apply update...");
  emit(reporter, "installing");

  Status applied = manager->apply_and_restart(release);
  if (!applied) report_error(reporter, "Failed to apply updates: " + applied.error());
}

void startup_update_check(shell::App& app, std::string update_url, bool no_tray) {
  AppUpdateHost host(app);
  startup_update_check(host, update_url, no_tray, default_update_check_config());
}

void run_update_check(shell::App& app, const std::string& update_url, bool startup) {
  AppUpdateHost host(app);
  run_update_check(host, update_url, startup, default_update_check_config());
}

}  // namespace kalo::launcher
