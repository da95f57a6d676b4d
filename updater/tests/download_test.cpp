/*
 * Exercises the firmware download and its file helpers against a loopback HTTP server whose
 * replies come from `answer`. Each `Download` test downloads into its own temporary folder with
 * stdout captured, then checks the result text, the console lines, the file's bytes, the path
 * stored in `AppState` and that only `firmware.bin` is left. Failure cases first download `/old`,
 * so the earlier image and path must survive each failure. The `TemporaryFolder` fixture saves
 * `TMPDIR` and `XDG_RUNTIME_DIR` before each test and puts them back afterwards, because these
 * tests change the process environment.
 */
#include "download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../../support/tests/loopback_http_server.hpp"
#include "kalo/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kalo::test::http_reply;
using kalo::test::LoopbackHttpServer;
using kalo::test::Reply;
using kalo::test::Request;
using kalo::updater::AppState;
using kalo::updater::download_firmware_to;
using ::testing::ElementsAre;

// The explicit length keeps the embedded NUL and the bytes after it, which a plain C-string
// constructor would cut off at the NUL.
const std::string kImage("image\0\x01\xff\xfe bytes", 16);
const std::string kOldImage = "the image of an earlier download";

// Maps each request target to a canned reply. An unknown target gets a 500 whose body names the
// path, so a stray request shows up in a failure.
Reply answer(const Request& request) {
  const std::string& path = request.target;
  if (path == "/image") return http_reply(200, "OK", kImage);
  if (path == "/old") return http_reply(200, "OK", kOldImage);
  if (path == "/large") return http_reply(200, "OK", std::string(64 * 1024, 'L'));
  if (path == "/empty") return http_reply(204, "No Content", "");
  if (path == "/missing") return http_reply(404, "Not Found", "no such image");
  if (path == "/odd") return http_reply(599, "Whatever", "odd");
  // Promises 100 bytes but sends the 11 of "only a part" and closes, so the body ends early.
  if (path == "/short")
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly a part"};
  if (path.rfind("/hop/", 0) == 0) {
    // /hop/N answers after N redirects.
    const int left = std::stoi(path.substr(5));
    if (left == 0) return http_reply(200, "OK", "end of the chain");
    return http_reply(302, "Found", "", "Location: /hop/" + std::to_string(left - 1) + "\r\n");
  }
  return http_reply(500, "Internal Server Error", "unexpected " + path);
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, so callers that expect several names sort them first; a one-name
// `ElementsAre` needs no sort.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path().string();
    image_path_ = folder_ + "/firmware.bin";
  }

  struct Outcome {
    kalo::updater::OperationResult result;
    std::string console;
  };

  // Stdout is captured around this one call only, so `console` holds just that download's lines.
  Outcome download(const std::string& url) {
    ::testing::internal::CaptureStdout();
    auto result = download_firmware_to(url, state_, folder_, {});
    return Outcome{std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  // The "downloaded to" line, with the path in quotes, appears only when a file was written.
  std::string expected_console(const std::string& url, bool written) const {
    std::string text = "Downloading firmware from: " + url + "\n";
    if (written) text += "Firmware downloaded to: \"" + image_path_ + "\"\n";
    return text;
  }

  LoopbackHttpServer server_{answer};
  AppState state_;
  kalo::test::TempDir dir_{"kalo-download"};
  std::string folder_;
  std::string image_path_;
};

// Successive downloads each replace the file; the stored path stays the same.
TEST_F(Download, WritesTheBodyAndStoresThePath) {
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/image", kImage},
      {"/empty", ""},
      {"/hop/10", "end of the chain"},
      {"/large", std::string(64 * 1024, 'L')},
  };
  // No path is stored before the first download.
  EXPECT_EQ(state_.firmware_path(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server_.url(c.path);
    const auto outcome = download(url);
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
    EXPECT_EQ(outcome.result.value(), "Download complete.");
    EXPECT_EQ(outcome.console, expected_console(url, true));
    EXPECT_EQ(read_file(image_path_), c.body);
    EXPECT_EQ(state_.firmware_path(), image_path_);
    // Only the image is left behind, with no staging file beside it.
    EXPECT_THAT(names_in(folder_), ElementsAre("firmware.bin"));
    // What the flash will compare the file with: the file as it now is.
    struct stat status {};
    ASSERT_EQ(::stat(image_path_.c_str(), &status), 0);
    ASSERT_TRUE(state_.downloaded_image());
    // The stored identity must match a fresh `stat` of the file, so a later flash does not refuse
    // the image as changed.
    EXPECT_TRUE(state_.downloaded_image()->identity == kalo::updater::identity_of(status));
  }
}

TEST_F(Download, FailuresLeaveTheEarlierImageAndPath) {
  // This image and its path are what every failing case below must leave in place.
  ASSERT_TRUE(download(server_.url("/old")).result.ok());
  // A port with no listener, so the connection is refused. The expected error shows this URL with
  // a trailing slash added.
  const std::string refused = "http://127.0.0.1:" + std::to_string(kalo::test::unused_loopback_port());
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/firmware.bin";
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server_.url("/missing"), "Request failed with status: 404 Not Found"},
      {server_.url("/odd"), "Request failed with status: 599 <unknown status code>"},
      {server_.url("/hop/11"),
       "Failed to request firmware: error following redirect for url (" + server_.url("/hop/0") + ")"},
      {ftp, "Failed to request firmware: builder error for url (" + ftp + ")"},
      {"", "Failed to request firmware: builder error"},
      {"not a url", "Failed to request firmware: builder error"},
      {server_.url("/image") + std::string("\0/elsewhere", 11), "Failed to request firmware: builder error"},
      {refused, "Failed to request firmware: error sending request for url (" + refused + "/)"},
      {server_.url("/short"),
       "Failed to get bytes: request or response body error for url (" + server_.url("/short") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto outcome = download(c.url);
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error(), c.error);
    // On failure the console carries only the "Downloading" line.
    EXPECT_EQ(outcome.console, expected_console(c.url, false));
    EXPECT_EQ(read_file(image_path_), kOldImage);
    EXPECT_EQ(state_.firmware_path(), image_path_);
    EXPECT_THAT(names_in(folder_), ElementsAre("firmware.bin"));
  }
}

