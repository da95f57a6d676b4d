// The launcher's update check against a loopback feed, with the shell replaced
// by a recorder of events, window requests and exits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "../../updates/tests/update_fixture.hpp"
#include "kalo/support/json.hpp"
#include "kalo/test/wait.hpp"
#include "update_check.hpp"
#include "update_status.hpp"

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using updates::test::TempDir;

// Stands in for the shell. Every call is appended under one mutex because checks report from their
// own threads, and emit also checks that only update-status events are sent.
struct RecordingHost : UpdateHost {
  std::mutex mutex;
  std::vector<std::string> calls;  // "show", "exit N", or the event's JSON text
  Status emit(std::string event, std::string payload) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(event, "update-status");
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
  // Reduces each recorded call to its status so tests compare short sequences; calls that are not
  // events, such as "show" and "exit 0", are kept whole. For example, {"status":"checking",...}
  // becomes checking, read from after the 10-character prefix "status":" up to the next quote.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      const auto at = c.find("\"status\":\"");
      out.push_back(at == std::string::npos ? c : c.substr(at + 10, c.find('"', at + 10) - at - 10));
    }
    return out;
  }
};

// Builds the exact JSON text expected for an event: keys in emission order, progress null, and
// message and version quoted by json::quote or written as null.
std::string event(const char* status, const char* message = nullptr, const char* version = nullptr) {
  auto text = [](const char* s) { return s ? json::quote(s) : std::string("null"); };
  return std::string("{\"status\":\"") + status + "\",\"message\":" + text(message) + ",\"progress\":null,\"version\":" +
         text(version) + "}";
}

struct Output {
  std::string out, err;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before version 0.1.0 is installed into
  // it.
  UpdateCheckTest() : installed_(updates::test::install_app(dir_.path(), "0.1.0", "#!/bin/sh\n")) {}

  // Points the manager at the installed copy and the feed server's public key; the short connect
  // and low-speed limits make failing or stalled servers fail within seconds. Exits go to the
  // recorder instead of ending the test process, and start_thread runs each body on a detached
  // thread and reports success.
  UpdateCheckConfig config() {
    UpdateCheckConfig c;
    c.manager.public_key = server_.keys().public_key;
    c.manager.executable = installed_.exe;
    c.manager.connect_timeout_seconds = 2;
    c.manager.low_speed_seconds = 1;
    c.manager.arguments = std::vector<std::string>{};
    c.manager.exit = [this](int status) { host_.exit(status); };
    c.start_thread = [](std::function<void()> body) -> Status {
      std::thread(std::move(body)).detach();
      return success();
    };
    return c;
  }
  // A startup run goes through startup_update_check, which takes the no-tray flag; otherwise
  // run_update_check stands for a tray click. Streams are captured only around the call.
  Output run(bool startup, bool no_tray = false, const UpdateCheckConfig* custom = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const UpdateCheckConfig c = custom ? *custom : config();
    if (startup) startup_update_check(host_, server_.url(), no_tray, c);
    else run_update_check(host_, server_.url(), false, c);
    Output o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }
  // Builds a release archive with 300000 bytes of pseudo-random padding, which gzip cannot shrink
  // much, so the archive stays large; publishes it and returns the server's record.
  updates::ReleaseRecord publish_release(const std::string& version) {
    const auto archive = dir_.path() / ("r-" + version + ".tar.gz");
    auto entries = updates::test::release_entries(version, "#!/bin/sh\n");
    std::string padding(300000, '\0');
    unsigned state = 7;
    // A fixed seed gives the same padding on every run.
    for (char& ch : padding) ch = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    entries.push_back({"Resources/padding", padding});
    updates::test::write_entries(archive, entries);
    return server_.publish_archive(version, archive);
  }
  void publish(const std::vector<updates::ReleaseRecord>& releases) {
    server_.publish_feed(updates::write_feed(updates::Feed{updates::test::kAppId, releases}));
  }
  // Stands in for the helper: starting it is all the check does.
  void place_helper() {
    updates::test::write_text(installed_.layout.helper(), "#!/bin/sh\nexit 0\n", fs::perms(0755));
  }

