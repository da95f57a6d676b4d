// Servers whose answers break the HTTP/1.1 message syntax: each download fails
// with the client's text and the image of the download before stays, file and
// stored path alike, so the next flash still sends a good image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../support/tests/loopback_http_server.hpp"
#include "download.hpp"
#include "kalo/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kalo::test::http_reply;
using kalo::test::LoopbackHttpServer;
using kalo::test::Reply;
using kalo::test::Request;
using namespace std::string_literals;

const std::string kOldImage = "the image of an earlier download";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HostileDownload, ABrokenAnswerKeepsTheEarlierImage) {
  struct Case {
    const char* path;
    std::string answer;
    std::string error;  // after the prefix of the step; empty: the client's text for the URL
    std::vector<std::string> later_reads = {};  // each in a read of its own
  };
  const Case cases[] = {
      {"/cut", "HTTP/1.1 200 OK\r\n", {}},
      {"/nul", "HTTP/1.1 200 OK\r\n\0X: y\r\nContent-Length: 2\r\n\r\nhi"s, {}},
      // libcurl drops a NUL-led line and the rest of its read, then reads on.
      {"/nul-apart", "HTTP/1.1 200 OK\r\n\0X\r\n"s, {}, {"\r\n"}},
      {"/hidden-length", "HTTP/1.1 200 OK\r\n\0X\r\nContent-Length: 99999\r\n"s, {}, {"\r\nhello"}},
      {"/lower", "http/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nerror page", {}},
      {"/lengths", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Length: 5\r\n\r\nhello", {}},
      {"/coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}},
      {"/not-modified", "HTTP/1.1 304 Not Modified\r\nLocation: /old\r\n\r\n",
       "Request failed with status: 304 Not Modified"},
  };
  const kalo::test::TempDir temp("kalo-hostile");
  const std::string folder = temp.path().string();
  const std::string image = folder + "/firmware.bin";
  LoopbackHttpServer server([&](const Request& request) {
    if (request.target == "/old") return http_reply(200, "OK", kOldImage);
    for (const Case& c : cases) {
      if (request.target == c.path) return Reply{c.answer, false, c.later_reads};
    }
    return http_reply(500, "Internal Server Error", "unexpected");
  });
  kalo::updater::AppState state;
  ::testing::internal::CaptureStdout();
  const auto first = kalo::updater::download_firmware_to(server.url("/old"), state, folder, {});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.ok()) << first.error();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url(c.path);
    ::testing::internal::CaptureStdout();
    const auto result = kalo::updater::download_firmware_to(url, state, folder, {});
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.ok()) << result.value();
    const std::string expected =
        c.error.empty() ? "Failed to request firmware: error sending request for url (" + url + ")" : c.error;
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(console, "Downloading firmware from: " + url + "\n");
    EXPECT_EQ(read_file(image), kOldImage);
    EXPECT_EQ(state.firmware_path(), image);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename(), "firmware.bin") << "left behind";
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

}  // namespace
