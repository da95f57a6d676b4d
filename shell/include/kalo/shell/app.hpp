// The application shell: a builder that collects plug-ins, managed state, the IPC
// command handler, a window-event handler and the setup hook, and runs the
// windows of an ApplicationContext on the main thread's event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "kalo/shell/context.hpp"
#include "kalo/shell/ipc.hpp"
#include "kalo/shell/plugin.hpp"
#include "kalo/shell/runtime.hpp"
#include "kalo/support/result.hpp"

namespace kalo::shell {

// The shell's own version, which pages read through app.getShellVersion().
inline constexpr std::string_view kShellVersion = "0.1.0";

class App;
struct SingleInstance;

// A window and its one web view, by label. Handles are cheap copies and may be
// used from any thread: off the main thread a call is handed to it and reports
// success at once; on the main thread it acts at once and reports what happened
// (a window that no longer exists is an error).
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  Status show() const;
  Status hide() const;
  Status focus() const;
  Status is_visible(bool& visible) const;  // main thread only
  // Loads a page: a path within the page files (no scheme), or an absolute URL
  // of any scheme as external content. A text with a scheme that is not a URL fails.
  Status navigate(std::string url) const;
  // Runs a script in the page; its result is discarded.
  Status evaluate(std::string script) const;
  // Runs `function_body` as the body of an async function in the page and hands
  // the JSON text of its (awaited) result to `done` on the main thread, or the
  // page's error text.
  void evaluate_async(std::string function_body, std::function<void(Result<std::string>)> done) const;
  // Delivers an event with a JSON payload to this window's listeners of `event`.
  Status emit(std::string event, std::string payload_json) const;

 private:
  App* app_;
  std::string label_;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  Kind kind = Kind::close_requested;
  // A handler sets this on close_requested to keep the window.
  bool prevent_close = false;
};

using SetupHook = std::function<Status(App&)>;
// Returns true when it has taken the invocation over; false makes the shell reject
// it as not found. Called on the main thread; it must not block.
using CommandHandler = std::function<bool(Invocation&, App&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Runtime& runtime();
  const ApplicationContext& context() const;

  // Any thread.
  std::optional<Window> window(std::string_view label);
  std::vector<Window> windows();
  // Main thread: creates a window now (settings.url: a page path, or an absolute
  // URL of any scheme, shown as external content without the bridge for the
  // window's whole life). Fails when the label is taken or the URL is invalid.
  Result<Window> create_window(const WindowSettings& settings);

  // Any thread: to every window's listeners of `event`.
  Status emit(std::string event, std::string payload_json);

  // Any thread: ends the event loop; the shell then ends the process with status.
  void exit(int status);

  // Managed state registered with Builder::manage, by type; nullptr when absent.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // One value per type; a second of the same type replaces the first.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The handler of the program's own commands (the default handles none).
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  // One running copy per user session (single_instance.hpp).
  Builder& single_instance(SingleInstance settings);

  // Must be called on the main thread. Hands over to a running copy when the
  // program keeps one per session (the process then ends), creates the run time,
  // sets the plug-ins up, creates the configured windows, calls the setup hook
  // once the loop is ready and runs the loop. It returns only with an error (no
  // display, a failed plug-in or window); when the loop ends the process ends
  // with the status given to exit.
  Status run(ApplicationContext context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kalo::shell