  TempDir dir_;
  updates::test::FeedServer server_;
  updates::test::Installed installed_;
  RecordingHost host_;
};

TEST_F(UpdateCheckTest, NothingNewPrintsItsLinesAndLeavesTheWindowHiddenAtStart) {
  // A release with the installed version, so the feed holds nothing newer.
  const updates::ReleaseRecord same{"0.1.0", "a.tar.gz", 1, std::string(64, 'a')};
  struct Case {
    const char* what;
    std::vector<updates::ReleaseRecord> releases;
    const char* line;
    std::string final_event;
  };
  const Case cases[] = {
      {"empty feed", {}, "⚠️ Remote is empty\n", event("uptodate", "Remote is empty")},
      {"no newer release", {same}, "✅ No updates found\n", event("uptodate")},
  };
  for (const Case& c : cases) {
    publish(c.releases);
    host_.calls.clear();
    Output o = run(true);
    EXPECT_EQ(o.out, "🔄 Performing startup update check...\n🔄 Checking for updates from: " + server_.url() + "\n" +
                         c.line)
        << c.what;
    EXPECT_EQ(o.err, "") << c.what;
    // At start-up the window is not shown: only the two events are recorded.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{event("checking"), c.final_event})) << c.what;

    // From the tray the window is shown and focused before anything is sent.
    host_.calls.clear();
    run(false);
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"show", event("checking"), c.final_event})) << c.what;
  }
}

// In no-tray mode the check ends by exiting with 0; in tray mode this check's last call is not
// that exit.
TEST_F(UpdateCheckTest, NoTrayModeExitsWithZeroAfterTheCheck) {
  publish({});
  Output o = run(true, true);
  EXPECT_TRUE(o.out.ends_with("🚪 No tray mode. Update check finished (no update applied). Exiting.\n")) << o.out;
  EXPECT_EQ(host_.calls.back(), "exit 0");
  host_.calls.clear();
  run(true, false);
  EXPECT_NE(host_.calls.back(), "exit 0");
}

