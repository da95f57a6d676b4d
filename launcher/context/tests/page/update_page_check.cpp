// The update page under the real shell with the launcher's context: events are
// emitted natively, the page's texts and the window's visibility are read back.
// The page loads only when window main is first shown: before that the program
// has no WebKit process and events are dropped; events sent right at the first
// show, before the page listens, all reach it. Exits 0 when every check holds. With KALO_PAGE_SCREENSHOTS=<folder> set, it also
// shows the window in each state and saves a screenshot of the screen there.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kalo/test/desktop.hpp"
#include "kalo/launcher/context.hpp"
#include "kalo/shell/app.hpp"
#include "kalo/shell/permissions.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/json.hpp"

namespace {

using kalo::shell::App;
using kalo::shell::Window;

// The page waits this long after "uptodate" before it hides its window.
constexpr int kUpToDateHideMs = 3000;
// How long a call through the page's bridge may take to act on the window.
const int kBridgeMs = static_cast<int>(kalo::test::patient(std::chrono::milliseconds(1500)).count());
// The page is read every 100 ms until events sent with the first show have
// arrived: this many times, five seconds' worth stretched for a busy machine.
const int kDeliveryReads =
    static_cast<int>(kalo::test::patient(std::chrono::seconds(5)) / std::chrono::milliseconds(100));
// The whole check, stretched by the test-wide patience for a busy machine.
const int kGiveUpMs = static_cast<int>(kalo::test::patient(std::chrono::seconds(60)).count());

// What the page shows, as main.js leaves it.
constexpr std::string_view kReadState = R"js(
  const $ = (id) => document.getElementById(id);
  return {
    title: $('title-text').textContent, status: $('status-text').textContent,
    version: $('version-text').textContent, button: $('close-btn').textContent,
    buttonShown: getComputedStyle($('close-btn')).display !== 'none',
    trackShown: getComputedStyle($('progress-container')).display !== 'none',
    width: $('progress-bar').style.width || '0%',
    barColour: getComputedStyle($('progress-bar')).backgroundColor,
    statusHeight: $('status-text').getBoundingClientRect().height,
    statusScrolls: $('status-text').scrollHeight > $('status-text').clientHeight,
  };
)js";

struct Expect {
  const char* title;
  const char* status;
  const char* width;
  bool track_shown;
  bool button_shown;
  const char* button = "";   // checked when the button is shown
  const char* version = "";  // checked when not null
};

struct Step {
  const char* name;
  std::string event;  // JSON payload of "update-status"
  Expect expect;
};

// The texts of the page's document as it is served, before any event changed them.
constexpr std::string_view kReadServedPage = R"js(
  const served = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
  const $ = (id) => served.getElementById(id);
  return {
    title: $('title-text').textContent, status: $('status-text').textContent,
    version: $('version-text').textContent, button: $('close-btn').textContent,
    buttonShown: !$('close-btn').classList.contains('hidden'),
    trackShown: !$('progress-container').classList.contains('hidden'),
    width: $('progress-bar').style.width || '0%',
  };
)js";

// A whole failing check, sent together with the window's first show as the tray's
// Update does it: the page must get every one of them, in order.
const std::vector<std::string> kFirstCheck = {
    R"({"status":"checking","message":null,"progress":null,"version":null})",
    R"({"status":"available","message":null,"progress":null,"version":"0.2.0"})",
    R"({"status":"downloading","message":null,"progress":45,"version":null})",
    R"({"status":"error","message":"Failed to download updates: first","progress":null,"version":null})",
};

const std::string kLongFailure =
    "Failed to download updates: " + std::string(60, 'x') + " " +
    [] {
      std::string words;
      for (int i = 0; i < 40; ++i) words += "the server closed the connection before the download finished; ";
      return words;
    }();

class Check {
 public:
  explicit Check(App& app) : app_(app), window_(*app.window("main")) {
    if (const char* dir = std::getenv("KALO_PAGE_SCREENSHOTS")) screenshots_ = dir;
  }

  void start() {
    g_timeout_add(kGiveUpMs, [](gpointer) -> gboolean {
      kalo::console_error_line("FAIL: the page check did not finish in time");
      std::_Exit(2);
    }, nullptr);
    then(0, [this] { never_shown(); });
  }