// A full disk, as the file-size limit makes it: the earlier image survives and
// no half-written file is left beside it.
TEST_F(Download, FailedWriteKeepsTheEarlierImage) {
  ASSERT_TRUE(download(server_.url("/old")).result.ok());
  // Limits file size to 1024 bytes for the 64 KiB /large body. `SIGXFSZ` is ignored so the
  // oversized write fails with EFBIG instead of the signal ending the test process.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto outcome = download(server_.url("/large"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), "Failed to write to file: File too large (os error 27)");
  EXPECT_EQ(read_file(image_path_), kOldImage);
  EXPECT_EQ(state_.firmware_path(), image_path_);
  EXPECT_THAT(names_in(folder_), ElementsAre("firmware.bin"));
}

TEST_F(Download, ReplacingTheImageFailsWhereADirectoryStands) {
  // A non-empty directory at the image's name makes creating the file fail. No path gets stored,
  // and the directory stays.
  fs::create_directories(image_path_ + "/inside");
  const auto outcome = download(server_.url("/image"));
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), "Failed to create file: Is a directory (os error 21)");
  EXPECT_EQ(state_.firmware_path(), std::nullopt);
  EXPECT_THAT(names_in(folder_), ElementsAre("firmware.bin"));
}

// A link planted at the image's name, or at a name the image is written
// under, must not carry the bytes anywhere else.
TEST_F(Download, PlantedLinksDoNotRedirectTheWrite) {
  const std::string victim = folder_ + "/victim";
  { std::ofstream(victim) << "precious"; }

  // `create_new_file` refuses a name that already exists as a link (EEXIST, os error 17), and
  // never writes through it.
  const std::string planted = folder_ + "/.firmware.bin.planted";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  const auto opened = kalo::updater::create_new_file(planted);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "File exists (os error 17)");
  const std::string dangling = folder_ + "/.firmware.bin.dangling";
  // A dangling link is refused too, and its target is not created.
  ASSERT_EQ(::symlink((folder_ + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(kalo::updater::create_new_file(dangling).ok());
  EXPECT_FALSE(fs::exists(folder_ + "/nowhere"));

  // With a link at the image's own name, the download puts a regular file there and the victim
  // keeps its bytes.
  ASSERT_EQ(::symlink(victim.c_str(), image_path_.c_str()), 0);
  ASSERT_TRUE(download(server_.url("/image")).result.ok());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(image_path_));
  EXPECT_EQ(read_file(image_path_), kImage);
  struct stat status {};
  ASSERT_EQ(::stat(image_path_.c_str(), &status), 0);
  // A fresh image is created as any ordinary file is: 0666 less the file-creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // For example, a mask of 022 gives 0644.
  EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);
}

