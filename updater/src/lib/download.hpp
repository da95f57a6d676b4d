// Fetches a firmware image into "firmware.bin" in the temporary folder and
// records its path in AppState.
#pragma once

#include <string>

#include "app_state.hpp"
#include "kalo/support/http_client.hpp"
#include "kalo/support/result.hpp"
#include "operation.hpp"

namespace kalo::updater {

// Blocks the calling thread until the download has ended.
OperationResult core_download_firmware(const std::string& firmware_url, AppState& state);

// core_download_firmware with the folder and the client's settings given.
OperationResult download_firmware_to(const std::string& firmware_url, AppState& state,
                                     const std::string& folder, const kalo::http::ClientOptions& client);

// TMPDIR when it is set and not empty, otherwise "/tmp".
std::string temporary_folder();

// Creates path as a new file for writing only, refusing anything already
// there, a symbolic link included. Mode 0600. Returns the descriptor.
kalo::Result<int> create_new_file(const std::string& path);

}  // namespace kalo::updater
