// Times the firmware upload against curl's multipart upload of the same file
// to the same loopback sink, and reports the updater's peak memory.
//
//   flash_bench [image MiB = 32] [runs = 9] [curl = curl]
//
// Loopback only: run it inside a network namespace of its own (bench/flash.sh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flash.hpp"

// Times the updater's firmware upload against a spawned curl multipart upload of the same file.
// Both post to Sink, an in-process loopback HTTP server whose one thread reads each request body
// and records its length. main writes a pseudo-random image to a temporary folder, takes a memory
// baseline and runs a first round of each, then alternates timed rounds, checking the sink's byte
// count after every updater upload. It prints medians, the fastest round and every round, and the
// final exit code depends on peak memory, not on the time ratio.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads each request whole, by its Content-Length, and answers 200 OK.
class Sink {
 public:
  Sink() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 8) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t length = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
    // The join waits for serve to see the failed accept and return, so the listener is closed only
    // after the thread has stopped using it.
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t last_body_bytes() const { return last_body_.load(); }

 private:
  // Handles one connection at a time. Bytes read past the end of the head are already body, and
  // the rest is read until Content-Length is reached. A connection that closes before a full head
  // gets no reply and records 0.
  void serve() {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      std::uint64_t body = 0;
      bool ok = true;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) { ok = false; break; }
        head.append(buffer.data(), static_cast<std::size_t>(got));
      }
      if (ok) {
        // For example, a read holding a 120-byte head, its 4-byte blank line and 3 body bytes
        // gives end 124 and body 3.
        const std::size_t end = head.find("\r\n\r\n") + 4;
        body = head.size() - end;
        std::string lower = head.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("content-length:");
        // 15 is the length of "content-length:", and strtoull skips the spaces after it. With no
        // such header the length is 0, so only bytes that arrived with the head are counted.
        const std::uint64_t length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        // Answers a client that waits for 100 Continue before sending its body; run_curl's empty
        // Expect header stops curl from asking.
        if (lower.find("expect: 100-continue") != std::string::npos) {
          const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
          ::send(fd, go_on, sizeof go_on - 1, MSG_NOSIGNAL);
        }
        // Stops early if the client closes or fails, and body then holds what arrived.
        while (body < length) {
          const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) break;
          body += static_cast<std::uint64_t>(got);
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
      }
      // Stored after the reply has been sent, for every connection, including ones that failed.
      last_body_ = body;
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> last_body_{0};
};

// Written in 1 MiB pieces so the bench's own memory stays out of the peak.
std::string write_image(std::size_t mib) {
  char folder[] = "/tmp/flash_bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string path = std::string(folder) + "/firmware.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> piece(1024 * 1024);
  // A linear congruential sequence from seed 1 that takes the top 8 bits of each 32-bit state as
  // one byte, so every run of the same size writes the same image.
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < mib; ++i) {
    for (char& c : piece) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      std::perror("write");
      std::exit(1);
    }
  }
  ::close(fd);
  return path;
}

