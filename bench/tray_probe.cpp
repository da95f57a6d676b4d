// Starts a tray program under the benchmark's tray host and reports, as
// key=value lines:
//   menu_s            exec -> its four-entry tray menu readable over D-Bus
//   idle_pss_kib      PSS of its whole process tree, <settle> seconds after exec
//   idle_uss_kib      its private pages (USS), the same moment
//   idle_webkit       how many WebKit helper processes it has then
// and with --update (the launcher), after a click on "Update":
//   page_s            click -> the update window shows its page (text and logo drawn)
//   status_s          click -> the page shows the check's outcome (its button)
//   shown_pss_kib     tree PSS (and shown_uss_kib, USS) <settle> seconds after the click
//   shown_webkit      WebKit helper processes then
//
// With --port N (the updater) there is no tray: menu_s is then exec -> a TCP
// connection to 127.0.0.1:N accepted.
//
//   kalo-bench-tray-probe [--update | --port N] [--settle S] [--cwd DIR] [--log FILE] -- program args...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalo/support/unique_fd.hpp"
#include "kalo/test/desktop.hpp"
#include "kalo/test/tray_host.hpp"
#include "probe_x11.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUpdateWindowTitle = "KALO Platform Updater";
constexpr long kDrawnPixels = 200;  // more than a stray line: the page's text or logo

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TreeFigures {
  long pss = 0;
  long uss = 0;  // private pages only: what the tree alone holds, whatever else runs
  int webkit = 0;
};

void add_memory(pid_t pid, TreeFigures& figures) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      rollup >> value;
      (key == "Pss:" ? figures.pss : figures.uss) += value;
    }
    rollup.ignore(1 << 20, '\n');
  }
}

TreeFigures tree_figures(pid_t root) {
  TreeFigures figures;
  for (pid_t pid : kalo::test::process_tree(root)) add_memory(pid, figures);
  figures.webkit = kalo::test::webkit_processes(root);
  return figures;
}

void end_tree(pid_t root) {
  for (pid_t pid : kalo::test::process_tree(root)) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(root, &status, 0);
}

bool accepts(int port) {
  const kalo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int usage() {
  std::fprintf(stderr, "usage: kalo-bench-tray-probe [--update] [--settle S] [--cwd DIR] [--log FILE] -- program args...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool update = false;
  int port = 0;
  double settle = 6;
  std::string cwd = ".", log = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--update") {
      update = true;
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::stod(argv[++i]);
    } else if (arg == "--cwd" && i + 1 < argc) {
      cwd = argv[++i];
    } else if (arg == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();

  auto host = port != 0 ? kalo::Result<std::unique_ptr<kalo::test::TrayHost>>(nullptr) : kalo::test::TrayHost::start();
  if (!host.ok()) {
    std::fprintf(stderr, "probe: no tray host: %s\n", host.error().c_str());
    return 1;
  }
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[i], argv + i);
    _exit(127);
  }
  if (port != 0) {
    while (!accepts(port)) {
      if (seconds_since(started) > 30) {
        std::fprintf(stderr, "probe: nothing accepted on port %d\n", port);
        end_tree(child);
        return 1;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::printf("menu_s=%.3f\n", seconds_since(started));
    std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle)));
    const TreeFigures idle = tree_figures(child);
    std::printf("idle_pss_kib=%ld\nidle_uss_kib=%ld\nidle_webkit=%d\n", idle.pss, idle.uss, idle.webkit);
    std::fflush(stdout);
    end_tree(child);
    return 0;
  }
  auto item = (*host)->wait_for_item(child, 30s, 5ms);
  if (!item.ok()) {
    std::fprintf(stderr, "probe: %s\n", item.error().c_str());
    end_tree(child);
    return 1;
  }
  std::vector<kalo::test::TrayMenuEntry> menu;
  for (;;) {
    if (auto layout = (*host)->menu_layout(*item); layout.ok() && layout->size() == 4) {
      menu = *layout;
      break;
    }
    if (seconds_since(started) > 30) {
      std::fprintf(stderr, "probe: the menu did not become readable\n");
      end_tree(child);
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::printf("menu_s=%.3f\n", seconds_since(started));
  std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle)));
  const TreeFigures idle = tree_figures(child);
  std::printf("idle_pss_kib=%ld\nidle_uss_kib=%ld\nidle_webkit=%d\n", idle.pss, idle.uss, idle.webkit);

  int status = 0;
  if (update) {
    kalo::bench::Screen screen;
    if (!screen.ok() || menu[1].label != "Update") {
      std::fprintf(stderr, "probe: no display, or no Update entry\n");
      end_tree(child);
      return 1;
    }
    const auto clicked = Clock::now();
    if (auto done = (*host)->click(*item, menu[1].id); !done.ok()) {
      std::fprintf(stderr, "probe: click: %s\n", done.error().c_str());
      end_tree(child);
      return 1;
    }
    double page = -1, outcome = -1;
    while (outcome < 0 && seconds_since(clicked) < 20) {
      const auto pixels = screen.read(child, kUpdateWindowTitle);
      // Drawn: the white card over most of the window, with text and logo on it
      // (an empty new window is black or the theme's grey).
      if (page < 0 && pixels.shown && pixels.white * 2 > pixels.area && pixels.dark > kDrawnPixels) {
        page = seconds_since(clicked);
      }
      if (pixels.shown && pixels.accent > kDrawnPixels) outcome = seconds_since(clicked);
      std::this_thread::sleep_for(2ms);
    }
    if (outcome < 0) status = 1;
    std::printf("page_s=%.3f\nstatus_s=%.3f\n", page, outcome);
    std::this_thread::sleep_until(clicked + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle)));
    const TreeFigures shown = tree_figures(child);
    std::printf("shown_pss_kib=%ld\nshown_uss_kib=%ld\nshown_webkit=%d\n", shown.pss, shown.uss, shown.webkit);
  }
  std::fflush(stdout);
  end_tree(child);
  return status;
}
