// Fetches a firmware image into "firmware.bin" in the temporary folder and
// records its path in AppState.
#pragma once

#include <string>

#include "app_state.hpp"
#include "operation.hpp"

namespace kalo::updater {

// Blocks the calling thread until the download has ended.
OperationResult core_download_firmware(const std::string& firmware_url, AppState& state);

}  // namespace kalo::updater
