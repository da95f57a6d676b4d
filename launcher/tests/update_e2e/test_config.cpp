// Linked into the end-to-end test's build of the launcher only: the update
// check trusts the test's own key and gives a stalled transfer up sooner.
#include <cstdlib>
#include <string>

#include "update_check.hpp"

namespace {

const bool adjusted = [] {
  kalo::launcher::adjust_update_check_config_for_tests([](kalo::launcher::UpdateCheckConfig& config) {
    if (const char* key = std::getenv("KALO_E2E_UPDATE_KEY")) config.manager.public_key = key;
    if (const char* seconds = std::getenv("KALO_E2E_LOW_SPEED_SECONDS"))
      config.manager.low_speed_seconds = std::atol(seconds);
  });
  return true;
}();

}  // namespace
