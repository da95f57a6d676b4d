// The IPC door end to end: the built page in the shell's window "main" invokes the
// commands through its bridge, and each answer is the same text that the HTTP door
// gives for the same call. Also the shell's refusals: permission, not found,
// invalid arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "kalo/test/desktop.hpp"
#include "kalo/shell/permissions.hpp"
#include "kalo/support/json.hpp"

namespace kalo::test {
namespace {

using ::testing::HasSubstr;

struct PageAnswer {
  bool ok = false;
  std::string type;  // typeof the resolved or rejected value
  bool is_error = false;
  kalo::json::Value value;
};

class IpcDoor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    firmware_ = new FileServer(std::map<std::string, std::string>{
        {"/fw.bin", "KX9-FIRMWARE-IMAGE"}, {"/page.html", "<!doctype html><html><body>elsewhere</body></html>"}});
    ChildOptions options;
    options.argv = {KALO_IPC_HARNESS};
    options.env = {{"HOME", (*dir_ / "home").string()}, {"XDG_DATA_HOME", ""}, {"TMPDIR", dir_->path().string()}};
    options.pipe_stdin = true;
    harness_ = new Child(options);
    ready_ = harness_->wait_for_line("READY", 60s).has_value();
  }
  static void TearDownTestSuite() {
    delete harness_;
    delete firmware_;
    delete dir_;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << harness_->output(); }

  // One call from the page: [command, args] as JSON text.
  static PageAnswer invoke(const std::string& call) {
    harness_->write_line(call);
    const auto line = harness_->wait_for_line("RESULT ", 60s);
    EXPECT_TRUE(line) << harness_->output();
    PageAnswer answer;
    if (!line) return answer;
    auto parsed = kalo::json::parse(line->substr(7));
    EXPECT_TRUE(parsed) << *line;
    if (!parsed) return answer;
    const auto& v = parsed.value();
    answer.ok = v.find("ok") && v.find("ok")->as_bool() && *v.find("ok")->as_bool();
    answer.type = v.find("type") && v.find("type")->as_string() ? *v.find("type")->as_string() : "";
    answer.is_error = v.find("isError") && v.find("isError")->as_bool() && *v.find("isError")->as_bool();
    if (v.find("value")) answer.value = *v.find("value");
    return answer;
  }

  // The value of `body`, run as an async function in the window's page, as JSON text.
  static std::string evaluate(const std::string& body) {
    harness_->write_line("EVAL " + body);
    const auto line = harness_->wait_for_line("RESULT ", 30s);
    return line ? line->substr(7) : std::string("<no answer>");
  }

  // Sends the shared window back to the program's page, which the later tests
  // use, when a test that took it elsewhere ends, however it ends.
  class BackToOurPage {
   public:
    BackToOurPage() : ours_(evaluate("return location.href;")) {}
    ~BackToOurPage() {
      // From a timer, so this script answers before its page goes away.
      evaluate("setTimeout(() => history.back(), 0); return null;");
      const std::string ready = "return location.href === " + ours_ +
                                " && document.readyState === 'complete' && !!window.__KALO_IPC__;";
      if (!wait_until([&] { return evaluate(ready) == "true"; }, 20s)) {
        ADD_FAILURE() << "the window did not come back to " << ours_ << "\n" << harness_->output();
      }
    }
    BackToOurPage(const BackToOurPage&) = delete;
    BackToOurPage& operator=(const BackToOurPage&) = delete;

   private:
    const std::string ours_;  // a JSON text, so a script literal too
  };

  static std::string text_of(const PageAnswer& answer) {
    return answer.value.as_string() ? *answer.value.as_string() : "<not a text: " + kalo::json::write(answer.value) + ">";
  }

  static TempDir* dir_;
  static FileServer* firmware_;
  static Child* harness_;
  static bool ready_;
};

