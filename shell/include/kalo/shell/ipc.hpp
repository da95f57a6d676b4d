// One call of a page into the native side over the IPC bridge, and the means to
// answer it. The page's promise resolves or rejects with exactly the JSON value
// that the native side hands back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::shell {

// The shell's rejection texts. They name the command (and the argument), so a
// page author sees at once which call went wrong.
std::string command_not_found_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// JSON text of one string value: quotes, escapes for '"', '\\' and control
// characters. Bytes that are not valid UTF-8 become U+FFFD so the page always
// receives valid JSON.
std::string json_string(std::string_view text);

// The means to answer one invocation. Copies share one answer: the first call of
// resolve or reject wins, later ones do nothing. Any thread may answer; the answer
// reaches the page through the main thread. An invocation dropped unanswered
// leaves the page's promise to the web view, which rejects it.
class Resolver {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // Called once, on any thread, with the JSON text of the value.
    virtual void answer(bool ok, std::string json) = 0;
  };

  Resolver() = default;
  explicit Resolver(std::shared_ptr<Sink> sink);

  // With a JSON value (its text).
  void resolve_json(std::string json) const { answer(true, std::move(json)); }
  void reject_json(std::string json) const { answer(false, std::move(json)); }
  // With a JSON string value holding `text`, nothing added.
  void resolve(std::string_view text) const { resolve_json(json_string(text)); }
  void reject(std::string_view text) const { reject_json(json_string(text)); }

  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    std::shared_ptr<Sink> sink;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, std::string json) const;
  std::shared_ptr<State> state_;
};

// What the page sent along with the command name: normally a JSON object of named
// arguments; raw bytes when the page passed a byte buffer instead.
struct InvokeBody {
  bool raw = false;
  std::string json = "{}";         // when !raw: the arguments as JSON text
  std::vector<unsigned char> bytes;  // when raw
};

struct Invocation {
  std::string command;
  InvokeBody body;
  std::string window_label;   // the calling window
  std::string webview_label;  // its web view (the same label in this shell)
  Resolver resolver;
};

}  // namespace kalo::shell