TEST_F(UpdateCheckTest, EachFailureIsOneConsoleLineAndOneErrorEventWithTheSameText) {
  const updates::ReleaseRecord release = publish_release("0.2.0");
  const std::string archive = updates::test::read_text(dir_.path() / "r-0.2.0.tar.gz");
  // The full HTTP reply, headers and body, from which the truncated and stalled replies are cut.
  const std::string whole = kalo::test::http_reply(200, "OK", archive).bytes;
  updates::ReleaseRecord bad_hash = release;
  // A digest of zeros does not match the archive, so the fetched file is rejected.
  bad_hash.sha256 = std::string(64, '0');
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* prefix;  // of the message
    bool downloads;
  };
  const Case cases[] = {
      {"feed missing", [&] { server_.set_reply("feed.json", kalo::test::http_reply(404, "Not Found", "")); },
       "Error checking for updates: ", false},
      {"bad signature", [&] {
         // The signature is made by a new key over a different message, so the feed fails
         // verification before any download.
         publish({release});
         server_.set_file("feed.json.sig", *updates::sign_message(updates::generate_key_pair()->private_key, "x"));
       }, "Error checking for updates: ", false},
      {"archive with a bad hash", [&] { publish({bad_hash}); }, "Failed to download updates: ", true},
      {"truncated archive", [&] {
         publish({release});
         // The reply loses its last 5000 bytes, so the download comes up short.
         server_.set_reply(release.file, {whole.substr(0, whole.size() - 5000), false});
       }, "Failed to download updates: ", true},
      {"stalled server", [&] {
         publish({release});
         // Only the headers, up to the blank line, are sent, so the body does not arrive; the
         // one-second low-speed limit from config ends the wait.
         server_.set_reply(release.file, {whole.substr(0, whole.find("\r\n\r\n") + 4), true});
       }, "Failed to download updates: ", true},
      {"helper missing", [&] {
         publish({release});
         // The archive is served whole, but place_helper is not called, so applying the update
         // fails.
         server_.set_file(release.file, archive);
       }, "Failed to apply updates: ", true},
  };
  for (const Case& c : cases) {
    c.arrange();
    host_.calls.clear();
    // No-tray mode makes each case end with a recorded exit, which the checks below use as the end
    // marker.
    Output o = run(true, true);
    auto statuses = host_.statuses();
    ASSERT_GE(statuses.size(), 3u) << c.what;
    EXPECT_EQ(statuses.back(), "exit 0") << c.what;  // no-tray mode still ends with 0
    statuses.pop_back();
    EXPECT_EQ(statuses.back(), "error") << c.what;
    // The error event is the call just before the exit; its message is cut from after "message":"
    // up to the quote before ,"progress".
    const std::string& error_event = host_.calls[host_.calls.size() - 2];
    const std::string message_start = "\"message\":\"";
    const std::size_t at = error_event.find(message_start) + message_start.size();
    const std::string message = error_event.substr(at, error_event.find("\",\"progress\"") - at);
    EXPECT_TRUE(message.starts_with(c.prefix)) << c.what << ": " << message;
    // The console line is the same message after a cross mark and a space.
    EXPECT_EQ(o.err, "❌ " + message + "\n") << c.what;
    if (c.downloads) {
      // Shown because an update was found; every "downloading" comes before the final status.
      EXPECT_EQ(statuses[1], "show") << c.what;
      EXPECT_EQ(statuses[2], "available") << c.what;
      EXPECT_NE(o.out.find("📦 Update available: 0.2.0\n"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(statuses, (std::vector<std::string>{"checking", "error"})) << c.what;
    }
    // No failing case leaves the pending file behind.
    EXPECT_FALSE(fs::exists(installed_.layout.pending_file())) << c.what;
  }
}

TEST_F(UpdateCheckTest, AFoundUpdateIsDownloadedWithProgressThenInstalledAndTheProcessEnds) {
  const updates::ReleaseRecord release = publish_release("0.2.0");
  publish({release});
  place_helper();
  Output o = run(true);
  EXPECT_NE(o.out.find("📦 Update available: 0.2.0\n✅ Download complete. Restarting to apply update...\n"),
            std::string::npos)
      << o.out;
  auto statuses = host_.statuses();
  // checking, show, available, downloading 0…100, installing, then the framework's exit.
  ASSERT_GE(statuses.size(), 7u);
  EXPECT_EQ(std::vector(statuses.begin(), statuses.begin() + 3), (std::vector<std::string>{"checking", "show", "available"}));
  EXPECT_EQ(statuses[statuses.size() - 2], "installing");
  EXPECT_EQ(statuses.back(), "exit 0");
  // calls[3] follows checking, show and available, so the first progress event reports 0; the 100
  // event sits three from the end, ahead of installing and the exit.
  EXPECT_EQ(host_.calls[3], R"({"status":"downloading","message":null,"progress":0,"version":null})");
  EXPECT_EQ(host_.calls[host_.calls.size() - 3], R"({"status":"downloading","message":null,"progress":100,"version":null})");
  EXPECT_EQ(host_.calls[2], event("available", nullptr, "0.2.0"));
}

TEST_F(UpdateCheckTest, NotInstalledWarnsWithTwoBlanksAndSendsTheSameText) {
  UpdateCheckConfig c = config();
  // /bin/sh is outside the installed layout, so the manager cannot be created.
  c.manager.executable = "/bin/sh";
  publish({});
  Output o = run(true, false, &c);
  ASSERT_EQ(host_.calls.size(), 2u);
  const std::string warning =
      "Failed to initialise the kalo update framework's UpdateManager. Error: The application is not installed: " +
      std::filesystem::canonical("/bin/sh").string() + " is not inside an installed version folder";
  // The warning has two spaces after its sign, and the same text goes out as the event that
  // follows checking.
  EXPECT_EQ(o.err, "⚠️  " + warning + "\n");
  EXPECT_EQ(host_.calls[1], event("error", warning.c_str()));
  // The check stops before any request reaches the feed server.
  EXPECT_TRUE(server_.server().requests().empty());
}

TEST_F(UpdateCheckTest, AThreadThatCannotStartEndsTheCheckBeforeTheDownload) {
  const updates::ReleaseRecord release = publish_release("0.2.0");
  publish({release});
  UpdateCheckConfig c = config();
  // Thread creation fails after the update is found, so the last event is available and the
  // archive is not requested.
  c.start_thread = [](std::function<void()>) -> Status { return fail("Resource temporarily unavailable (os error 11)"); };
  Output o = run(false, false, &c);
  EXPECT_NE(o.err.find("failed to spawn thread: Resource temporarily unavailable (os error 11)"), std::string::npos)
      << o.err;
  EXPECT_EQ(host_.statuses().back(), "available");
  for (const auto& r : server_.server().requests()) EXPECT_NE(r.target, "/feed/" + release.file);
}

TEST_F(UpdateCheckTest, TwoUpdateClicksAtOnceLeaveOneWholeDownloadAndNoError) {
  const updates::ReleaseRecord release = publish_release("0.2.0");
  publish({release});
  UpdateCheckConfig c = config();
  // Exit does nothing here, so both clicks run to their end and can be joined.
  c.manager.exit = [](int) {};
  place_helper();
  RecordingHost page;  // both clicks report to the one page
  std::thread clicks[2];
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Each click calls run_update_check on its own thread; both threads write into the one capture.
  for (auto& click : clicks) click = std::thread([&] { run_update_check(page, server_.url(), false, c); });
  for (auto& t : clicks) t.join();
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto statuses = page.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "error"), 0) << err;
  // A click whose check starts after the other check ended downloads again.
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), "installing"), 1);
  // The stored package hashes to the release's digest, so the two clicks left one whole file.
  const auto digest = updates::digest_file(installed_.layout.packages() / release.file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256, release.sha256);
}