 private:
  void expect(bool ok, const std::string& what) {
    if (!ok) {
      ++failures_;
      kalo::console_error_line("FAIL: " + what);
    }
  }

  void then(int ms, std::function<void()> f) {
    auto* held = new std::function<void()>(std::move(f));
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void evaluate(std::string body, std::function<void(kalo::json::Value)> done) {
    window_.evaluate_async(std::move(body), [this, done = std::move(done)](kalo::Result<std::string> json) {
      if (!json) {
        expect(false, "page script failed: " + json.error());
        return finish();
      }
      auto value = kalo::json::parse(*json);
      if (!value) {
        expect(false, "page answer is no JSON: " + *json);
        return finish();
      }
      done(std::move(*value));
    });
  }

  static std::string text(const kalo::json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found != nullptr && found->as_string() ? *found->as_string() : std::string("<none>");
  }
  static bool flag(const kalo::json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found != nullptr && found->as_bool() && *found->as_bool();
  }

  bool visible() {
    bool shown = false;
    expect(window_.is_visible(shown).ok(), "window main's visibility is readable");
    return shown;
  }

  void emit(const std::string& payload) {
    expect(app_.emit("update-status", payload).ok(), "emit " + payload);
  }

  void screenshot(const std::string& name, std::function<void()> next) {
    if (screenshots_.empty()) return next();
    (void)window_.show();
    // Past the bar's 0.3 s transition before the picture is taken.
    then(700, [this, name, next = std::move(next)] {
      const std::string command = "import -window root '" + screenshots_ + "/" + name + ".png'";
      expect(std::system(command.c_str()) == 0, "screenshot " + name);
      next();
    });
  }

  // Before its first show window main has no page: no WebKit process runs, a
  // script has nothing to run in, and an event goes nowhere, now or later.
  void never_shown() {
    expect(!visible(), "window main is hidden at start");
    // Had it reached the page, even later, its timer would hide the window.
    emit(R"({"status":"uptodate","message":null,"progress":null,"version":null})");
    window_.evaluate_async("return 1;", [this](kalo::Result<std::string> answer) {
      expect(!answer, "a script runs in the page of a window never shown");
      // Time enough for a helper process to start, had anything asked for one.
      then(1000, [this] {
        const int webkit = kalo::test::webkit_processes(::getpid());
        expect(webkit == 0, "WebKit processes before the first show: " + std::to_string(webkit));
        first_show();
      });
    });
  }

  void first_show() {
    (void)window_.show();
    for (const auto& event : kFirstCheck) emit(event);
    wait_for_page();
  }

  // The page is loaded and the shell's global object is there; then the check
  // sent at the show has reached it, and the served texts are the initial ones.
  void wait_for_page() {
    evaluate("return document.readyState === 'complete' && !!document.getElementById('close-btn') && "
             "typeof window.__KALO_IPC__ === 'object' && typeof window.__KALO__ === 'object' && "
             "typeof window.__KALO__.notification === 'object' && typeof window.__KALO__.opener === 'object';",
             [this](kalo::json::Value ready) {
               if (ready.as_bool() && *ready.as_bool()) return first_check(0);
               then(100, [this] { wait_for_page(); });
             });
  }

  void first_check(int tries) {
    evaluate(std::string(kReadState), [this, tries](kalo::json::Value s) {
      if (text(s, "status") != "Failed to download updates: first" && tries < kDeliveryReads) {
        return then(100, [this, tries] { first_check(tries + 1); });
      }
      // The events arrived in order: the error, sent last, shows its text and
      // clears the version line that "available" set.
      compare("first check", s,
              {"Update Failed", "Failed to download updates: first", "0%", false, true, "Close", ""});
      expect(kalo::test::webkit_processes(::getpid()) > 0, "no WebKit process after the first show");
      evaluate(std::string(kReadServedPage), [this](kalo::json::Value served) {
        compare("initial", served, {"Checking for Updates...", "Connecting to server...", "0%", true, false, "", ""});
        // Past the page's hide timer: the "uptodate" sent before the show never came.
        then(3500, [this] {
          expect(visible(), "an event sent before the first show reached the page (its window was hidden)");
          // Hidden again, the page stays loaded and keeps getting events.
          (void)window_.hide();
          run_step(0);
        });
      });
    });
  }

  void compare(const std::string& name, const kalo::json::Value& s, const Expect& e) {
    const auto same = [&](std::string_view key, std::string_view want) {
      expect(text(s, key) == want, name + ": " + std::string(key) + " is \"" + text(s, key) + "\", not \"" +
                                       std::string(want) + "\"");
    };
    same("title", e.title);
    same("status", e.status);
    same("width", e.width);
    expect(flag(s, "trackShown") == e.track_shown, name + ": bar track " + (e.track_shown ? "hidden" : "shown"));
    expect(flag(s, "buttonShown") == e.button_shown, name + ": button " + (e.button_shown ? "hidden" : "shown"));
    if (e.button_shown) same("button", e.button);
    if (e.version != nullptr) same("version", e.version);
  }

  void run_step(std::size_t i) {
    static const std::string v = "New version: 0.2.0";
    static const std::vector<Step> steps = {
        {"checking-after-error", R"({"status":"checking","message":null,"progress":null,"version":null})",
         {"Checking for Updates...", "Connecting to server...", "0%", true, false, "", ""}},
        {"available", R"({"status":"available","message":null,"progress":null,"version":"0.2.0"})",
         {"Update Available", "Downloading update...", "0%", true, false, "", v.c_str()}},
        {"downloading", R"({"status":"downloading","message":null,"progress":45,"version":null})",
         {"Update Available", "Downloading... 45%", "45%", true, false, "", v.c_str()}},
        // The version line shows only while its release is fetched.
        {"installing", R"({"status":"installing","message":null,"progress":null,"version":null})",
         {"Installing Update", "Restarting application...", "100%", true, false, "", ""}},
        {"available-before-failure", R"({"status":"available","message":null,"progress":null,"version":"0.2.0"})",
         {"Update Available", "Downloading update...", "0%", true, false, "", v.c_str()}},
        {"error", R"({"status":"error","message":")" + kLongFailure + R"(","progress":null,"version":null})",
         {"Update Failed", kLongFailure.c_str(), "0%", false, true, "Close", ""}},
        // Progress keeps what the event before it did to the button and the track.
        {"downloading-after-error", R"({"status":"downloading","message":null,"progress":7,"version":null})",
         {"Update Available", "Downloading... 7%", "7%", false, true, "Close", ""}},
        // An unknown status only brings the track back and hides the button.
        {"unknown-status", R"({"status":"paused","message":"ignored","progress":99,"version":"9.9.9"})",
         {"Update Available", "Downloading... 7%", "7%", true, false, "", ""}},
        {"error-null-message", R"({"status":"error","message":null,"progress":null,"version":null})",
         {"Update Failed", "Unknown error", "0%", false, true, "Close", ""}},
        {"error-empty-message", R"({"status":"error","message":"","progress":null,"version":null})",
         {"Update Failed", "Unknown error", "0%", false, true, "Close", ""}},
        // Text stays text: markup in a message is shown as written.
        {"error-markup", R"({"status":"error","message":"<b id=\"injected\">bold</b>","progress":null,"version":null})",
         {"Update Failed", "<b id=\"injected\">bold</b>", "0%", false, true, "Close", ""}},
        {"checking-again", R"({"status":"checking","message":null,"progress":null,"version":null})",
         {"Checking for Updates...", "Connecting to server...", "0%", true, false, "", ""}},
        {"available-again", R"({"status":"available","message":null,"progress":null,"version":"0.3.0"})",
         {"Update Available", "Downloading update...", "0%", true, false, "", "New version: 0.3.0"}},
        {"downloading-100", R"({"status":"downloading","message":null,"progress":100,"version":null})",
         {"Update Available", "Downloading... 100%", "100%", true, false, "", "New version: 0.3.0"}},
    };
    if (i == steps.size()) return after_steps();
    const Step& step = steps[i];
    emit(step.event);
    then(50, [this, i, &step] {
      evaluate(std::string(kReadState), [this, i, &step](kalo::json::Value s) {
        compare(step.name, s, step.expect);
        const std::string name = step.name;
        if (name == "error") {
          expect(flag(s, "statusScrolls"), "a long failure text scrolls");
          expect(s.find("statusHeight")->as_double().value_or(0) <= 100.5, "a long failure text stays within 100px");
        }
        if (name == "downloading-100") {
          // A bar that grows after a failure has the normal colour again.
          expect(text(s, "barColour") == "rgb(0, 122, 255)", "bar colour after a failure: " + text(s, "barColour"));
        }
        evaluate("return document.getElementById('injected') === null;", [this, i, name](kalo::json::Value none) {
          expect(none.as_bool() && *none.as_bool(), name + ": no element made from a message");
          screenshot(name, [this, i] {
            (void)window_.hide();
            run_step(i + 1);
          });
        });
      });
    });
  }

  // What the page's scripts may ask of the shell from window main.
  void after_steps() {
    evaluate(R"js(
      const outcome = (p) => p.then(() => 'ok', (e) => String(e));
      return {
        notification: await outcome(window.__KALO__.notification.sendNotification('hello')),
        permission: await outcome(window.__KALO__.notification.isPermissionGranted()),
        openPath: await outcome(window.__KALO__.opener.openPath('/tmp')),
        openUrl: await outcome(window.__KALO__.opener.openUrl('https://127.0.0.1:9/')),
        setTitle: await outcome(window.__KALO_IPC__.invoke('plugin:window|set_title', { title: 'x' })),
        appHide: await outcome(window.__KALO_IPC__.invoke('plugin:app|app_hide', {})),
        name: await outcome(window.__KALO__.app.getName()),
        shellVersion: await window.__KALO__.app.getShellVersion().catch((e) => 'refused: ' + String(e)),
        // To this window by its label: the listener hears it. To a label that
        // names no window: answered, heard by no one.
        emitTo: await new Promise((resolve) => {
          const heard = [];
          window.__KALO__.event.listen('kalo-check-ping', (e) => heard.push(JSON.stringify(e.payload)))
            .then(() => window.__KALO__.event.emitTo('nobody', 'kalo-check-ping', { to: 'nobody' }))
            .then(() => window.__KALO__.event.emitTo('main', 'kalo-check-ping', { to: 'main' }))
            .then(() => setTimeout(() => resolve(heard.join(' ')), 300), (e) => resolve('refused: ' + String(e)));
        }),
      };
    )js", [this](kalo::json::Value r) {
      const std::string refused(kalo::shell::kCommandNotAllowed);
      for (const char* key : {"notification", "permission", "openPath", "setTitle", "appHide"})
        expect(text(r, key) == refused, std::string(key) + " answered \"" + text(r, key) + "\"");
      // Granted, but no module serves it in this program.
      expect(text(r, "openUrl") != "ok" && text(r, "openUrl") != refused, "openUrl answered " + text(r, "openUrl"));
      expect(text(r, "name") == "ok", "app name answered " + text(r, "name"));
      expect(text(r, "shellVersion") == kalo::shell::kShellVersion, "shell version answered " + text(r, "shellVersion"));
      expect(text(r, "emitTo") == R"({"to":"main"})", "emitTo delivered " + text(r, "emitTo"));
      toggle_maximize();
    });
  }

  // A double click on a drag region asks for maximisation, which a window that
  // cannot be resized does not do.
  void toggle_maximize() {
    (void)window_.show();
    then(300, [this] {
      evaluate(R"js(
        const before = [window.innerWidth, window.innerHeight];
        const answer = await window.__KALO_IPC__.invoke('plugin:window|internal_toggle_maximize', {})
            .then(() => 'ok', (e) => String(e));
        await new Promise((done) => setTimeout(done, 300));
        return { answer: answer, before: before.join('x'), after: [window.innerWidth, window.innerHeight].join('x') };
      )js", [this](kalo::json::Value r) {
        expect(text(r, "answer") == "ok", "internal_toggle_maximize answered " + text(r, "answer"));
        expect(text(r, "before") == "500x550", "window main's page is " + text(r, "before") + ", not 500x550");
        expect(text(r, "after") == text(r, "before"), "a double click resized window main to " + text(r, "after"));
        (void)window_.hide();
        close_button();
      });
    });
  }

  void close_button() {
    emit(R"({"status":"error","message":"Failed to apply updates: disk full","progress":null,"version":null})");
    (void)window_.show();
    then(300, [this] {
      expect(visible(), "window main shown before Close");
      evaluate("document.getElementById('close-btn').click(); return true;", [this](kalo::json::Value) {
        when_hidden(g_get_monotonic_time(), [this](bool hidden, int) {
          expect(hidden, "Close hides window main");
          up_to_date();
        });
      });
    });
  }

  void up_to_date() {
    emit(R"({"status":"uptodate","message":"Remote is empty","progress":null,"version":null})");
    const gint64 sent = g_get_monotonic_time();
    (void)window_.show();
    then(100, [this, sent] {
      evaluate(std::string(kReadState), [this, sent](kalo::json::Value s) {
        compare("uptodate", s, {"Up to Date", "You are using the latest version.", "100%", false, true, "OK", ""});
        screenshot("uptodate", [this, sent] {
          (void)window_.show();
          // The timer runs from the event; a screenshot may have used part of it.
          const int elapsed = static_cast<int>((g_get_monotonic_time() - sent) / 1000);
          const int before = kUpToDateHideMs - 500 - elapsed;
          then(std::max(before, 0), [this, sent] {
            // Only while the timer cannot have run yet: a busy machine may
            // call this back late.
            if ((g_get_monotonic_time() - sent) / 1000 < kUpToDateHideMs)
              expect(visible(), "window main still shown shortly before the timer");
            then(900, [this, sent] { wait_for_timed_hide(sent); });
          });
        });
      });
    });
  }

  // The hide follows the timer through the page's bridge; a loaded machine may
  // take a moment longer than the timer itself.
  void wait_for_timed_hide(gint64 sent) {
    if (!visible()) return ok_button();
    if (g_get_monotonic_time() - sent > 1000 * (kUpToDateHideMs + kBridgeMs)) {
      expect(false, "window main hidden 3,000 ms after uptodate");
      return ok_button();
    }
    then(100, [this, sent] { wait_for_timed_hide(sent); });
  }

  void ok_button() {
    emit(R"({"status":"uptodate","message":null,"progress":null,"version":null})");
    const gint64 sent = g_get_monotonic_time();
    (void)window_.show();
    then(300, [this, sent] {
      expect(visible(), "window main shown before OK");
      evaluate("document.getElementById('close-btn').click(); return true;", [this, sent](kalo::json::Value) {
        // Hidden before the page's own timer could have hidden it.
        when_hidden(sent, [this](bool hidden, int after_ms) {
          expect(hidden && after_ms < kUpToDateHideMs,
                 "OK hides window main at once (hidden: " + std::to_string(hidden) + ", " + std::to_string(after_ms) +
                     " ms after uptodate)");
          new_check_keeps_the_window("checking");
        });
      });
    });
  }

  // Calls `done` once window main is hidden, or when a busy machine has had time
  // enough to hide it, with whether it was and how long after `since` (ms).
  void when_hidden(gint64 since, std::function<void(bool, int)> done) {
    const int after_ms = static_cast<int>((g_get_monotonic_time() - since) / 1000);
    if (!visible()) return done(true, after_ms);
    if (after_ms > kBridgeMs) return done(false, after_ms);
    then(20, [this, since, done = std::move(done)]() mutable { when_hidden(since, std::move(done)); });
  }

  // A check (or a release found) that starts while the hide of an earlier
  // "uptodate" waits keeps the window shown past that hide's time.
  void new_check_keeps_the_window(const std::string& status) {
    emit(R"({"status":"uptodate","message":null,"progress":null,"version":null})");
    (void)window_.show();
    then(500, [this, status] {
      emit(R"({"status":")" + status + R"(","message":null,"progress":null,"version":"0.2.0"})");
      then(kUpToDateHideMs + 500, [this, status] {
        expect(visible(), "window main still shown after \"" + status + "\" followed \"uptodate\"");
        (void)window_.hide();
        if (status == "checking") return new_check_keeps_the_window("available");
        finish();
      });
    });
  }

  void finish() {
    if (failures_ == 0) kalo::console_line("update page: every check held");
    app_.exit(failures_ == 0 ? 0 : 1);
  }

  App& app_;
  Window window_;
  std::string screenshots_;
  int failures_ = 0;
};

}  // namespace

int main() {
  kalo::shell::Builder builder;
  builder.setup([](App& app) -> kalo::Status {
    if (!app.window("main")) return kalo::fail("window main was not created");
    auto* check = new Check(app);  // lives until the process ends
    check->start();
    return kalo::success();
  });
  const auto run = builder.run(kalo::launcher::build_launcher_context().value());
  kalo::console_error_line("FAIL: the shell did not run: " + run.error());
  return 1;
}
