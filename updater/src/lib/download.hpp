// Fetches a firmware image into "firmware.bin" in the temporary folder and
// records its path in AppState.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "kalo/support/http_client.hpp"
#include "kalo/support/result.hpp"
#include "operation.hpp"

namespace kalo::updater {

// The download as a task: it holds no thread while it waits for the server,
// and the body goes to the disk as it arrives. Cancelling the awaiting task
// (its cancellation slot) stops the transfer and leaves the file and the
// stored path as they were.
boost::asio::awaitable<OperationResult> core_download_firmware_async(std::string firmware_url,
                                                                     std::shared_ptr<AppState> state);

// The same with the folder and the client's settings given.
boost::asio::awaitable<OperationResult> download_firmware_async(std::string firmware_url,
                                                                std::shared_ptr<AppState> state, std::string folder,
                                                                kalo::http::ClientOptions client);

// The download for callers that may block: waits on the calling thread.
OperationResult core_download_firmware(const std::string& firmware_url, AppState& state);

// core_download_firmware with the folder and the client's settings given.
OperationResult download_firmware_to(const std::string& firmware_url, AppState& state,
                                     const std::string& folder, const kalo::http::ClientOptions& client);

// The folder of "firmware.bin": TMPDIR when it is set ("/tmp" when it is empty);
// without it the folder com.kalo.firmwareupdater in XDG_RUNTIME_DIR, made
// with mode 0700 when missing; otherwise "/tmp".
std::string temporary_folder();

// temporary_folder() for the given values of TMPDIR and XDG_RUNTIME_DIR
// (nullptr: unset). The run-time folder serves only when it is an absolute
// path and the folder in it is, or can be made, a directory of this user with
// mode 0700.
std::string temporary_folder_from(const char* tmpdir, const char* runtime_dir);

// Removes the hidden staging files of ours in folder that a download killed
// before it ended left behind (only where the file system has no unnamed
// files). One that a running download still writes is locked and stays.
void remove_stale_staging_files(const std::string& folder);

// Creates path as a new file for writing only, refusing anything already
// there, a symbolic link included. Mode 0666 less the file-creation mask.
// Returns the descriptor.
kalo::Result<int> create_new_file(const std::string& path);

}  // namespace kalo::updater
