#include "flash.hpp"

namespace kalo::updater {

OperationResult core_flash_device(const std::string&, const std::string&, AppState&) {
  return kalo::fail("not built yet");
}

}  // namespace kalo::updater
