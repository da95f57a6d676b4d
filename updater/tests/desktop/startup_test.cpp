// The real kalo-firmware-updater started as a user would start it: the server
// listens, the window "main" exists but is hidden, and exactly one browser start
// happens with the right arguments; failures around it do not stop the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "kalo/test/desktop.hpp"
#include "kalo/shell/process.hpp"

namespace kalo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto kStartLimit = 30s;

// Runs `xdotool search` for the window titled exactly as the updater's window.
std::vector<std::string> windows_titled(const std::string& title, bool only_visible) {
  std::string command = "xdotool search ";
  if (only_visible) command += "--onlyvisible ";
  command += "--name '^" + title + "$' 2>/dev/null";
  std::vector<std::string> ids;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) ids.emplace_back(line);
    ::pclose(pipe);
  }
  return ids;
}

class UpdaterStart : public ::testing::Test {
 protected:
  ChildOptions program(bool closed_streams = false) {
    ChildOptions options;
    options.argv = {KALO_UPDATER_PROGRAM};
    options.env = {{"PATH", stand_in_path(dir_ / "bin")},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_DATA_HOME", ""},
                   {"TMPDIR", dir_.path().string()},
                   // Chrome's place, in this test's own folder: absent unless a test puts it there.
                   {"KALO_TEST_CHROME_PATH", chrome_path().string()}};
    options.close_standard_streams = closed_streams;
    return options;
  }

  void SetUp() override { write_recording_program(dir_ / "bin/xdg-open", xdg_record()); }

  std::filesystem::path xdg_record() const { return dir_ / "xdg-open.args"; }
  std::filesystem::path chrome_path() const { return dir_ / "opt/google/chrome/google-chrome"; }

  TempDir dir_;
};

