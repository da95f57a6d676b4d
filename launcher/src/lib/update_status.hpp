// "update-status" events to the update page, and the progress thread that turns
// a download's progress into "downloading" events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"
#include "kalo/updates/channel.hpp"

namespace kalo::shell {
class App;
}

namespace kalo::launcher {

inline constexpr std::string_view kUpdateStatusEventName = "update-status";

struct UpdateStatusEvent {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::int16_t> progress;
  std::optional<std::string> version;
};

// One compact object, the four keys in this order, absent values as null.
std::string update_status_json(const UpdateStatusEvent& event);

// What an update check needs of the running shell. The shell's own form is
// AppUpdateHost; tests record the calls instead.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // To every window (the page in window `main` listens).
  virtual Status emit(std::string event, std::string payload_json) = 0;
  // Shows window `main`, then focuses it; both asked for whatever the first
  // answers; a missing window is skipped.
  virtual void show_and_focus_main() = 0;
  virtual void exit(int status) = 0;
};

class AppUpdateHost final : public UpdateHost {
 public:
  explicit AppUpdateHost(shell::App& app) : app_(app) {}
  Status emit(std::string event, std::string payload_json) override;
  void show_and_focus_main() override;
  void exit(int status) override;

 private:
  shell::App& app_;
};

Status emit_update_status(UpdateHost& host, UpdateStatusEvent event);
Status emit_update_status(shell::App& app, UpdateStatusEvent event);

// Body of the progress thread: one "downloading" event per value, in the order
// sent, until the sender is gone and every queued value was forwarded.
void forward_download_progress(updates::ProgressReceiver receiver, UpdateHost& host);

}  // namespace kalo::launcher
