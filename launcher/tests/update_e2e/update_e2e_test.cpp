// End to end with the real launcher in no-tray mode: version 0.1.0 installed
// from the release packer's output finds, downloads, applies and restarts into
// 0.2.0 served from a loopback feed, and each version kills and starts the
// configured dummy program; every failure leaves 0.1.0 current and running, with
// no update looping. The installation's menu entry starts whichever version is current.
#include <iostream>
#include <string_view>

#include "kalo/test/hidden_webkit.hpp"
#include "update_e2e_fixture.hpp"

namespace kalo::launcher {
namespace {

using namespace e2e;
using updates::test::read_text;
using updates::test::TempDir;
using updates::test::write_text;

TEST_F(UpdateEndToEnd, FindsDownloadsAppliesAndRestartsIntoTheNewVersion) {
  ProgramRun r = launch({"--some-flag"});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // 0.1.0 ends with 0 as the framework hands over; the helper becomes 0.2.0, which exits with 0.
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_TRUE(r.signals.empty());
  EXPECT_EQ(current(), "versions/0.2.0");
  const std::string exit_line = "🚪 No tray mode. Update check finished (no update applied). Exiting.\n";
  // In this order; the start-up's other task may print between them.
  const std::size_t available = r.out.find("📦 Update available: 0.2.0\n");
  ASSERT_NE(available, std::string::npos) << r.out << r.err;
  const std::size_t found = r.out.find("✅ Download complete. Restarting to apply update...\n", available);
  ASSERT_NE(found, std::string::npos) << r.out << r.err;
  // The restarted version's own run: it kills and starts the program again,
  // finds nothing newer and leaves.
  const std::size_t restarted = r.out.find("🚀 Application starting...", found);
  ASSERT_NE(restarted, std::string::npos) << r.out;
  const std::string second = r.out.substr(restarted);
  EXPECT_NE(second.find(kill_line()), std::string::npos) << second;
  // The network check runs beside the update check, so its lines may come between.
  const std::size_t none = second.find("✅ No updates found\n");
  ASSERT_NE(none, std::string::npos) << second;
  EXPECT_NE(second.find(exit_line, none), std::string::npos) << second;
  EXPECT_EQ(count(r.out, exit_line), 1u) << "only the restarted version exits by the check";
  EXPECT_EQ(count(r.out, kill_line()), 2u) << r.out;
  EXPECT_EQ(processes_named(dummy_).size(), 1u) << "the copy that 0.2.0 started";
  EXPECT_FALSE(fs::exists(root() / "packages/pending.json"));
}

TEST_F(UpdateEndToEnd, TheMenuEntryStartsTheInstalledVersionAndAfterTheUpdateTheNewOne) {
  const fs::path entry = data() / "applications/com.kalo.launcher.desktop";
  ProgramRun validated = run_program({"/usr/bin/desktop-file-validate", entry.string()}, {}, io());
  EXPECT_EQ(validated.exits, std::vector<int>{0}) << validated.out << validated.err;
  EXPECT_EQ(validated.out + validated.err, "");
  const std::string text = read_text(entry);
  const std::vector<std::string> lines{"Name=KALOLauncher", "Comment=KALOLauncher System Tray App",
                                       "Exec=\"" + installed_program().string() + "\"", "Icon=com.kalo.launcher"};
  for (const std::string& line : lines)
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::exists(data() / "icons/hicolor" / size / "apps/com.kalo.launcher.png")) << size;

  // Started as a desktop starts it: GLib's launcher reads the entry.
  const std::vector<std::string> from_menu{"/usr/bin/gio", "launch", entry.string()};
  ProgramRun first = launch_with(from_menu);
  ASSERT_FALSE(first.timed_out) << first.out << first.err;
  EXPECT_NE(first.out.find("📦 Update available: 0.2.0\n"), std::string::npos) << first.out << first.err;
  EXPECT_EQ(current(), "versions/0.2.0");