// ru_maxrss is the high-water resident size in KiB on Linux and never falls. curl runs as a child
// process and is not counted.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each call builds a fresh AppState and device link, with the link's port pointed at the sink.
// Only flash_device_over is timed, and a failed upload ends the bench.
double run_flash(const std::string& path, std::uint16_t port) {
  kalo::updater::AppState state;
  state.set_firmware_path(path);
  kalo::updater::DeviceLink link = kalo::updater::glasses_device_link();
  link.port = port;
  // The upload's console lines are not what is being measured.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  const auto start = Clock::now();
  const auto result = kalo::updater::flash_device_over("127.0.0.1", "/update", state, link);
  const auto elapsed = Clock::now() - start;
  // Flushing before the restore sends the updater's buffered lines to /dev/null. Closing both
  // descriptors keeps each round from leaking two.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  if (!result) {
    std::fprintf(stderr, "flash failed: %s\n", result.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double run_curl(const std::string& curl, const std::string& path, std::uint16_t port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/update";
  const std::string form = "file=@" + path;
  // "Expect:" keeps curl from pausing for a 100 Continue, which the upload
  // under test never asks for either.
  std::vector<std::string> args = {curl, "-s", "-S", "-o", "/dev/null", "-H", "Expect:", "-F", form, url};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // This clock also covers curl's process start and exit.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("curl");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed with status %d\n", status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// A true median: 9 values give index 4, and [1, 2, 3, 4] gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::string curl = argc > 3 ? argv[3] : "curl";

  const std::string path = write_image(mib);
  const std::uint64_t image_bytes = static_cast<std::uint64_t>(mib) * 1024 * 1024;
  Sink sink;
  // Taken after the image is written and the sink is started, before any upload.
  const long baseline_kib = peak_rss_kib();

  // The first round of each is reported apart: it pays for the process's
  // first large allocation and a cold loopback path.
  const double first_flash_ms = run_flash(path, sink.port());
  const double first_curl_ms = run_curl(curl, path, sink.port());

  std::vector<double> flash_ms;
  std::vector<double> curl_ms;
  for (int i = 0; i < runs; ++i) {
    flash_ms.push_back(run_flash(path, sink.port()));
    // The sink must have counted the image size plus 200 bytes: for 32 MiB, that is 33,554,432 +
    // 200 = 33,554,632.
    if (sink.last_body_bytes() != image_bytes + 200) {
      std::fprintf(stderr, "sink got %llu body bytes, expected %llu\n",
                   static_cast<unsigned long long>(sink.last_body_bytes()),
                   static_cast<unsigned long long>(image_bytes + 200));
      return 1;
    }
    curl_ms.push_back(run_curl(curl, path, sink.port()));
  }

  const double flash_median = median(flash_ms);
  const double curl_median = median(curl_ms);
  const long peak_kib = peak_rss_kib();
  // The limit applies to the whole peak, not to its growth over baseline_kib. For 32 MiB it is
  // 32,768 + 8,192 = 40,960 KiB, or 40 MiB.
  const long limit_kib = static_cast<long>(image_bytes / 1024) + 8 * 1024;
  std::printf("image:            %zu MiB, %d timed runs each (median)\n", mib, runs);
  std::printf("updater upload:   %.1f ms (fastest %.1f ms)\n", flash_median, *std::min_element(flash_ms.begin(), flash_ms.end()));
  std::printf("curl -F upload:   %.1f ms (fastest %.1f ms)\n", curl_median, *std::min_element(curl_ms.begin(), curl_ms.end()));
  // Gives each round rounded to whole milliseconds after a space, so {12.4, 13.6} becomes " 12
  // 14".
  auto list = [](const std::vector<double>& values) {
    std::string out;
    char number[32];
    for (double v : values) {
      std::snprintf(number, sizeof number, " %.0f", v);
      out.append(number);
    }
    return out;
  };
  std::printf("first round:      updater %.1f ms, curl %.1f ms\n", first_flash_ms, first_curl_ms);
  std::printf("runs (ms):        updater%s | curl%s\n", list(flash_ms).c_str(), list(curl_ms).c_str());
  std::printf("ratio:            %.2fx curl (target <= 1.00x)\n", flash_median / curl_median);
  std::printf("updater peak RSS: %.1f MiB (baseline before flashing %.1f MiB; limit image + 8 MiB = %.1f MiB) %s\n",
              peak_kib / 1024.0, baseline_kib / 1024.0, limit_kib / 1024.0, peak_kib <= limit_kib ? "ok" : "OVER");

  // Removes the image, then its mkdtemp folder, which is the path up to the last '/'.
  std::remove(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
  // Returns 2 when the peak is over its limit; the time ratio never changes the exit code.
  return peak_kib <= limit_kib ? 0 : 2;
}
