// Uploads the downloaded image to the glasses as one multipart/form-data POST
// over TCP port 80.
#pragma once

#include <string>

#include "app_state.hpp"
#include "operation.hpp"

namespace kalo::updater {

// Blocks the calling thread until the flash has ended.
OperationResult core_flash_device(const std::string& ip, const std::string& endpoint, AppState& state);

}  // namespace kalo::updater