TEST_F(IpcDoor, PagesListenToApplicationEventsUntilTheyUnlisten) {
  auto eval = [](const std::string& body) {
    harness_->write_line("EVAL " + body);
    const auto line = harness_->wait_for_line("RESULT ", 30s);
    return line ? line->substr(7) : std::string("<no answer>");
  };
  // Polled from here: a hidden page's timers are throttled.
  auto received = [&](std::size_t count) {
    std::string got;
    wait_until([&] { return (got = eval("return window.__got.length;")) == std::to_string(count); }, 10s);
    // Written in the page, where the payload's key order is the sender's.
    auto text = kalo::json::parse(eval("return JSON.stringify(window.__got);"));
    return text && text->as_string() ? *text->as_string() : std::string("<no text>");
  };
  EXPECT_EQ(eval("window.__got = []; window.__stop = await window.__KALO_IPC__.listen('update-status', "
                 "(e) => window.__got.push([e.event, e.payload])); return typeof window.__stop;"),
            R"("function")");
  harness_->write_line(R"(EMIT other-event {"ignored":true})");
  harness_->write_line(R"(EMIT update-status {"status":"checking","message":null,"progress":null,"version":null})");
  harness_->write_line(
      R"(EMIT update-status {"status":"downloading","message":"</script> \"q\"","progress":45,"version":null})");
  EXPECT_EQ(received(2),
            R"([["update-status",{"status":"checking","message":null,"progress":null,"version":null}],)"
            R"(["update-status",{"status":"downloading","message":"</script> \"q\"","progress":45,"version":null}]])");
  EXPECT_EQ(eval("await window.__stop(); window.__got = []; return 'stopped';"), R"("stopped")");
  // Events reach the page in the order they were sent: once a later event to a
  // listener that stays has arrived, the one sent before it has had its turn.
  EXPECT_EQ(eval("window.__later = 0; window.__stopLater = await window.__KALO_IPC__.listen('later-event', "
                 "() => { window.__later += 1; }); return 'listening';"),
            R"("listening")");
  harness_->write_line(R"(EMIT update-status {"status":"uptodate"})");
  harness_->write_line(R"(EMIT later-event {})");
  ASSERT_TRUE(wait_until([&] { return eval("return window.__later;") == "1"; }, 10s)) << harness_->output();
  EXPECT_EQ(eval("return window.__got.length;"), "0");
  // The page as it was for the next test: no listener, none of the test's names.
  eval("await window.__stopLater(); for (const name of ['__got', '__stop', '__later', '__stopLater']) "
       "delete window[name]; return null;");
}

// The opener's link interception: which clicks it takes from the page. (It then
// asks for open_url, which this window's permissions refuse.)
TEST_F(IpcDoor, LinkInterceptionTakesOnlyNewWindowClicksOnWebMailAndPhoneLinks) {
  struct Case {
    std::string href;
    std::string target;
    std::string modifiers;  // MouseEvent options
    bool taken;
  };
  const std::vector<Case> cases = {
      {"https://example.invalid/a", "_blank", "", true},
      {"http://example.invalid/a", "", "ctrlKey: true", true},
      {"http://example.invalid/a", "", "shiftKey: true", true},
      {"mailto:someone@example.invalid", "_blank", "", true},
      {"tel:+4912345", "_blank", "", true},
      {"https://example.invalid/a", "", "", false},
      {"https://example.invalid/a", "_blank", "altKey: true", false},
      {"https://example.invalid/a", "_blank", "metaKey: true", false},
      {"https://example.invalid/a", "_blank", "button: 1", false},
      {"file:///etc/passwd", "_blank", "", false},
      {"javascript:void(0)", "_blank", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href + " " + c.target + " " + c.modifiers);
    // A listener added now runs after the interception; it notes what happened
    // and keeps the page where it is.
    const std::string body =
        "const a = document.createElement('a'); a.href = '" + c.href + "'; a.target = '" + c.target +
        "'; a.textContent = 'x'; document.body.appendChild(a);"
        "let taken = null; const note = (e) => { taken = e.defaultPrevented; e.preventDefault(); };"
        "window.addEventListener('click', note);"
        "a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, " + c.modifiers + " }));"
        "window.removeEventListener('click', note); a.remove(); return taken;";
    harness_->write_line("EVAL " + body);
    const auto line = harness_->wait_for_line("RESULT ", 30s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(7), c.taken ? "true" : "false");
  }
}

