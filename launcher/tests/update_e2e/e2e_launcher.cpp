// A stand-in for the launcher's start-up in the update end-to-end test: the
// update framework's start-up step, the update URL from the installed
// Resources/appsettings.json, then the start-up check in no-tray mode. Events go
// to the file named by KALO_E2E_EVENTS, one JSON text a line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/json.hpp"
#include "update_check.hpp"
#include "update_startup.hpp"
#include "update_status.hpp"

__attribute__((constructor(101))) static void prepare_process_first() { kalo::shell::prepare_process(); }

namespace {

using namespace kalo;

struct ConsoleHost : launcher::UpdateHost {
  std::mutex mutex;
  Status emit(std::string, std::string payload) override {
    std::lock_guard lock(mutex);
    if (const char* path = std::getenv("KALO_E2E_EVENTS")) std::ofstream(path, std::ios::app) << payload << '\n';
    return success();
  }
  void show_and_focus_main() override {
    std::lock_guard lock(mutex);
    if (const char* path = std::getenv("KALO_E2E_EVENTS")) std::ofstream(path, std::ios::app) << "show\n";
  }
  void exit(int status) override { shell::exit_process(status); }
};

}  // namespace

int main() {
  console_line("🚀 Application starting...");
  launcher::update_framework_startup_step();
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream in(exe.parent_path().parent_path() / "Resources" / "appsettings.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto settings = json::parse(text);
  const json::Value* url = settings ? settings->find("update_url") : nullptr;
  if (!url || !url->is_string()) {
    console_error_line("no update_url in the settings");
    return 101;
  }
  ConsoleHost host;
  launcher::UpdateCheckConfig config = launcher::default_update_check_config();
  if (const char* key = std::getenv("KALO_E2E_UPDATE_KEY")) config.manager.public_key = key;
  if (const char* seconds = std::getenv("KALO_E2E_LOW_SPEED_SECONDS")) config.manager.low_speed_seconds = std::atol(seconds);
  launcher::startup_update_check(host, *url->as_string(), true, config);
  return 0;
}
