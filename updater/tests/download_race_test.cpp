// Downloads that end at the same moment, with flashes beside and after them:
// the image in place and the identity recorded for it always belong to the
// same download, so every flash sends one whole downloaded image and none is
// refused as changed. Run inside a loopback-only network namespace.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/tests/loopback_listener.hpp"
#include "../../support/tests/patience.hpp"
#include "download.hpp"
#include "flash.hpp"
#include "flash_fixture.hpp"
#include "kalo/test/temp_dir.hpp"

namespace kalo::updater {
namespace {

namespace fs = std::filesystem;
using namespace kalo::updater::flash_fixture;

// The image behind "/image/<name>": its own bytes for every name.
std::string image_named(const std::string& name) {
  std::string image = "image " + name + "\n";
  image += test_image(4096 + name.size() * 7);
  return image;
}

// A firmware server that answers the requests of each pair together: the
// answers of two downloads leave at the same moment, so the downloads end
// together.
class PairingOrigin {
 public:
  PairingOrigin() : acceptor_([this] { accept_loop(); }) {}
  ~PairingOrigin() {
    listener_.shutdown();
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/image/" + name;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t start = head.find("/image/") + 7;
    const std::string name = head.substr(start, head.find(' ', start) - start);
    {
      std::unique_lock lock(mutex_);
      const int pair_complete = (arrived_++ / 2 + 1) * 2;
      arrival_.notify_all();
      arrival_.wait_for(lock, kalo::test::patient(std::chrono::seconds(10)),
                        [&] { return arrived_ >= pair_complete; });
    }
    const std::string body = image_named(name);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = answer;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  kalo::test::LoopbackListener listener_{64};
  std::mutex mutex_;
  std::condition_variable arrival_;
  int arrived_ = 0;
  std::vector<std::thread> workers_;  // touched by the accepting thread only, until it is joined
  std::thread acceptor_;
};

// Glasses that take one upload after another on one port, each answered
// with 200 OK once it is read whole.
class SerialDevice {
 public:
  SerialDevice() : thread_([this] { serve(); }) {}
  ~SerialDevice() {
    listener_.shutdown();
    thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }

  // What the last connection sent, read before its answer went out.
  std::string last_upload() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  static bool complete(const std::string& bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t at = bytes.find("Content-Length: ");
    return at < end && bytes.size() >= end + 4 + std::stoul(bytes.substr(at + 16));
  }

  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string bytes;
      char buffer[65536];
      while (!complete(bytes)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        last_ = std::move(bytes);
      }
      const std::string_view ok = "HTTP/1.1 200 OK\r\n\r\n";
      ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  kalo::test::LoopbackListener listener_;
  std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The image that a successful flash sent, when the device received one
// whole image of the origin's (which names itself in its first line); else
// what went wrong.
std::string image_sent(const OperationResult& flash, SerialDevice& device) {
  if (!flash) return "failed: " + flash.error();
  const std::string received = device.last_upload();
  const std::size_t body = received.find("\r\n\r\n") + 4 + 154;
  const std::size_t name_end = received.find('\n', body);
  if (received.compare(body, 6, "image ") == 0 && name_end != std::string::npos) {
    const std::string name = received.substr(body + 6, name_end - body - 6);
    if (received == expected_upload(received, "127.0.0.1", "/update", image_named(name)).expected) return name;
  }
  return "not one whole image (" + std::to_string(received.size()) + " bytes)";
}

TEST(DownloadRace, DownloadsEndingTogetherLeaveAFlashableImage) {
  constexpr int kRounds = 200;
  const kalo::test::TempDir temp("kalo-download-race");
  const std::string folder = temp.path().string();
  const std::string image_path = folder + "/firmware.bin";
  PairingOrigin origin;
  AppState state;
  SerialDevice beside_device;
  SerialDevice after_device;
  auto flash_to = [&](const SerialDevice& device) {
    return flash_device_over("127.0.0.1", "/update", state,
                             test_link(device.port(), kalo::test::patient(std::chrono::seconds(10))));
  };
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto failed = [&](std::string failure) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(failure));
  };
  auto many_failed = [&] {
    std::lock_guard lock(failures_mutex);
    return failures.size() >= 10;
  };

  ::testing::internal::CaptureStdout();  // the operations' console lines
  {
    // The origin answers in pairs: a first image through two requests for it.
    // Only the image's arrival matters here; the rounds check every answer.
    std::thread other([&] { (void)download_firmware_to(origin.url("first"), state, folder, {}); });
    (void)download_firmware_to(origin.url("first"), state, folder, {});
    other.join();
  }
  // Flashes one after another all through the rounds, so that downloads land
  // at every point of a flash's start.
  std::atomic<bool> rounds_done{false};
  int flashes_beside = 0;
  std::thread beside([&] {
    while (!rounds_done) {
      const std::string sent = image_sent(flash_to(beside_device), beside_device);
      if (sent.starts_with("failed") || sent.starts_with("not")) failed("flash beside the downloads: " + sent);
      ++flashes_beside;
    }
  });
  for (int round = 0; round < kRounds && !many_failed(); ++round) {
    const std::string a = std::to_string(round) + "a";
    const std::string b = std::to_string(round) + "b";
    std::optional<OperationResult> downloaded_a, downloaded_b;
    {
      std::jthread first([&] { downloaded_a = download_firmware_to(origin.url(a), state, folder, {}); });
      std::jthread second([&] { downloaded_b = download_firmware_to(origin.url(b), state, folder, {}); });
    }
    const std::string where = "round " + std::to_string(round) + ": ";
    for (const auto* result : {&*downloaded_a, &*downloaded_b}) {
      if (!result->ok() || result->value() != "Download complete.") {
        failed(where + "download: " + (result->ok() ? result->value() : result->error()));
      }
    }
    const std::string now = read_file(image_path);
    const std::string in_place = now == image_named(a) ? a : now == image_named(b) ? b : "neither";
    if (in_place == "neither") failed(where + "the file holds neither image");
    const std::string sent_after = image_sent(flash_to(after_device), after_device);
    if (sent_after != in_place) failed(where + "flash after the downloads: " + sent_after);
  }
  rounds_done = true;
  beside.join();
  ::testing::internal::GetCapturedStdout();
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  EXPECT_GT(flashes_beside, 0);
}

}  // namespace
}  // namespace kalo::updater
