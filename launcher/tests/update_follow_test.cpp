// A tray Update while the start-up check's download runs, after the feed has
// listed a newer release: the click follows the running download, as a click
// that finds the same release does, instead of failing on the download's lock;
// the newer release is left to the next check.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "../../support/tests/loopback_listener.hpp"
#include "../../support/tests/patience.hpp"
#include "../../updates/tests/update_fixture.hpp"
#include "update_check.hpp"
#include "update_status.hpp"

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using updates::test::TempDir;

struct RecordingHost : UpdateHost {
  std::mutex mutex;
  std::vector<std::string> calls;  // "show", "exit N", or the event's JSON text
  Status emit(std::string, std::string payload) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(payload));
    return success();
  }
  void show_and_focus_main() override {
    std::lock_guard lock(mutex);
    calls.push_back("show");
  }
  void exit(int status) override {
    std::lock_guard lock(mutex);
    calls.push_back("exit " + std::to_string(status));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

bool has(const std::string& call, const std::string& part) { return call.find(part) != std::string::npos; }

// A feed on 127.0.0.1 that answers each connection on a thread of its own,
// serves what it holds at the moment of the request, and holds back the second
// half of one file until released: checks run while that download waits.
class HeldFeed {
 public:
  // The acceptor thread starts here, but acceptor_ is the last member declared, so every other
  // member exists before accept_all runs.
  explicit HeldFeed(std::string held) : held_(std::move(held)), acceptor_([this] { accept_all(); }) {}
  // Release comes first so that a connection waiting on the held file can send its second half and
  // be joined. stopping_ is set before the listener shuts down so that the acceptor, woken from
  // accept4, returns. connections_ is joined only after the acceptor, the one thread that appends
  // to it.
  ~HeldFeed() {
    release();
    stopping_ = true;
    listener_.shutdown();
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/feed"; }
  void set_file(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // Counts requests by name, 404s included. operator[] gives zero for a name never asked for.
  int requests_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return requests_[name];
  }

 private:
  // Once the listener is shut down, accept4 returns and stopping_ ends the loop; an accepted
  // socket is closed first. Other failed accepts are simply retried.
  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      connections_.emplace_back([this, client] {
        answer(client);
        ::close(client);
      });
    }
  }
  // Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
  // false return instead of a SIGPIPE that would end the test process.
  static bool send_all(int client, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads only up to the blank line that ends the headers; any body is ignored. The reply is built
  // under the lock from what files_ holds now, so a later set_file affects only later requests.
  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // 7 is the length of " /feed/". For "GET /feed/feed.json HTTP/1.1" the name is "feed.json".
    const std::size_t start = head.find(" /feed/") + 7;
    const std::string name = head.substr(start, head.find(' ', start) - start);
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      ++requests_[name];
      auto it = files_.find(name);
      reply = it == files_.end() ? kalo::test::http_reply(404, "Not Found", "").bytes
                                 : kalo::test::http_reply(200, "OK", it->second).bytes;
    }
    if (name != held_) {
      send_all(client, reply);
      return;
    }
    // For the held file, the first half of the whole reply, headers included, is sent, and the
    // rest waits for release(). The predicate also covers a release that came before the wait.
    const std::size_t half = reply.size() / 2;
    if (!send_all(client, std::string_view(reply).substr(0, half))) return;
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
    lock.unlock();
    send_all(client, std::string_view(reply).substr(half));
  }

  kalo::test::LoopbackListener listener_;
  std::string held_;
  // Atomic because the destructor's thread writes it while the acceptor thread reads it.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> requests_;
  std::vector<std::thread> connections_;  // used by the acceptor's thread only, until it is joined
  std::thread acceptor_;
};

