// The packages folder's state files as another user, a crash or a person may
// leave them: a lock file the process may not write, a link, a folder or a FIFO
// in place of a file. Each is handled at once, and a link is never followed: in
// the lock's place it is moved aside, as a folder or a FIFO is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "../src/download_lock.hpp"
#include "kalo/test/wait.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using detail::DownloadLock;
using test::TempDir;

const auto kDeadline = kalo::test::patient(std::chrono::seconds(30));

// Runs `body` and gives its result; should it block on a FIFO, a writer is
// opened to release it and the test fails instead of hanging.
template <typename F>
auto without_hanging(const fs::path& fifo, F body) {
  auto result = std::async(std::launch::async, body);
  if (result.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return result.get();
}

TEST(DownloadLockFile, IsTakenWithoutWriteAccessAndALinkAFolderOrAFifoInItsPlaceIsMovedAsideUnfollowed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& dir)> arrange;
    const char* error;  // nothing: the lock is had
    fs::file_type moved_aside = fs::file_type::none;
  };
  const Case cases[] = {
      {"no file yet", [](const fs::path&, const fs::path&) {}, nullptr},
      {"a file its user may not write",
       [](const fs::path& lock, const fs::path&) { test::write_text(lock, "", fs::perms(0444)); }, nullptr},
      {"a folder", [](const fs::path& lock, const fs::path&) { test::write_text(lock / "inside", "kept"); }, nullptr,
       fs::file_type::directory},
      {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, nullptr,
       fs::file_type::fifo},
      {"a link to a file", [](const fs::path& lock, const fs::path& dir) {
         test::write_text(dir / "elsewhere", "");
         fs::create_symlink(dir / "elsewhere", lock);
       }, nullptr, fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path lock = dir.path() / "download.lock";
    c.arrange(lock, dir.path());
    // Root writes anything: the file is then taken by an ordinary user.
    const test::ReachableByOthers open(dir.path());
    if (::geteuid() == 0 && open.reachable()) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        auto taken = DownloadLock::take(lock);
        ::_exit(taken ? 0 : (c.error && taken.error().find(c.error) != std::string::npos ? 1 : 2));
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << c.what;
      EXPECT_EQ(WEXITSTATUS(status), c.error ? 1 : 0) << c.what;
    }
    auto taken = without_hanging(lock, [&] { return DownloadLock::take(lock); });
    if (c.error) {
      ASSERT_FALSE(taken) << c.what;
      EXPECT_NE(taken.error().find(c.error), std::string::npos) << c.what << ": " << taken.error();
      continue;
    }
    ASSERT_TRUE(taken) << c.what << ": " << taken.error();
    auto second = DownloadLock::take(lock);
    ASSERT_FALSE(second) << c.what;
    EXPECT_EQ(second.error(), "Another download of an update is in progress") << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << c.what;
    // What was there is kept beside it as it was; a link's target is untouched.
    std::vector<fs::file_type> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("download.lock.aside-")) aside.push_back(e.symlink_status().type());
    EXPECT_EQ(aside, c.moved_aside == fs::file_type::none ? std::vector<fs::file_type>{}
                                                          : std::vector<fs::file_type>{c.moved_aside})
        << c.what;
    if (c.moved_aside == fs::file_type::symlink) {
      EXPECT_EQ(test::read_text(dir.path() / "elsewhere"), "") << c.what;
    }
  }
}

TEST(WaitingRecords, ThatAreNoRegularFileReadAsNoRecordAtOnce) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  const InstallLayout& layout = installed.layout;
  struct Case {
    const char* what;
    fs::path file;
    std::function<std::optional<ReleaseRecord>()> read;
  };
  const Case cases[] = {
      {"waiting update", layout.pending_file(),
       [&]() -> std::optional<ReleaseRecord> {
         auto waiting = read_waiting(layout);
         if (!waiting) return std::nullopt;
         return waiting->release;
       }},
      {"failed release", layout.failed_file(), [&] { return read_failed(layout); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::mkfifo(c.file.c_str(), 0644), 0) << c.what;
    EXPECT_FALSE(without_hanging(c.file, c.read)) << c.what << " as a FIFO";
    fs::remove(c.file);
    fs::create_directory(c.file);
    EXPECT_FALSE(without_hanging(c.file, c.read)) << c.what << " as a folder";
    fs::remove(c.file);
  }
  // A FIFO in place of the waiting record is dropped like any unreadable one.
  ASSERT_EQ(::mkfifo(layout.pending_file().c_str(), 0644), 0);
  without_hanging(layout.pending_file(), [&] {
    drop_waiting(layout);
    return 0;
  });
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.pending_file())));
}

}  // namespace
}  // namespace kalo::updates
