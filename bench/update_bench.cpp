// The self-update path with a 50 MiB release from a loopback nginx: check +
// streamed download + verify against `curl -o` of the same archive in the same
// run, the apply (extract + swap), and the peak memory of a check + download
// for a small and a large archive. Run it through bench/update.sh, which keeps
// it on loopback only.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/manager.hpp"

// Benchmarks the self-update path against a loopback nginx that serves a signed feed and a 50 MiB
// release archive. main installs a tiny 0.1.0 release, publishes 0.2.0 and starts nginx on a free
// port. Each run then times curl's fetch of the archive, a check plus download, and the apply,
// then swaps back to 0.1.0. Afterwards it measures the download's peak memory for a 5 MiB and a 50
// MiB archive, each in a forked child, and passes only if the time ratio and the memory growth
// both meet their targets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kalo;
using namespace kalo::updates;
using Clock = std::chrono::steady_clock;

// The memory check compares downloads of these two sizes, 50 MiB and 5 MiB.
constexpr std::size_t kReleaseBytes = 50u << 20;
constexpr std::size_t kSmallReleaseBytes = 5u << 20;
constexpr double kTimeTarget = 1.2;
constexpr const char* kId = "kalo-bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of a Result, or ends the bench with the label and the error; the Status
// overload does the same with nothing to return.
template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(r.value());
}
void check(Status s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error());
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back, then closes the socket
// so nginx can bind that port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Takes argv by value so the strings outlive the posix_spawnp call. The program is looked up in
// PATH, and a failed start ends the bench.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  return pid;
}

// Returns the exit code, or -1 when the process did not exit normally, for example after a signal.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A release whose payload does not compress, so the archive is about `bytes` long.
fs::path make_release(const fs::path& work, const std::string& version, std::size_t bytes) {
  const fs::path tree = work / ("tree-" + version);
  // Filled eight bytes at a time from a generator seeded with 42, so the bytes do not compress. A
  // tail shorter than 8 bytes would stay zero, but 1024, 5 MiB and 50 MiB are all multiples of 8.
  std::string payload(bytes, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
    const auto v = random();
    std::memcpy(payload.data() + i, &v, 8);
  }
  write_file(tree / "Resources/payload", payload);
  write_file(tree / "bin/app", "#!/bin/sh\n");
  fs::permissions(tree / "bin/app", fs::perms(0755));
  write_file(tree / "manifest.json", write_manifest(Manifest{kId, version, "bin/app"}));
  const fs::path archive = work / "www" / (std::string(kId) + "-" + version + ".tar.gz");
  fs::create_directories(archive.parent_path());
  check(write_archive(tree, archive), "pack");
  fs::remove_all(tree);
  return archive;
}