// Waits, as long as a busy machine needs, until the page's calls satisfy `done`.
bool wait_for(RecordingHost& page, const std::function<bool(const std::vector<std::string>&)>& done) {
  // Polls every 10 ms until a deadline widened by patient. On timeout it returns false, so the
  // test reports a failure instead of hanging.
  const auto until = std::chrono::steady_clock::now() + kalo::test::patient(std::chrono::seconds(20));
  while (!done(page.snapshot())) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(UpdateFollow, AnUpdateClickThatFindsANewerReleaseFollowsTheRunningDownloadWithoutAnError) {
  TempDir dir;
  auto installed = updates::test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  // Starting it is all the check does with the helper.
  updates::test::write_text(installed.layout.helper(), "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // The feed is signed with the private key, and the check verifies it with the public key set on
  // the config below.
  const auto keys = *updates::generate_key_pair();
  std::map<std::string, updates::ReleaseRecord> releases;
  // Each archive carries 300,000 bytes of padding ending in its version, so the two releases
  // differ in bytes, size and SHA-256. The record names the file as the feed serves it, not as the
  // archive on disk.
  for (const char* version : {"0.2.0", "0.3.0"}) {
    auto entries = updates::test::release_entries(version, "#!/bin/sh\n");
    entries.push_back({"Resources/padding", std::string(300000, 'p') + version});
    const fs::path archive = dir.path() / (std::string("r-") + version + ".tar.gz");
    updates::test::write_entries(archive, entries);
    const std::string bytes = updates::test::read_text(archive);
    releases[version] = {version, std::string("kalo-test-app-") + version + ".tar.gz", bytes.size(),
                         updates::sha256_hex(bytes)};
  }
  // Only 0.2.0's archive is held, so the start-up download stops halfway until feed.release().
  HeldFeed feed(releases["0.2.0"].file);
  for (const auto& [version, release] : releases)
    feed.set_file(release.file, updates::test::read_text(dir.path() / ("r-" + version + ".tar.gz")));
  // Replaces both the feed text and its signature together; a request sees whatever is set when it
  // arrives.
  auto publish = [&](std::vector<updates::ReleaseRecord> listed) {
    const std::string text = updates::write_feed(updates::Feed{updates::test::kAppId, std::move(listed)});
    feed.set_file("feed.json", text);
    feed.set_file("feed.json.sig", *updates::sign_message(keys.private_key, text));
  };
  // At first only 0.2.0 is listed, so the start-up check picks it.
  publish({releases["0.2.0"]});

  RecordingHost page;
  UpdateCheckConfig c;
  c.manager.public_key = keys.public_key;
  c.manager.executable = installed.exe;
  c.manager.connect_timeout_seconds = 2;
  c.manager.low_speed_seconds = 120;  // the held half is not a stalled server
  c.manager.arguments = std::vector<std::string>{};
  c.manager.exit = [&page](int status) { page.exit(status); };
  // The check's worker threads are detached; the test instead waits on the page's calls and on the
  // two threads it joins.
  c.start_thread = [](std::function<void()> body) -> Status {
    std::thread(std::move(body)).detach();
    return success();
  };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::thread startup([&] { startup_update_check(page, feed.url(), false, c); });
  // A "downloading" event means the start-up check is inside the held download of 0.2.0.
  const bool downloading = wait_for(page, [](const auto& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const std::string& s) { return has(s, "\"downloading\""); });
  });
  EXPECT_TRUE(downloading);
  // The click's check now reads a feed listing 0.3.0.
  publish({releases["0.2.0"], releases["0.3.0"]});
  std::thread click([&] { run_update_check(page, feed.url(), false, c); });
  // The click found 0.3.0 and then shows the download of 0.2.0 that runs.
  const bool followed = wait_for(page, [](const auto& calls) {
    // Order matters: an "available" for 0.2.0 must come after the one for 0.3.0, showing the click
    // reported the newer release and then switched to the running download.
    const auto newer = std::find_if(calls.begin(), calls.end(), [](const std::string& s) {
      return has(s, "\"available\"") && has(s, "\"0.3.0\"");
    });
    return newer != calls.end() && std::any_of(newer, calls.end(), [](const std::string& s) {
             return has(s, "\"available\"") && has(s, "\"0.2.0\"");
           });
  });
  EXPECT_TRUE(followed);
  // Lets the held download finish so both checks can end and be joined.
  feed.release();
  startup.join();
  click.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto calls = page.snapshot();
  auto count = [&](const char* part) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& s) { return has(s, part); });
  };
  // No error event and no "Another download" message on stderr: the click did not fail on the
  // running download's lock.
  EXPECT_EQ(count("\"error\""), 0) << err;
  EXPECT_EQ(err.find("Another download"), std::string::npos) << err;
  EXPECT_NE(out.find("📦 Update available: 0.3.0\n"), std::string::npos) << out;
  // Exactly one install ran, and the host's last call is the exit with status 0.
  EXPECT_EQ(count("\"installing\""), 1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "exit 0");
  // The newer archive was never requested, and 0.2.0 was fetched only once, by the start-up check.
  // The release left waiting to install is 0.2.0.
  EXPECT_EQ(feed.requests_of(releases["0.3.0"].file), 0) << "left to the next check";
  EXPECT_EQ(feed.requests_of(releases["0.2.0"].file), 1);
  EXPECT_EQ(updates::read_waiting(installed.layout)->release.version, "0.2.0");
}

}  // namespace
}  // namespace kalo::launcher