// A feed on 127.0.0.1 that answers each connection on a thread of its own and
// holds back the archive's second half until released: later checks run while
// the download waits.
class HeldFeed {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back; the
  // acceptor thread starts only after the port is known.
  HeldFeed(std::map<std::string, std::string> files, std::string held) : files_(std::move(files)), held_(std::move(held)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // Releases any held reply first so blocked connection threads can finish; stopping_ is set
  // before shutdown wakes the acceptor's accept4, so its loop ends and it can be joined before the
  // connection threads it created.
  ~HeldFeed() {
    release();
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed"; }
  // The flag is set under the lock before notifying, so a waiter cannot miss it between its check
  // and its wait.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // operator[] returns 0 for a name never requested.
  int requests_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return requests_[name];
  }

 private:
  // A failed accept4 is retried until stopping_ is set; each accepted socket gets its own thread,
  // which closes it after answering.
  void accept_all() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] {
        answer(client);
        ::close(client);
      });
    }
  }
  // Loops because send may take fewer bytes than offered; MSG_NOSIGNAL makes a closed peer an
  // error return instead of SIGPIPE.
  static bool send_all(int client, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the blank line that ends the request head, counts the requested name and replies
  // with the file or a 404. For the held name it sends half of the reply, then waits for release
  // before sending the rest, so the client's download stays in progress.
  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /feed/feed.json HTTP/1.1" the name starts 7 characters after " /feed/" is found and
    // ends at the next space, giving feed.json.
    const std::size_t start = head.find(" /feed/") + 7;
    const std::string name = head.substr(start, head.find(' ', start) - start);
    {
      std::lock_guard lock(mutex_);
      ++requests_[name];
    }
    auto it = files_.find(name);
    const std::string reply = it == files_.end() ? kalo::test::http_reply(404, "Not Found", "").bytes
                                                 : kalo::test::http_reply(200, "OK", it->second).bytes;
    if (name != held_) {
      send_all(client, reply);
      return;
    }
    // For a reply of 301 bytes the first send carries 150 bytes and the second 151.
    const std::size_t half = reply.size() / 2;
    if (!send_all(client, std::string_view(reply).substr(0, half))) return;
    std::unique_lock lock(mutex_);
    // The wait is bounded by patient(120 s), so a reply that is never released does not block this
    // thread forever.
    released_cv_.wait_for(lock, kalo::test::patient(std::chrono::seconds(120)), [this] { return released_; });
    lock.unlock();
    send_all(client, std::string_view(reply).substr(half));
  }

  std::map<std::string, std::string> files_;
  std::string held_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it while the acceptor thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // used by the acceptor's thread only, until it is joined
  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Guarded by mutex_ together with requests_.
  bool released_ = false;
  std::map<std::string, int> requests_;
};