  ProgramRun second = launch_with(from_menu);
  ASSERT_FALSE(second.timed_out) << second.out << second.err;
  EXPECT_EQ(count(second.out, "🚀 Application starting..."), 1u) << second.out;
  EXPECT_NE(second.out.find("/versions/0.2.0/bin/../Resources/appsettings.json"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("✅ No updates found\n"), std::string::npos) << second.out << second.err;
}

TEST_F(UpdateEndToEnd, EveryFailureLeavesTheInstalledVersionRunningWithoutALoop) {
  const std::string archive_bytes = read_text(archive("0.2.0"));
  const std::string whole = kalo::test::http_reply(200, "OK", archive_bytes).bytes;
  const std::string archive_name = std::string(kId) + "-0.2.0.tar.gz";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* line;  // expected on the console
  };
  const Case cases[] = {
      {"feed missing", [&] { server_->set_reply("feed.json", kalo::test::http_reply(404, "Not Found", "")); },
       "❌ Error checking for updates: Cannot fetch"},
      {"bad signature", [&] { server_->set_file("feed.json.sig", std::string(86, 'A') + "=="); },
       "❌ Error checking for updates: The feed's signature does not match"},
      {"archive with a bad hash", [&] {
         std::string changed = archive_bytes;
         changed[changed.size() / 2] ^= 1;
         server_->set_file(archive_name, changed);
       }, "❌ Failed to download updates: The archive kalo-launcher-0.2.0.tar.gz fails its SHA-256 check"},
      {"truncated archive", [&] { server_->set_reply(archive_name, {whole.substr(0, whole.size() - 100), false}); },
       "❌ Failed to download updates: Cannot fetch"},
      {"stalled server",
       [&] { server_->set_reply(archive_name, {whole.substr(0, whole.find("\r\n\r\n") + 4), true}); },
       "❌ Failed to download updates: Cannot fetch"},
      // Last: it replaces the published feed.
      {"empty feed", [&] {
         ASSERT_EQ(tool({"feed", "--key", (dir_.path() / "release.key").string(), "--out", dist().string(), "--id", kId},
                        io()),
                   0);
         serve_dist();
       }, "⚠️ Remote is empty\n"},
  };
  for (const Case& c : cases) {
    serve_dist();
    c.arrange();
    ProgramRun r = launch();
    ASSERT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exits, std::vector<int>{0}) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("🚪 No tray mode. Update check finished (no update applied). Exiting.\n"), std::string::npos)
        << c.what;
    EXPECT_EQ(count(r.out, "🚀 Application starting..."), 1u) << c.what << ": started once, no loop";
    EXPECT_EQ(current(), "versions/0.1.0") << c.what;
    EXPECT_FALSE(fs::exists(root() / "packages/pending.json")) << c.what;
    EXPECT_EQ(processes_named(dummy_).size(), 1u) << c.what;
  }
}

