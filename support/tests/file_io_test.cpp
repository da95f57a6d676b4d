// Descriptor ownership, writes that meet a reader who has gone, and the read
// of a small regular file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// A number freed by one owner is handed to the next open at once; an owner
// that closed it a second time would close that newcomer.
TEST(UniqueFd, ClosesEachDescriptorOnceWhoeverHoldsItLast) {
  UniqueFd first(open_null());
  ASSERT_TRUE(first);
  const int number = first.get();
  {
    UniqueFd taken(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(taken.get(), number);
  }
  EXPECT_FALSE(is_open(number));
  const UniqueFd newcomer(open_null());
  ASSERT_EQ(newcomer.get(), number);
  first.reset();
  first = UniqueFd();
  { UniqueFd moved_from(std::move(first)); }
  EXPECT_TRUE(is_open(number));

  // Taking another descriptor closes the one held; taking the same one keeps it.
  UniqueFd holder(open_null());
  const int old = holder.get();
  holder = UniqueFd(open_null());
  EXPECT_FALSE(is_open(old));
  holder.reset(holder.get());
  EXPECT_TRUE(is_open(holder.get()));

  // Released, it is the caller's to close.
  const int given_up = holder.release();
  EXPECT_FALSE(holder);
  EXPECT_TRUE(is_open(given_up));
  EXPECT_TRUE(UniqueFd(given_up).close());
  EXPECT_FALSE(is_open(given_up));
  errno = 0;
  EXPECT_FALSE(UniqueFd().close());
  EXPECT_EQ(errno, EBADF);
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// The signal's default ends the process, as in any program that did not ask
// otherwise: a write that let SIGPIPE through would end this test binary.
TEST(WriteAll, AReaderThatHasGoneIsAnErrorAndNoSignal) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* name;
    bool socket;
    bool reader_stays;  // else it is closed before the write
    std::function<Status(int writer, UniqueFd reader)> write;
  };
  const std::string large(1 << 20, 'x');  // far more than a pipe holds
  const Case cases[] = {
      {"pipe", false, false, [](int writer, UniqueFd) { return write_all(writer, "bytes"); }},
      {"socket", true, false, [](int writer, UniqueFd) { return write_all(writer, "bytes"); }},
      {"pipe whose reader leaves during the write", false, true,
       [&large](int writer, UniqueFd reader) {
         std::thread leaver([&reader] {
           char some[4096];
           if (::read(reader.get(), some, sizeof some) <= 0) ADD_FAILURE() << "nothing came through the pipe";
           reader.reset();
         });
         Status written = write_all(writer, large);
         leaver.join();
         return written;
       }},
      {"write under a guard", false, false,
       [](int writer, UniqueFd) -> Status {
         const SigpipeBlock guard;
         if (::write(writer, "bytes", 5) < 0) return fail(last_os_error_text());
         return success();
       }},
      {"write_all within a guard", true, false,
       [](int writer, UniqueFd) {
         const SigpipeBlock guard;
         return write_all(writer, "bytes");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd writer(ends[1]);
    UniqueFd reader(ends[0]);
    if (!c.reader_stays) reader.reset();
    const Status written = c.write(writer.get(), std::move(reader));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), os_error_text(EPIPE));
    EXPECT_FALSE(sigpipe_blocked());
    EXPECT_FALSE(sigpipe_pending());
  }
  std::signal(SIGPIPE, previous);
}

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalo-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

// A FIFO is the case that matters: opened for reading the usual way it would
// wait for a writer that never comes, and the test would hang.
TEST_F(ReadRegularFile, ReadsOnlyARegularFileWithinTheLimit) {
  std::ofstream(folder_ / "ten") << "0123456789";
  std::ofstream(folder_ / "empty");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(folder_ / "folder");
  struct Case {
    const char* name;
    std::size_t limit;
    Result<std::string, ReadFault> expected;
  };
  const Case cases[] = {
      {"ten", 10, std::string("0123456789")},
      {"ten", 9, Failure{ReadFault::too_large}},
      {"empty", 0, std::string()},
      {"fifo", 10, Failure{ReadFault::not_regular}},
      {"folder", 10, Failure{ReadFault::not_regular}},
      {"missing", 10, Failure{ReadFault::open}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.limit));
    const auto read = read_regular_file(folder_ / c.name, c.limit);
    ASSERT_EQ(read.ok(), c.expected.ok());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_EQ(read.error(), c.expected.error());
    }
  }
}

}  // namespace
}  // namespace kalo
