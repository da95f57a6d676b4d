/*
 * Turns an UpdateStatusEvent into the JSON payload of an "update-status" event and sends it
 * through an UpdateHost. AppUpdateHost passes each call on to the shell app and its window `main`.
 * The App overload of emit_update_status wraps the app in a temporary AppUpdateHost.
 * forward_download_progress drains a progress receiver into one "downloading" event per value.
 */
#include "update_status.hpp"

#include "kalo/shell/app.hpp"
#include "kalo/support/json.hpp"

namespace kalo::launcher {

namespace {

std::string text_or_null(const std::optional<std::string>& text) { return text ? json::quote(*text) : "null"; }

}  // namespace

std::string update_status_json(const UpdateStatusEvent& event) {
  std::string out = "{\"status\":" + json::quote(event.status);
  out += ",\"message\":" + text_or_null(event.message);
  // The progress number is written bare, so 42 becomes "progress":42, while a missing value
  // becomes null.
  out += ",\"progress\":" + (event.progress ? std::to_string(*event.progress) : std::string("null"));
  out += ",\"version\":" + text_or_null(event.version);
  out += "}";
  return out;
}

Status AppUpdateHost::emit(std::string event, std::string payload_json) {
  return app_.emit(std::move(event), std::move(payload_json));
}

void AppUpdateHost::show_and_focus_main() {
  if (auto window = app_.window("main")) {
    (void)window->show();
    (void)window->focus();
  }
}

void AppUpdateHost::exit(int status) { app_.exit(status); }

Status emit_update_status(UpdateHost& host, UpdateStatusEvent event) {
  return host.emit(std::string(kUpdateStatusEventName), update_status_json(event));
}

Status emit_update_status(shell::App& app, UpdateStatusEvent event) {
  AppUpdateHost host(app);
  return emit_update_status(host, std::move(event));
}

void forward_download_progress(updates::ProgressReceiver receiver, UpdateHost& host) {
  // The loop ends once receive yields no value. A failed emit is ignored, so the remaining values
  // are still forwarded.
  while (auto value = receiver.receive())
    (void)emit_update_status(host, UpdateStatusEvent{"downloading", std::nullopt, *value, std::nullopt});
}

}  // namespace kalo::launcher