TEST_F(UpdateEndToEnd, ABrokenReleaseIsDownloadedAndTriedOnceAndNotRetried) {
  // Signed and hashed correctly, so only the helper's extraction can refuse it.
  const std::string program = read_text(KALO_E2E_LAUNCHER);
  auto release = [&](updates::test::Entry extra) -> std::vector<updates::test::Entry> {
    return {{"manifest.json", updates::write_manifest({kId, "0.2.0", std::string("bin/") + kProgram})},
            {std::string("bin/") + kProgram, program, AE_IFREG, 0755},
            std::move(extra)};
  };
  auto repeated = [](std::string_view part, int times) {
    std::string s;
    while (times-- > 0) s += part;
    return s;
  };
  // Where the links lead: a folder beside the installation that nothing has made yet.
  const std::string elsewhere = (dir_.path() / "elsewhere").relative_path().string();
  const std::string deep = repeated("d/", 20);
  struct Case {
    const char* what;
    std::vector<updates::test::Entry> entries;
    const char* error;
    std::string bytes = {};   // the archive's bytes instead of entries
    la_int64_t declared = 0;  // skipped where the data folder's file system holds a file of this size
  };
  std::vector<Case> cases;
  cases.push_back({"an entry leaving the folder", release({"../../../escaped", "x"}), "entry outside its folder"});
  cases.push_back({"settings linked out by a path with \"./\" parts",
                   release({"Resources/" + repeated("./", 40) + "appsettings.json", "", AE_IFLNK, 0777,
                            repeated("../", 40) + elsewhere + "/appsettings.json"}),
                   "link leaving its folder"});
  {
    auto entries = release({deep + "h", "", AE_IFLNK, 0777, repeated("../", 20) + elsewhere + "/h"});
    entries.push_back({"h", "", AE_IFREG, 0644, deep + "h", true});
    cases.push_back({"a top-level hard link to a deep link", entries, "link leaving its folder"});
  }
  {
    auto entries = release({"d", "", AE_IFLNK, 0777, "."});
    entries.push_back({"e", "", AE_IFLNK, 0777, "d/../dangling-out"});
    cases.push_back({"a chain through a link to its own folder", entries, "link leaving its folder"});
  }
  cases.push_back({"no archive at all", {}, "Unrecognized archive format", "these bytes are no archive\n"});
  cases.push_back({"a sparse entry of 2^62 bytes",
                   release(updates::test::sparse_entry("Resources/huge", "start", la_int64_t{1} << 62)),
                   "File too large (os error 27)", {}, la_int64_t{1} << 62});
  const std::string key = read_text(dir_.path() / "release.key");
  const std::string target = "/feed/" + archive("0.2.0").filename().string();
  for (const Case& c : cases) {
    if (c.declared && updates::test::file_system_holds(data(), c.declared)) {
      std::cout << "skipped, the file system holds a file of " << c.declared << " bytes: " << c.what << "\n";
      continue;
    }
    if (c.bytes.empty()) updates::test::write_entries(archive("0.2.0"), c.entries);
    else write_text(archive("0.2.0"), c.bytes);
    const auto digest = *updates::digest_file(archive("0.2.0"));
    const std::string feed = updates::write_feed(
        {kId, {{"0.2.0", archive("0.2.0").filename().string(), digest.size, digest.sha256}}});
    write_text(dist() / "feed.json", feed);
    write_text(dist() / "feed.json.sig", *updates::sign_message(key, feed));
    serve_dist();
    auto fetched = [&] {
      const auto requests = server_->server().requests();
      return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.target == target; });
    };
    const auto fetched_before = fetched();
    ProgramRun r = launch();
    ASSERT_FALSE(r.timed_out) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
    // The old version started again and did not take the same release a second
    // time, nor will a later start.
    EXPECT_NE(r.err.find("❌ Error checking for updates: Version 0.2.0 could not be installed before; waiting for a "
                         "newer release"),
              std::string::npos)
        << c.what << "\n" << r.err;
    EXPECT_EQ(fetched() - fetched_before, 1) << c.what;
    EXPECT_EQ(count(r.out, "🚀 Application starting..."), 2u) << c.what << "\n" << r.out;
    EXPECT_EQ(current(), "versions/0.1.0") << c.what;
    EXPECT_TRUE(fs::exists(root() / "packages/failed.json")) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped")) << c.what;
    EXPECT_FALSE(fs::exists(data() / "escaped")) << c.what;
  }
}

