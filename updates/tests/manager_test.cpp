/*
 * Tests the update manager's feed check and archive download against a local FeedServer, with
 * 0.1.0 installed in a fresh temporary folder for each test. The fixture gives every manager the
 * server's public key, the installed program, short network timeouts and an exit hook that does
 * nothing, and it builds a new manager for each call so each check reads the feed as currently
 * published. publish_release builds an archive and serves it beside the feed, and publish writes
 * the signed feed listing releases. package_files shows what a download left in the packages
 * folder, ignoring the lock file, which the cleanup checks compare against empty.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <fcntl.h>
#include <thread>

#include "kalo/test/wait.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::FeedServer;
using test::TempDir;

class ManagerTest : public ::testing::Test {
 protected:
  // Members are set up in declaration order. dir_ comes before installed_, so the temporary folder
  // exists when install_app uses its path.
  ManagerTest() : installed_(test::install_app(dir_.path(), "0.1.0", "#!/bin/sh\n")) {}

  ManagerOptions options() const {
    ManagerOptions o;
    o.public_key = server_.keys().public_key;
    o.executable = installed_.exe;
    o.connect_timeout_seconds = 2;
    // A one-second low-speed limit makes a stalled transfer fail within the few seconds the tests
    // allow.
    o.low_speed_seconds = 1;
    o.exit = [](int) {};
    return o;
  }
  // Creation is dereferenced without a check. Every test using this relies on the installed layout
  // being valid.
  UpdateManager manager() const { return *UpdateManager::create(server_.url(), options()); }

  // A release archive of `version` published beside the feed.
  ReleaseRecord publish_release(const std::string& version, std::size_t padding = 0) {
    const auto archive = dir_.path() / ("r-" + version + ".tar.gz");
    auto entries = test::release_entries(version, "#!/bin/sh\n");
    // Padding makes the archive big enough for a download to pass through many progress steps, or
    // to run into a file size limit.
    if (padding) entries.push_back({"Resources/padding", random_bytes(padding)});
    test::write_entries(archive, entries);
    return server_.publish_archive(version, archive);
  }
  void publish(const std::vector<ReleaseRecord>& releases, std::string app = test::kAppId) {
    server_.publish_feed(write_feed(Feed{std::move(app), releases}));
  }
  static std::string random_bytes(std::size_t n) {
    // The state starts from a fixed seed, so each run produces the same bytes. Each byte is taken
    // from the upper bits of the state, not the lowest.
    std::string s(n, '\0');
    unsigned state = 12345;
    for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    return s;
  }
  std::vector<fs::path> package_files() const {
    std::vector<fs::path> files;
    // The lock file is skipped because downloads take it. It may remain, and it does not count as
    // something left behind.
    for (const auto& e : fs::directory_iterator(installed_.layout.packages()))
      if (e.path().filename() != kLockFileName) files.push_back(e.path().filename());
    return files;
  }

  TempDir dir_;
  FeedServer server_;
  test::Installed installed_;
};

TEST_F(ManagerTest, CheckHasFourOutcomes) {
  // The check only reads the feed, so the archives these records name never have to be served.
  const ReleaseRecord old_release{"0.0.9", "a-0.0.9.tar.gz", 1, std::string(64, 'a')};
  const ReleaseRecord same{"0.1.0", "a-0.1.0.tar.gz", 1, std::string(64, 'a')};
  const ReleaseRecord pre{"0.2.0-rc.1", "a-0.2.0-rc.1.tar.gz", 1, std::string(64, 'a')};
  const ReleaseRecord newer{"0.2.0", "a-0.2.0.tar.gz", 1, std::string(64, 'a')};

  publish({});
  EXPECT_EQ(manager().check()->kind, CheckOutcome::Kind::no_releases);
  publish({old_release, same});
  EXPECT_EQ(manager().check()->kind, CheckOutcome::Kind::up_to_date);
  // Besides the older 0.0.9, the feed lists both 0.2.0 and the pre-release 0.2.0-rc.1, and only
  // the final 0.2.0 is offered.
  publish({old_release, newer, pre});
  auto outcome = manager().check();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, CheckOutcome::Kind::update_available);
  EXPECT_EQ(outcome->release->version, "0.2.0");

  // Once 0.2.0 failed to install it is not offered again; a rebuilt 0.2.0 or a newer one is.
  ASSERT_TRUE(write_failed(installed_.layout, newer));
  auto refused = manager().check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("could not be installed before"), std::string::npos) << refused.error();
  // The rebuilt release has the same version but a different hash. The failure record does not
  // cover it, so it is offered again.
  ReleaseRecord rebuilt = newer;
  rebuilt.sha256 = std::string(64, 'c');
  publish({rebuilt});
  EXPECT_EQ(manager().check()->kind, CheckOutcome::Kind::update_available);
}

TEST_F(ManagerTest, CheckFailsOnAnythingButAFeedSignedForThisApplication) {
  const ReleaseRecord newer{"0.2.0", "a-0.2.0.tar.gz", 1, std::string(64, 'a')};
  const std::string good = write_feed(Feed{test::kAppId, {newer}});
  const KeyPair other = *generate_key_pair();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error_part;
  };
  // The cases run in order on one server. Each arrange sets every file it depends on, so what an
  // earlier case served does not leak into the next.
  const Case cases[] = {
      {"no feed", [&] { server_.set_reply("feed.json", kalo::test::http_reply(404, "Not Found", "")); }, "404"},
      {"no signature", [&] {
         server_.set_file("feed.json", good);
         server_.set_reply("feed.json.sig", kalo::test::http_reply(404, "Not Found", ""));
       }, "404"},
      {"signed by another key", [&] {
         server_.set_file("feed.json", good);
         server_.set_file("feed.json.sig", *sign_message(other.private_key, good));
       }, "signature"},
      {"changed after signing", [&] {
         // The signature is made for `good`, but the served feed has one extra space, so
         // verification has to fail.
         server_.publish_feed(good);
         server_.set_file("feed.json", good + " ");
       }, "signature"},
      {"another application", [&] { publish({newer}, "someone-else"); }, "another application"},
      {"signed but malformed", [&] { server_.publish_feed(R"({"app":"kalo-test-app","releases":[{}]})"); }, "malformed"},
      {"feed too large", [&] { server_.publish_feed(std::string(kFeedSizeLimit + 1, ' ')); }, "larger than"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto outcome = manager().check();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_NE(outcome.error().find(c.error_part), std::string::npos) << c.what << ": " << outcome.error();
  }
  ManagerOptions no_key = options();
  // Without a public key, creation still succeeds, but even a correctly signed feed is rejected by
  // the check.
  no_key.public_key.clear();
  publish({newer});
  EXPECT_FALSE(UpdateManager::create(server_.url(), no_key)->check());
}

TEST_F(ManagerTest, CheckFailsWhenNothingListens) {
  auto m = *UpdateManager::create("http://127.0.0.1:" + std::to_string(kalo::test::unused_loopback_port()) + "/f",
                                  options());
  EXPECT_FALSE(m.check());
  auto other_scheme = *UpdateManager::create("file:///etc", options());
  EXPECT_FALSE(other_scheme.check());
}

TEST_F(ManagerTest, DownloadStreamsVerifiesReportsProgressAndRecordsTheWaitingUpdate) {
  // 3 << 20 is 3 MiB of padding.
  const ReleaseRecord release = publish_release("0.2.0", 3 << 20);
  auto [sender, receiver] = make_progress_channel();
  ASSERT_TRUE(manager().download(release, std::move(sender)));
  std::vector<int> seen;
  while (auto v = receiver.receive()) seen.push_back(*v);  // ends: the download gave the sender up
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  // Reports must rise strictly, so a report is only sent when the percentage changes.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);  // only changes, rising

  auto waiting = read_waiting(installed_.layout);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->release.sha256, release.sha256);
  // The waiting record holds the release's hash, and the stored archive has that same hash.
  EXPECT_EQ(digest_file(installed_.layout.packages() / release.file)->sha256, release.sha256);
}

TEST_F(ManagerTest, ADownloadThatFailsItsChecksLeavesNothingBehind) {
  const ReleaseRecord release = publish_release("0.2.0", 200000);
  const std::string bytes = test::read_text(dir_.path() / "r-0.2.0.tar.gz");
  struct Case {
    const char* what;
    ReleaseRecord record;
    kalo::test::Reply reply;
    const char* error_part;
  };
  ReleaseRecord wrong_hash = release;
  wrong_hash.sha256 = std::string(64, '0');
  ReleaseRecord smaller = release;
  // Announcing one byte less than the archive must fail as "larger", and one byte more as "bytes,
  // not".
  smaller.size -= 1;
  ReleaseRecord bigger = release;
  bigger.size += 1;
  // partial is the complete HTTP reply as raw bytes. The truncated case drops its last 1000 bytes,
  // and the stalled case keeps only the headers.
  std::string partial = kalo::test::http_reply(200, "OK", bytes).bytes;
  const Case cases[] = {
      {"bad hash", wrong_hash, kalo::test::http_reply(200, "OK", bytes), "SHA-256"},
      {"larger than announced", smaller, kalo::test::http_reply(200, "OK", bytes), "larger"},
      {"shorter than announced", bigger, kalo::test::http_reply(200, "OK", bytes), "bytes, not"},
      {"truncated transfer", release, {partial.substr(0, partial.size() - 1000), false}, "Cannot fetch"},
      {"missing archive", release, kalo::test::http_reply(404, "Not Found", ""), "404"},
      {"stalled server", release, {partial.substr(0, partial.find("\r\n\r\n") + 4), true}, "Cannot fetch"},
  };
  for (const Case& c : cases) {
    server_.set_reply(release.file, c.reply);
    auto [sender, receiver] = make_progress_channel();
    const auto started = std::chrono::steady_clock::now();
    auto result = manager().download(c.record, std::move(sender));
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.what << ": " << result.error();
    // Each failure, including the stalled server, must end within 8 seconds, which relies on the
    // one-second low-speed limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.what;
    while (receiver.receive()) {
    }  // closed on failure too
    EXPECT_TRUE(package_files().empty()) << c.what;
  }
}

TEST_F(ManagerTest, AWriteThatFailsMidwayEndsTheDownloadWithItsErrorAndLeavesNothingBehind) {
  const ReleaseRecord release = publish_release("0.2.0", 3 << 20);
  // Files of this process may not grow past 1 MiB: the archive's writes fail
  // with EFBIG part of the way through, on the thread that writes them.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored, so going over the limit makes the write fail with EFBIG instead of killing
  // the test process.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto [sender, receiver] = make_progress_channel();
  auto result = manager().download(release, std::move(sender));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Cannot write"), std::string::npos) << result.error();
  // "too large" is expected from the system's description of EFBIG.
  EXPECT_NE(result.error().find("too large"), std::string::npos) << result.error();
  while (receiver.receive()) {
  }
  EXPECT_TRUE(package_files().empty());
  // A failed write records no waiting update.
  EXPECT_FALSE(read_waiting(installed_.layout));
}

TEST_F(ManagerTest, ASecondDownloadAtOnceGetsAnErrorAndCannotCorruptTheFirst) {
  const ReleaseRecord release = publish_release("0.2.0", 100000);
  {
    // Held as another download would hold it.
    const int fd = ::open(installed_.layout.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The exclusive flock on the lock file stands for a download that is already running.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto [sender, receiver] = make_progress_channel();
    auto result = manager().download(release, std::move(sender));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("in progress"), std::string::npos) << result.error();
    // Nothing is sent on the channel, which is closed at once because the download gave up its
    // sender.
    EXPECT_FALSE(receiver.receive());
    ::close(fd);
  }
  // Two at once from threads: each ends with success or the lock error, and the
  // stored archive is whole.
  std::vector<std::thread> threads;
  // The vector starts filled with success() so each thread only has to assign its own slot.
  std::vector<Status> results(2, success());
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = manager().download(release, make_progress_channel().first); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(results[0] || results[1]);
  // Whichever thread wrote the archive, the file has the release's hash, so the two downloads did
  // not mix their bytes.
  EXPECT_EQ(digest_file(installed_.layout.packages() / release.file)->sha256, release.sha256);
}

TEST_F(ManagerTest, ADownloadKilledMidwayLeavesAPartialFileThatTheNextDownloadRemoves) {
  const ReleaseRecord release = publish_release("0.2.0", 200000);
  const std::string whole = kalo::test::http_reply(200, "OK", test::read_text(dir_.path() / "r-0.2.0.tar.gz")).bytes;
  // Half of the reply is sent and the connection stays open, so the download blocks partway
  // through with a partial file on disk.
  server_.set_reply(release.file, {whole.substr(0, whole.size() / 2), true});  // half, then silence
  const pid_t child = ::fork();
  if (child == 0) {
    ManagerOptions o = options();
    // The 30-second low-speed limit keeps the child waiting until it is killed, instead of failing
    // on its own.
    o.low_speed_seconds = 30;
    (void)UpdateManager::create(server_.url(), o)->download(release, make_progress_channel().first);
    ::_exit(0);
  }
  auto partial = [&] {
    for (const fs::path& f : package_files())
      if (f.string().find(".part-") != std::string::npos) return true;
    return false;
  };
  // The test polls every 5 ms, for up to 10 seconds, until a ".part-" file shows up.
  kalo::test::wait_until(partial, std::chrono::seconds(10), std::chrono::milliseconds(5));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(partial()) << "the killed download left its partial file";

  server_.set_file(release.file, test::read_text(dir_.path() / "r-0.2.0.tar.gz"));
  auto again = manager().download(release, make_progress_channel().first);
  ASSERT_TRUE(again) << again.error();
  auto files = package_files();
  std::sort(files.begin(), files.end());
  // The files are sorted so the comparison does not depend on directory order. Only the archive
  // and the pending record may remain, which shows the next download removed the partial file.
  EXPECT_EQ(files, (std::vector<fs::path>{release.file, std::string(kPendingFileName)}));
}

TEST(UpdateManager, CreationFailsOutsideAnInstalledLayout) {
  ManagerOptions o;
  o.executable = "/bin/sh";
  // /bin/sh lies in no installed layout, so creating a manager fails.
  auto m = UpdateManager::create("http://127.0.0.1:1/f", o);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("not installed"), std::string::npos);
}

}  // namespace
}  // namespace kalo::updates
