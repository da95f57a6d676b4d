// Times the firmware download of a 64 MiB image from a loopback server against
// `curl -o` of the same URL, and reports the updater's peak resident memory.
// Run it through bench/download.sh, which keeps it on loopback only.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"

// Times the updater's download of a 64 MiB image from an in-process loopback HTTP server against a
// spawned curl of the same URL, and measures how far this process's peak resident memory grows.
// ImageServer's one thread answers every connection with the same fixed reply. main runs one
// updater download and then one curl download per round, muting stdout only around the updater. It
// prints the medians and the memory growth over a pre-download baseline, each marked ok or OVER.
extern char** environ;

namespace {

// 64 << 20 is 67,108,864 bytes, a whole multiple of kChunkBytes, so serve's loop sends exactly 64
// chunks and matches the Content-Length it announces.
constexpr std::size_t kImageBytes = 64u << 20;
constexpr std::size_t kChunkBytes = 1u << 20;
// The updater's median may be at most 1.05 times curl's: 105 ms against 100 ms passes, 106 ms is
// OVER.
constexpr double kTimeTarget = 1.05;
constexpr std::size_t kMemorySlackBytes = 8u << 20;

// Answers every connection with the image, sent from one repeated chunk so
// the server adds next to nothing to this process's memory.
class ImageServer {
 public:
  // The value-initialised address leaves sin_port zero, so bind takes a free port from the kernel
  // and getsockname reads back which one. The thread starts last, once listener_ and port_ are
  // set.
  ImageServer() : chunk_(kChunkBytes) {
    for (std::size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>(i * 31 + 7);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      std::perror("bind 127.0.0.1");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ must be set before the shutdown. The shutdown makes the blocked accept4 fail, serve
  // loops back, sees the flag and returns, and only after the join is the listener closed.
  ~ImageServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/firmware.bin"; }

 private:
  // Handles one connection at a time. It reads up to the blank line that ends the request head
  // without parsing it, then sends the head and the image and half-closes. A peer that closes
  // before finishing its head is still sent the reply.
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, request, sizeof request, 0);
        if (n <= 0) break;
        head.append(request, static_cast<std::size_t>(n));
      }
      const std::string reply_head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(kImageBytes) + "\r\nConnection: close\r\n\r\n";
      send_all(client, reply_head.data(), reply_head.size());
      for (std::size_t sent = 0; sent < kImageBytes; sent += kChunkBytes) {
        if (!send_all(client, chunk_.data(), chunk_.size())) break;
      }
      ::shutdown(client, SHUT_WR);
      // Reads until the client closes its side, so the socket is closed only once the peer is done
      // and nothing is left unread in it.
      while (::recv(client, request, sizeof request, 0) > 0) {
      }
      ::close(client);
    }
  }

  // Loops over partial sends until all bytes are out. MSG_NOSIGNAL turns a send to a closed peer
  // into an error return instead of a SIGPIPE that would end the process.
  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::vector<char> chunk_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts a copy and returns index size/2: for 9 runs that is index 4, the middle; for 4 values it
// is index 2, the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ru_maxrss is the high-water resident size, in KiB on Linux, and it never falls. RUSAGE_SELF
// leaves out children, so the spawned curl processes are not counted.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool run_curl(const std::string& url, const std::string& output) {
  const char* argv[] = {"curl", "-s", "-o", output.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string pattern = (std::filesystem::temp_directory_path() / "kalo-download-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = pattern;
  ImageServer server;
  kalo::updater::AppState state;
  const long baseline_kib = peak_rss_kib();

  // The updater's console lines would drown the figures.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  std::vector<double> updater_times;
  std::vector<double> curl_times;
  for (int i = 0; i < runs; ++i) {
    // Flushing before the switch keeps the bench's pending output on the terminal. Flushing again
    // before the restore sends the updater's buffered lines to /dev/null.
    std::fflush(stdout);
    ::dup2(null_fd, STDOUT_FILENO);
    auto start = std::chrono::steady_clock::now();
    const auto result = kalo::updater::download_firmware_to(server.url(), state, folder, {});
    updater_times.push_back(seconds_since(start));
    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    if (!result.ok()) {
      std::fprintf(stderr, "download failed: %s\n", result.error().c_str());
      return 1;
    }
    if (std::filesystem::file_size(folder + "/firmware.bin") != kImageBytes) {
      std::fprintf(stderr, "download wrote the wrong size\n");
      return 1;
    }

    start = std::chrono::steady_clock::now();
    if (!run_curl(server.url(), folder + "/curl.bin")) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_times.push_back(seconds_since(start));
  }
  const long peak_kib = peak_rss_kib();
  std::filesystem::remove_all(folder);

  const double updater = median(updater_times);
  const double curl = median(curl_times);
  const double ratio = updater / curl;
  const double image_mib = static_cast<double>(kImageBytes) / (1 << 20);
  const double peak_mib = static_cast<double>(peak_kib) / 1024;
  const double limit_mib = static_cast<double>(kImageBytes + kMemorySlackBytes) / (1 << 20);
  std::printf("image:               %.0f MiB, %d runs each, medians\n", image_mib, runs);
  std::printf("updater download:    %.1f ms\n", updater * 1000);
  std::printf("curl -o:             %.1f ms\n", curl * 1000);
  std::printf("ratio:               %.3f (target <= %.2f) %s\n", ratio, kTimeTarget, ratio <= kTimeTarget ? "ok" : "OVER");
  // The libraries alone (libcurl and what it loads) take several MiB before
  // any download, so the limit is judged on what the downloads added.
  const double baseline_mib = static_cast<double>(baseline_kib) / 1024;
  // For example, a peak of 80 MiB over a 10 MiB baseline is 70 MiB of growth, under the 72 MiB
  // limit.
  const double growth_mib = peak_mib - baseline_mib;
  std::printf("peak RSS:            %.1f MiB (%.1f MiB before the first download)\n", peak_mib, baseline_mib);
  std::printf("peak RSS growth:     %.1f MiB (limit image + 8 MiB = %.0f MiB) %s\n", growth_mib, limit_mib,
              growth_mib <= limit_mib ? "ok" : "OVER");
  return 0;
}