TEST_F(UpdateEndToEnd, AWaitingUpdateOnAReadOnlyDataFolderIsTriedOnceAndTheOldVersionRuns) {
  // The folder is made read-only by a mount in a namespace of this test's own.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  // Downloaded and waiting, as a run that ended before the restart leaves it.
  const fs::path waiting = root() / "packages" / (std::string(kId) + "-0.2.0.tar.gz");
  fs::copy_file(archive("0.2.0"), waiting);
  const auto digest = *updates::digest_file(waiting);
  ASSERT_TRUE(updates::write_waiting(*updates::open_layout(root()),
                                     updates::ReleaseRecord{"0.2.0", waiting.filename().string(), digest.size, digest.sha256}));
  ASSERT_EQ(::mount(data().c_str(), data().c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const auto started = std::chrono::steady_clock::now();
  ProgramRun r = launch();
  const auto took = std::chrono::steady_clock::now() - started;
  ::umount2(data().c_str(), MNT_DETACH);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // 0.1.0 hands over; the helper cannot apply and becomes 0.1.0 again, which
  // runs as usual and does not take the same release in this run.
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_EQ(count(r.out, "🚀 Application starting..."), 2u) << r.out;
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("❌ Error checking for updates: Version 0.2.0 could not be installed in this run"),
            std::string::npos)
      << r.err;
  // The check says why, in the system's words.
  const std::size_t said = r.err.find("could not be installed in this run: ");
  const std::string reason = said == std::string::npos ? "" : r.err.substr(said, r.err.find('\n', said) - said);
  EXPECT_NE(reason.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.out, kill_line()), 1u) << r.out;
  EXPECT_EQ(processes_named(dummy_).size(), 1u);
  EXPECT_NE(r.out.find("🚪 No tray mode."), std::string::npos) << r.out;
  EXPECT_EQ(current(), "versions/0.1.0");
  EXPECT_TRUE(fs::exists(root() / "packages/pending.json")) << "tried again at the next start";
  // Two starts of the program, with no wait for an apply elsewhere: that wait
  // alone would take the whole of kApplyWait.
  EXPECT_LT(took, std::min<std::chrono::milliseconds>(kalo::test::patient(std::chrono::seconds(10)),
                                                      updates::kApplyWait * 3 / 4));
}

TEST_F(UpdateEndToEnd, NotInstalledAndLifecycleCalls) {
  // The build tree's program with its settings in the working folder: no layout around it.
  const fs::path loose = dir_.path() / "loose";
  write_text(loose / "appsettings.json", settings_text());
  ProgramRun r = launch({}, KALO_E2E_LAUNCHER, loose);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exits, std::vector<int>{0}) << r.out << r.err;
  EXPECT_NE(r.err.find("⚠️  Failed to initialise the kalo update framework's UpdateManager. Error: The application is "
                       "not installed: " +
                       fs::canonical(KALO_E2E_LAUNCHER).string() + " is not inside an installed version folder"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("🚪 No tray mode."), std::string::npos) << r.out;

  for (const char* call : {"--install", "--updated", "--obsolete", "--uninstall"}) {
    start_dummy();
    const std::size_t requests = server_->server().requests().size();
    const auto running = processes_named(dummy_);
    ProgramRun l = launch({call, "0.1.0"});
    EXPECT_EQ(l.exits, std::vector<int>{0}) << call << ::testing::PrintToString(l.signals) << l.out << l.err;
    EXPECT_TRUE(l.out.starts_with("🚀 Application starting...\n🎣 ")) << call << l.out;
    EXPECT_EQ(count(l.out, "\n"), 2u) << call << ": nothing after the update step\n" << l.out;
    EXPECT_EQ(server_->server().requests().size(), requests) << call << ": nothing may be read";
    EXPECT_EQ(processes_named(dummy_), running) << call << ": nothing killed or started";
  }
}

// The release archive does not bring WebKitGTK: on a system without it the
// update window found by the start-up check is not shown, and the update is
// downloaded and applied all the same.
TEST_F(UpdateEndToEnd, WithoutWebKitTheUpdateWindowStaysHiddenAndTheUpdateIsApplied) {
  TempDir scratch;
  if (const std::string hidden = kalo::test::hide_webkit_libraries(scratch.path()); !hidden.empty())
    GTEST_SKIP() << hidden;
  ProgramRun r = launch();
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_EQ(current(), "versions/0.2.0");
  EXPECT_NE(r.out.find("✅ Download complete. Restarting to apply update...\n"), std::string::npos) << r.out << r.err;
  // Only 0.1.0 found an update to show; 0.2.0 found none.
  EXPECT_EQ(count(r.err, "❌ Window \"main\" is not shown: cannot load WebKitGTK 2.40 or newer: "), 1u) << r.err;
}

}  // namespace
}  // namespace kalo::launcher