// A web page that the shell's window was sent to gets no bridge, and a message it
// posts to the native side by hand is refused whatever the command.
TEST_F(IpcDoor, APageFromElsewhereInTheWindowCannotInvokeAnything) {
  auto eval = [](const std::string& body) {
    harness_->write_line("EVAL " + body);
    const auto line = harness_->wait_for_line("RESULT ", 30s);
    return line ? line->substr(7) : std::string("<no answer>");
  };
  const std::string url = firmware_->url("/page.html");
  const BackToOurPage back;
  eval("setTimeout(() => { location.href = '" + url + "'; }, 0); return null;");
  ASSERT_TRUE(wait_until(
      [&] { return eval("return location.href + ' ' + document.readyState;") == "\"" + url + " complete\""; }, 20s));
  EXPECT_EQ(eval("return typeof window.__KALO_IPC__;"), R"("undefined")");
  for (const std::string command : {"download_firmware", "plugin:app|name"}) {
    SCOPED_TRACE(command);
    const std::string answer = eval(
        "const port = window.webkit.messageHandlers.kalo_ipc;"
        "const envelope = await port.postMessage({ cmd: '" + command + "', args: JSON.stringify({ firmwareUrl: '" +
        firmware_->url("/fw.bin") + "' }) });"
        "const reply = JSON.parse(envelope);"
        "return [reply.ok, reply.value];");
    // An array, since how the harness prints an object's keys is not fixed.
    EXPECT_EQ(answer, R"([false,")" + std::string(kalo::shell::kCommandNotAllowed) + R"("])");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "firmware.bin"));
}

TempDir* IpcDoor::dir_ = nullptr;
FileServer* IpcDoor::firmware_ = nullptr;
Child* IpcDoor::harness_ = nullptr;
bool IpcDoor::ready_ = false;

// The HTTP door's message and outcome for the same command and arguments.
std::pair<bool, std::string> http_door(const std::string& command, const std::string& args) {
  const HttpReply reply = http_post_json(8085, "/api/" + command, args);
  auto parsed = kalo::json::parse(reply.body);
  if (!parsed || !parsed->find("message") || !parsed->find("message")->as_string()) return {false, "<" + reply.body + ">"};
  const auto* status = parsed->find("status");
  return {status && status->as_string() && *status->as_string() == "success", *parsed->find("message")->as_string()};
}