TEST_F(UpdaterStart, ServesHidesItsWindowAndOpensTheDefaultBrowser) {
  Child updater(program());
  const auto listening = updater.wait_for_line("Server listening on http://", kStartLimit);
  ASSERT_TRUE(listening) << updater.output();
  EXPECT_EQ(*listening, "Server listening on http://127.0.0.1:8085");
  ASSERT_TRUE(wait_until([&] { return port_accepts("127.0.0.1", 8085); }, 10s));

  ASSERT_TRUE(wait_until([&] { return recorded_runs(xdg_record()).size() == 1; }, 10s));
  EXPECT_THAT(recorded_runs(xdg_record()), ElementsAre(ElementsAre("http://localhost:8085")));

  // The window is created visible and hidden by the setup hook: it exists, unmapped.
  EXPECT_THAT(windows_titled("KALO Firmware Updater", false), ::testing::Not(IsEmpty()));
  EXPECT_TRUE(wait_until([] { return windows_titled("KALO Firmware Updater", true).empty(); }, 5s));

  // Nothing but the API listens, in the program and its page processes alike.
  EXPECT_THAT(listening_addresses(updater.pid()), ElementsAre("127.0.0.1:8085"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(recorded_runs(xdg_record()).size(), 1u) << "the browser is opened once";
  // The hidden window never loads its page, so no WebKit process runs for it.
  EXPECT_EQ(webkit_processes(updater.pid()), 0);
  EXPECT_TRUE(updater.alive());
}

TEST_F(UpdaterStart, StartsChromeInAppModeWhenItIsInstalled) {
  const auto chrome_record = dir_ / "chrome.args";
  write_recording_program(chrome_path(), chrome_record, 30);
  Child updater(program());
  ASSERT_TRUE(updater.wait_for_line("Server listening on http://", kStartLimit)) << updater.output();
  ASSERT_TRUE(wait_until([&] { return recorded_runs(chrome_record).size() == 1; }, 10s));
  EXPECT_THAT(recorded_runs(chrome_record),
              ElementsAre(ElementsAre("--app=http://localhost:8085", "--enable-experimental-web-platform-features")));
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(recorded_runs(xdg_record()), IsEmpty());
  EXPECT_TRUE(updater.alive());
}

// Without Chrome at its place, the first browser of its family on PATH is
// started as Chrome would be, not the desktop's default browser.
TEST_F(UpdaterStart, StartsAChromiumFamilyBrowserFromPathWithoutChrome) {
  const auto chromium_record = dir_ / "chromium.args";
  const auto opera_record = dir_ / "opera.args";
  write_recording_program(dir_ / "bin/chromium", chromium_record, 30);
  write_recording_program(dir_ / "bin/opera", opera_record, 30);
  Child updater(program());
  ASSERT_TRUE(updater.wait_for_line("Server listening on http://", kStartLimit)) << updater.output();
  ASSERT_TRUE(wait_until([&] { return recorded_runs(chromium_record).size() == 1; }, 10s));
  EXPECT_THAT(recorded_runs(chromium_record),
              ElementsAre(ElementsAre("--app=http://localhost:8085", "--enable-experimental-web-platform-features")));
  // One start only: whatever was chosen is chosen before the start.
  EXPECT_THAT(recorded_runs(opera_record), IsEmpty());
  EXPECT_THAT(recorded_runs(xdg_record()), IsEmpty());
  EXPECT_TRUE(updater.alive());
}

TEST_F(UpdaterStart, AChromeThatCannotRunOpensNothingAndIsNotReplaced) {
  write_file(chrome_path(), "not a program\n");
  Child updater(program());
  ASSERT_TRUE(updater.wait_for_line("Server listening on http://", kStartLimit)) << updater.output();
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(recorded_runs(xdg_record()), IsEmpty());
  EXPECT_TRUE(updater.alive());
  EXPECT_TRUE(port_accepts("127.0.0.1", 8085));
}

TEST_F(UpdaterStart, KeepsRunningWithoutTheApiWhenThePortIsTaken) {
  const int taken = listen_on("127.0.0.1", 8085);
  ASSERT_GE(taken, 0) << "port 8085 is busy before the test";
  Child updater(program());
  ASSERT_TRUE(updater.wait_for_line("Server listening on http://", kStartLimit)) << updater.output();
  // The browser still opens: it shows whatever holds the port.
  ASSERT_TRUE(wait_until([&] { return recorded_runs(xdg_record()).size() == 1; }, 10s));
  // The server has given up once it reports the failed bind.
  const auto failed = updater.wait_for_line("fatal error in thread ", kStartLimit);
  ASSERT_TRUE(failed) << updater.output();
  EXPECT_THAT(*failed, HasSubstr(": failed to bind 127.0.0.1:8085: "));
  EXPECT_TRUE(updater.alive()) << updater.output();
  EXPECT_THAT(listening_addresses(updater.pid()), IsEmpty());
  ::close(taken);
}

TEST_F(UpdaterStart, SurvivesClosedStandardStreams) {
  Child updater(program(/*closed_streams=*/true));
  ASSERT_TRUE(wait_until([] { return port_accepts("127.0.0.1", 8085); }, kStartLimit));
  ASSERT_TRUE(wait_until([&] { return recorded_runs(xdg_record()).size() == 1; }, 10s));
  // The console lines went to /dev/null, not into the sockets that took 1 and 2.
  const HttpReply reply = http_post_json(8085, "/api/flash_device", R"({"ip":"127.0.0.1","endpoint":"/update"})");
  EXPECT_EQ(reply.body, R"({"message":"No firmware has been downloaded.","status":"error"})");
  EXPECT_TRUE(updater.alive());
}

TEST_F(UpdaterStart, WithoutADisplayTheShellFailsWithStatus101) {
  ChildOptions options = program();
  options.env["DISPLAY"] = "";
  options.env["WAYLAND_DISPLAY"] = "";
  Child updater(options);
  EXPECT_EQ(updater.wait_exit(kStartLimit), 101);
  while (updater.read_line(1s)) {
  }
  EXPECT_THAT(updater.output(), HasSubstr("fatal error in thread 'main' at updater/src/app/app.cpp:"));
  EXPECT_THAT(updater.output(), HasSubstr("failed to run the shell application: cannot open the display"));
  EXPECT_THAT(recorded_runs(xdg_record()), IsEmpty());
}

TEST(ContextThread, AFailedContextEndsStartUpWithStatus101) {
  EXPECT_EXIT(kalo::updater::build_context(
                  []() -> kalo::Result<kalo::shell::ApplicationContext> { return kalo::fail("invalid version text"); }),
              ::testing::ExitedWithCode(101),
              "fatal error in thread 'create-context' at .*invalid version text\n"
              "the generated application context failed during its creation");
}

TEST(ContextThread, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  const auto context = kalo::updater::build_context([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    char text[32] = {};
    pthread_getname_np(pthread_self(), text, sizeof text);
    name = text;
    kalo::shell::ApplicationContext built;
    built.configuration.identifier = "built-on-thread";
    return built;
  });
  EXPECT_EQ(context.configuration.identifier, "built-on-thread");
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "create-context");
}

}  // namespace
}  // namespace kalo::test