// Waits, with a generous deadline, until the page's events satisfy `done`.
bool wait_for_events(RecordingHost& page, const std::function<bool(const std::vector<std::string>&)>& done) {
  // Polls every 10 ms for up to 60 s.
  return kalo::test::wait_until([&] { return done(page.statuses()); }, std::chrono::seconds(60),
                                std::chrono::milliseconds(10));
}

TEST_F(UpdateCheckTest, LaterUpdateClicksDuringADownloadFollowItsProgressWithoutAnError) {
  const updates::ReleaseRecord published = publish_release("0.2.0");
  const std::string archive = updates::test::read_text(dir_.path() / "r-0.2.0.tar.gz");
  const std::string feed = updates::write_feed(updates::Feed{updates::test::kAppId, {published}});
  // The feed is signed with the FeedServer's key, which config hands to the manager, so it
  // verifies; only the archive is held back.
  HeldFeed held({{"feed.json", feed},
                 {"feed.json.sig", *updates::sign_message(server_.keys().private_key, feed)},
                 {published.file, archive}},
                published.file);
  UpdateCheckConfig c = config();
  c.manager.low_speed_seconds = 120;  // the held half is not a stalled server
  place_helper();
  RecordingHost page;
  // Exits are recorded on the page, so its final exit 0 can be checked.
  c.manager.exit = [&page](int status) { page.exit(status); };
  auto count = [](const std::vector<std::string>& s, const char* status) { return std::count(s.begin(), s.end(), status); };
  // The n-th "available" has a "downloading" after it: that click shows the progress.
  auto shows_progress = [&](std::size_t n) {
    // Finds the n-th available and reports whether any downloading follows it; for available,
    // downloading, available, downloading and n = 2 the answer is true.
    return [&, n](const std::vector<std::string>& s) {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == "available" && ++seen == n)
          return std::find(s.begin() + static_cast<long>(i), s.end(), "downloading") != s.end();
      return false;
    };
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> clicks;
  // Each click starts only after the previous one has shown progress, so the second and third
  // clicks arrive while the first download is held at half.
  for (std::size_t n = 1; n <= 3; ++n) {
    clicks.emplace_back([&] { run_update_check(page, held.url(), false, c); });
    // The first download is under way (half of it here), the later clicks have reached it.
    const bool followed = wait_for_events(page, shows_progress(n));
    EXPECT_TRUE(followed) << "click " << n;
    if (!followed) break;
  }
  // Releasing lets the one download finish, after which all three click threads return.
  held.release();
  for (auto& t : clicks) t.join();
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto statuses = page.statuses();
  EXPECT_EQ(count(statuses, "error"), 0) << err;
  // Three clicks each report available, but one install runs and the archive is requested once, so
  // the later clicks joined the running download.
  EXPECT_EQ(count(statuses, "available"), 3);
  EXPECT_EQ(count(statuses, "installing"), 1);
  EXPECT_EQ(statuses.back(), "exit 0");
  EXPECT_EQ(statuses[statuses.size() - 2], "installing");
  EXPECT_EQ(held.requests_of(published.file), 1);
  // In order: after each later click's "available" its next event is the
  // download's progress again, and the progress never goes back.
  int last = -1;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == "available" && i + 1 < statuses.size()) {
      EXPECT_EQ(statuses[i + 1], "downloading") << i;
    }
    if (statuses[i] != "downloading") continue;
    const std::string& text = page.calls[i];
    // statuses and calls line up index by index; stoi stops at the comma, so "progress":42, gives
    // 42.
    const int progress = std::stoi(text.substr(text.find("\"progress\":") + 11));
    EXPECT_GE(progress, last) << text;
    last = progress;
  }
  // The last progress event reports the whole download.
  EXPECT_EQ(last, 100);
}

}  // namespace
}  // namespace kalo::launcher