// Where a staging file has to carry a name from the start, one that a killed
// download left is removed by the next; one that a running download holds,
// and anything that is not such a file of ours, stays.
TEST_F(Download, StaleStagingFilesAreRemoved) {
  // Four entries: a staging-named file with no lock (stale), one this test keeps locked (held), a
  // staging-named link, and a file without the staging prefix. Only the stale one is expected to
  // go.
  const std::string stale = folder_ + "/.firmware.bin.stale";
  const std::string held = folder_ + "/.firmware.bin.held";
  const std::string linked = folder_ + "/.firmware.bin.link";
  const std::string other = folder_ + "/other.bin";
  for (const auto& path : {stale, held, other}) std::ofstream(path) << "bytes";
  ASSERT_EQ(::symlink(other.c_str(), linked.c_str()), 0);
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // The exclusive `flock` stands for a download still running; the cleanup runs while it is held,
  // and the lock is released only after.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  kalo::updater::remove_stale_staging_files(folder_);
  ::close(lock);

  auto names = names_in(folder_);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".firmware.bin.held", ".firmware.bin.link", "other.bin"));
}

class TemporaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only variables that are set get saved. `TearDown` puts those back and unsets the rest.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    runtime_ = runtime_dir_.path().string();
    private_ = runtime_ + "/com.kalo.firmwareupdater";
  }
  void TearDown() override {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      if (saved_.count(name)) ::setenv(name, saved_[name].c_str(), 1);
      else ::unsetenv(name);
    }
  }
  kalo::test::TempDir runtime_dir_{"kalo-runtime"};
  std::map<std::string, std::string> saved_;
  std::string runtime_;
  std::string private_;
};