// In order: the state that a download leaves behind changes later answers.
TEST_F(IpcDoor, BothDoorsGiveTheSameTexts) {
  const std::string fw = firmware_->url("/fw.bin");
  struct Case {
    std::string command;
    std::string args;
    bool ok;
    std::string text;  // empty: only compared between the doors
  };
  const std::vector<Case> cases = {
      {"flash_device", R"({"ip":"127.0.0.1","endpoint":"/update"})", false, "No firmware has been downloaded."},
      {"download_firmware", R"({"firmwareUrl":")" + firmware_->url("/missing.bin") + R"("})", false, ""},
      {"download_firmware", R"({"firmwareUrl":""})", false, ""},
      {"download_firmware", R"({"firmwareUrl":")" + fw + R"(","extra":1})", true, "Download complete."},
      {"download_firmware", R"({"firmwareUrl":")" + fw + R"("})", true, "Download complete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const PageAnswer page = invoke(R"([")" + c.command + R"(",)" + c.args + "]");
    const auto [http_ok, http_text] = http_door(c.command, c.args);
    EXPECT_EQ(page.ok, c.ok);
    EXPECT_EQ(http_ok, c.ok);
    EXPECT_EQ(page.type, "string") << "resolved and rejected with a bare text";
    EXPECT_FALSE(page.is_error);
    EXPECT_EQ(text_of(page), http_text);
    if (!c.text.empty()) {
      EXPECT_EQ(text_of(page), c.text);
    }
  }
  EXPECT_EQ(read_file(dir_->path() / "firmware.bin"), "KX9-FIRMWARE-IMAGE");
}

TEST_F(IpcDoor, ArgumentsAreCheckedInOrderBeforeTheOperationRuns) {
  struct Case {
    std::string call;
    std::string key;
    std::string command;
  };
  const std::vector<Case> cases = {
      {R"(["download_firmware",{}])", "firmwareUrl", "download_firmware"},
      {R"(["download_firmware",{"firmwareUrl":null}])", "firmwareUrl", "download_firmware"},
      {R"(["download_firmware",{"firmwareUrl":5}])", "firmwareUrl", "download_firmware"},
      {R"(["download_firmware",{"firmware_url":"http://127.0.0.1:1/x"}])", "firmwareUrl", "download_firmware"},
      {R"(["download_firmware",{"$bytes":[1,2,3]}])", "firmwareUrl", "download_firmware"},
      {R"(["flash_device",{"endpoint":"/update"}])", "ip", "flash_device"},
      {R"(["flash_device",{"ip":"127.0.0.1"}])", "endpoint", "flash_device"},
      {R"(["flash_device",{}])", "ip", "flash_device"},
      {R"(["flash_device",{"ip":"127.0.0.1","endpoint":["/update"]}])", "endpoint", "flash_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const PageAnswer page = invoke(c.call);
    EXPECT_FALSE(page.ok);
    EXPECT_EQ(page.type, "string");
    EXPECT_THAT(text_of(page), HasSubstr("`" + c.key + "`"));
    EXPECT_THAT(text_of(page), HasSubstr("`" + c.command + "`"));
  }
  // None of them printed an operation line.
  EXPECT_THAT(harness_->output(), ::testing::Not(HasSubstr("http://127.0.0.1:1/x")));
}

TEST_F(IpcDoor, UnknownCommandsAreNotFoundAndNamed) {
  for (const std::string name : {"Flash_device", "download_firmware ", "flash", "core_flash_device"}) {
    SCOPED_TRACE(name);
    const PageAnswer page = invoke(R"([")" + name + R"(",{"ip":"127.0.0.1","endpoint":"/u"}])");
    EXPECT_FALSE(page.ok);
    EXPECT_EQ(text_of(page), "command " + name + " not found");
  }
}

TEST_F(IpcDoor, ShellCommandsPassOnlyWithTheWindowsPermissions) {
  const PageAnswer name = invoke(R"(["plugin:app|name",{}])");
  EXPECT_TRUE(name.ok);
  EXPECT_EQ(text_of(name), "KALO Firmware Updater");

  for (const std::string refused : {"plugin:window|hide", "plugin:window|show", "plugin:opener|open_url",
                                    "plugin:log|log", "plugin:webview|print", "plugin:nothing|at_all"}) {
    SCOPED_TRACE(refused);
    const PageAnswer page = invoke(R"([")" + refused + R"(",{"url":"https://example.invalid/"}])");
    EXPECT_FALSE(page.ok);
    EXPECT_EQ(text_of(page), std::string(kalo::shell::kCommandNotAllowed));
  }
}

}  // namespace
}  // namespace kalo::test

namespace kalo::test {
namespace {

// Pixels of the page's navy background (#191969) in a screenshot of the screen.
long navy_pixels(const std::filesystem::path& shot) {
  const std::string command = "convert '" + shot.string() + "' -format %c histogram:info:- 2>/dev/null";
  long count = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      if (std::strstr(line, "#191969") != nullptr) count = std::atol(line);
    }
    ::pclose(pipe);
  }
  return count;
}

TEST(ShellWindow, ShowsTheBuiltPageRendered) {
  TempDir dir;
  ChildOptions options;
  options.argv = {KALO_IPC_HARNESS, "--show"};
  options.env = {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", ""}, {"TMPDIR", dir.path().string()}};
  options.pipe_stdin = true;
  Child harness(options);
  ASSERT_TRUE(harness.wait_for_line("READY", 60s)) << harness.output();
  const std::filesystem::path shot = KALO_SCREENSHOT_PATH;
  // The first paint comes a few seconds after the document is complete.
  const bool painted = wait_until(
      [&] {
        // A failed capture leaves no navy picture, which is what the check reads.
        (void)!std::system(("import -window root '" + shot.string() + "' 2>/dev/null").c_str());
        return navy_pixels(shot) > 100'000;  // most of the 800 x 600 window
      },
      30s);
  EXPECT_TRUE(painted) << "no navy page in " << shot;
}

}  // namespace
}  // namespace kalo::test