// Writes a one-release feed naming the archive with its size and SHA-256, plus a signature over
// those exact feed bytes. Publishing again overwrites both files.
void publish(const fs::path& www, const KeyPair& keys, const fs::path& archive, const std::string& version) {
  const auto digest = check(digest_file(archive), "digest");
  const std::string feed = write_feed(Feed{kId, {{version, archive.filename().string(), digest.size, digest.sha256}}});
  check(write_file_atomically(www / "feed.json", feed), "feed");
  check(write_file_atomically(www / "feed.json.sig", check(sign_message(keys.private_key, feed), "sign")), "sig");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the upper middle element: 5 runs give index 2, and 4 runs also give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One check + download + verify, the progress drained on its own thread as the launcher does.
void check_and_download(const std::string& url, const ManagerOptions& options) {
  auto manager = check(UpdateManager::create(url, options), "manager");
  auto outcome = check(manager.check(), "check");
  if (outcome.kind != CheckOutcome::Kind::update_available) die("no update found");
  auto [sender, receiver] = make_progress_channel();
  // Drains progress messages until receive returns false. The thread is joined only after download
  // returns.
  std::thread progress([r = std::move(receiver)]() mutable {
    while (r.receive()) {
    }
  });
  check(manager.download(*outcome.release, std::move(sender)), "download");
  progress.join();
}

// VmHWM is the resident high-water mark in kB, and atol skips the spaces after the 6-character
// key. Returns -1 if the line is absent.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path work = fs::temp_directory_path() / ("kalo-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "www");
  fs::create_directories(work / "nginx");
  const KeyPair keys = check(generate_key_pair(), "keys");

  const fs::path first = make_release(work, "0.1.0", 1024);
  // Installing a 1 KiB 0.1.0 release under work/data gives a current version to update from; its
  // archive is removed afterwards.
  auto layout = check(install_from_archive(first, work / "data"), "install");
  fs::remove(first);
  const fs::path archive = make_release(work, "0.2.0", kReleaseBytes);
  const std::uint64_t archive_bytes = fs::file_size(archive);
  publish(work / "www", keys, archive, "0.2.0");

  const std::uint16_t port = free_port();
  const fs::path conf = work / "nginx/nginx.conf";
  const std::string n = (work / "nginx").string();
  // nginx runs in the foreground as one process, with its pid file, log and every temp path inside
  // work, and serves www on the chosen port.
  write_file(conf, "daemon off; master_process off; worker_processes 1; pid " + n + "/pid; error_log " + n +
                       "/error.log;\nevents { worker_connections 64; }\nhttp { access_log off; sendfile on;\n"
                       "client_body_temp_path " + n + "/b; proxy_temp_path " + n + "/p; fastcgi_temp_path " + n +
                       "/f; uwsgi_temp_path " + n + "/u; scgi_temp_path " + n + "/s;\n"
                       "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + (work / "www").string() +
                       "; } }\n");
  const pid_t nginx = spawn({"nginx", "-c", conf.string(), "-p", n});
  // Waits a fixed 300 ms for nginx to start listening before the first request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  ManagerOptions options;
  options.public_key = keys.public_key;
  options.executable = layout.version_folder("0.1.0") / "bin/app";

  std::vector<double> curl_times, update_times, apply_times;
  for (int i = 0; i < runs; ++i) {
    // curl writes into the same packages folder the updater downloads to, and the copy is removed
    // after timing.
    const fs::path curl_target = layout.packages() / "curl-copy";
    auto start = Clock::now();
    if (wait_for(spawn({"curl", "-s", "-o", curl_target.string(), base + "/" + archive.filename().string()})) != 0)
      die("curl failed");
    curl_times.push_back(seconds_since(start));
    fs::remove(curl_target);

    // Clears any pending update so each run downloads the archive afresh.
    drop_pending(layout);
    start = Clock::now();
    check_and_download(base, options);
    update_times.push_back(seconds_since(start));

    start = Clock::now();
    check(apply_pending_update(layout), "apply");
    apply_times.push_back(seconds_since(start));
    // Back to 0.1.0 for the next run.
    check(swap_current(layout.root, "0.1.0"), "swap back");
    // Removing the 0.2.0 folder lets the next run's apply extract it again.
    fs::remove_all(layout.version_folder("0.2.0"));
  }

  // Memory: the same download of a small and of a large archive, each in a fresh process.
  auto peak_for = [&](std::size_t bytes) {
    // Rebuilds and republishes 0.2.0 at the given size, overwriting the previous archive and feed.
    const fs::path a = make_release(work, "0.2.0", bytes);
    publish(work / "www", keys, a, "0.2.0");
    drop_pending(layout);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe");
    // The download runs in a forked child, so its VmHWM reflects only this check and download, not
    // the earlier runs. The child sends the figure through the pipe, and _exit skips destructors
    // and atexit handlers.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      check_and_download(base, options);
      const std::string line = std::to_string(peak_rss_kib());
      (void)::write(pipe_fds[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The buffer is zeroed and filled with at most 63 bytes, so atol sees a terminated string; if
    // the child writes nothing, the result is 0.
    char buffer[64] = {};
    (void)::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    wait_for(child);
    return std::atol(buffer);
  };
  const long small_peak = peak_for(kSmallReleaseBytes);
  const long large_peak = peak_for(kReleaseBytes);

  ::kill(nginx, SIGTERM);
  wait_for(nginx);
  fs::remove_all(work);

  const double curl_median = median(curl_times), update_median = median(update_times);
  const double ratio = update_median / curl_median;
  std::printf("release archive: %.1f MiB, %d runs, loopback nginx\n", archive_bytes / 1048576.0, runs);
  std::printf("curl -o:                       median %.3f s\n", curl_median);
  std::printf("check + download + verify:     median %.3f s  (%.2f x curl, target <= %.2f)\n", update_median, ratio,
              kTimeTarget);
  std::printf("apply (verify, extract, swap): median %.3f s\n", median(apply_times));
  std::printf("peak memory of a check + download: %ld KiB for %zu MiB, %ld KiB for %zu MiB (growth %ld KiB)\n",
              small_peak, kSmallReleaseBytes >> 20, large_peak, kReleaseBytes >> 20, large_peak - small_peak);
  // The peak may grow by less than 4,096 KiB while the archive grows from 5 to 50 MiB: peaks of
  // 20,000 and 23,000 KiB differ by 3,000 and count as flat.
  const bool memory_flat = large_peak - small_peak < 4096;
  std::printf("%s\n", ratio <= kTimeTarget && memory_flat ? "targets met" : "TARGET MISSED");
  // Returns 0 when both targets are met and 2 otherwise; setup failures have already exited with
  // 1.
  return ratio <= kTimeTarget && memory_flat ? 0 : 2;
}