TEST_F(TemporaryFolder, ComesFromTmpdirOrTmp) {
  ::unsetenv("TMPDIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  // An unset or empty `TMPDIR` falls back to /tmp.
  EXPECT_EQ(kalo::updater::temporary_folder(), "/tmp");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(kalo::updater::temporary_folder(), "/tmp");
  ::setenv("TMPDIR", "/var/tmp/", 1);
  // `TMPDIR` is returned exactly as given, trailing slash included.
  EXPECT_EQ(kalo::updater::temporary_folder(), "/var/tmp/");
  // TMPDIR wins over the run-time folder, which it leaves alone.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  EXPECT_EQ(kalo::updater::temporary_folder(), "/var/tmp/");
  // With `TMPDIR` set, the run-time folder is not created.
  EXPECT_FALSE(fs::exists(private_));
}

// `lstat` reports a link itself rather than its target. A missing path gives 0, which fails both
// the `S_ISDIR` and the 0700 checks.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

// Without TMPDIR the image goes into a folder of this user's alone, whatever
// the file-creation mask or an earlier folder's mode; anything there that is
// not such a folder sends it to /tmp instead.
TEST_F(TemporaryFolder, WithoutTmpdirARunTimeFolderOfTheUsersOwn) {
  // Handing a folder to another owner needs root, so that case runs only as root.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void()> prepare;
    mode_t mask;
    bool private_folder;  // else /tmp
  } cases[] = {
      {"made when missing", [] {}, 022, true},
      {"made 0700 under a mask that takes the owner's bits", [] {}, 0777, true},
      {"an earlier folder of ours, open to others", [&] { ASSERT_EQ(::mkdir(private_.c_str(), 0777), 0);
                                                          ASSERT_EQ(::chmod(private_.c_str(), 0777), 0); }, 022, true},
      {"a file at its name", [&] { std::ofstream(private_) << "x"; }, 022, false},
      {"a link to a folder at its name", [&] { ASSERT_EQ(::symlink(runtime_.c_str(), private_.c_str()), 0); }, 022,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no private folder, then builds its own state.
    fs::remove_all(private_);
    c.prepare();
    // The mask is set only around the call. Under 0777 the folder must still end up 0700, so its
    // mode cannot come from the mask alone.
    const mode_t saved_mask = ::umask(c.mask);
    const std::string folder = kalo::updater::temporary_folder_from(nullptr, runtime_.c_str());
    ::umask(saved_mask);
    if (c.private_folder) {
      EXPECT_EQ(folder, private_);
      EXPECT_TRUE(S_ISDIR(mode_of(private_)));
      EXPECT_EQ(mode_of(private_) & 07777, 0700u);
    } else {
      EXPECT_EQ(folder, "/tmp");
    }
  }
  // A folder that another user (here: root through sudo) left there is not used.
  if (root) {
    fs::remove_all(private_);
    ASSERT_EQ(::mkdir(private_.c_str(), 0700), 0);
    // A 0700 folder owned by a different uid must be turned down in favour of /tmp.
    ASSERT_EQ(::chown(private_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kalo::updater::temporary_folder_from(nullptr, runtime_.c_str()), "/tmp");
  }
  // An unset, empty or relative run-time folder is no folder.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/run"}) {
    // A null, empty or relative run-time folder gives /tmp.
    EXPECT_EQ(kalo::updater::temporary_folder_from(nullptr, runtime), "/tmp");
  }
  // The relative case must not create a folder under the working directory.
  EXPECT_FALSE(fs::exists("relative/run"));
}

// Through `core_download_firmware` with no `TMPDIR`, the image lands in the private run-time
// folder, and that folder stays 0700.
TEST_F(TemporaryFolder, WithoutTmpdirTheImageGoesIntoTheRunTimeFolder) {
  LoopbackHttpServer server(answer);
  ::unsetenv("TMPDIR");
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  AppState state;
  ::testing::internal::CaptureStdout();
  const auto written = kalo::updater::core_download_firmware(server.url("/image"), state);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(state.firmware_path(), private_ + "/firmware.bin");
  EXPECT_EQ(read_file(private_ + "/firmware.bin"), kImage);
  EXPECT_EQ(mode_of(private_) & 07777, 0700u);
}

TEST_F(TemporaryFolder, PublicEntryWritesIntoTmpdir) {
  LoopbackHttpServer server(answer);
  const kalo::test::TempDir dir("kalo-tmpdir");
  const std::string pattern = dir.path().string();
  // The stored path and the console line have a single slash before `firmware.bin`.
  const std::string folder = pattern + "/";  // a trailing slash is not doubled
  AppState state;

  ::setenv("TMPDIR", folder.c_str(), 1);
  ::testing::internal::CaptureStdout();
  const auto written = kalo::updater::core_download_firmware(server.url("/image"), state);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(state.firmware_path(), pattern + "/firmware.bin");
  EXPECT_THAT(console, ::testing::EndsWith("Firmware downloaded to: \"" + pattern + "/firmware.bin\"\n"));
  EXPECT_EQ(read_file(pattern + "/firmware.bin"), kImage);

  ::setenv("TMPDIR", (pattern + "/missing").c_str(), 1);
  ::testing::internal::CaptureStdout();
  const auto missing = kalo::updater::core_download_firmware(server.url("/image"), state);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to create file: No such file or directory (os error 2)");
  EXPECT_EQ(state.firmware_path(), pattern + "/firmware.bin");
}

}  // namespace
