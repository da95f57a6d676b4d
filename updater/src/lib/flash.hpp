// Uploads the downloaded image to the glasses as one multipart/form-data POST
// over TCP port 80, written by hand on a plain socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app_state.hpp"
#include "operation.hpp"

namespace kalo::updater {

// How the upload reaches the device. The glasses fix every value; tests aim a
// flash at a fake device on loopback with their own port and short time-outs.
struct DeviceLink {
  std::uint16_t port;
  std::chrono::milliseconds send_timeout;     // each stalled write
  std::chrono::milliseconds receive_timeout;  // each wait for reply bytes
  std::size_t upload_chunk_bytes;             // largest image piece per write
  std::size_t response_read_bytes;            // read buffer of the reply
};

// Port 80, 120-second time-outs, 65,536-byte pieces, 1,024-byte reads.
DeviceLink glasses_device_link();

// Blocks the calling thread until the flash has ended.
OperationResult core_flash_device(const std::string& ip, const std::string& endpoint, AppState& state);

// core_flash_device over the given link.
OperationResult flash_device_over(const std::string& ip, const std::string& endpoint, AppState& state,
                                  const DeviceLink& link);

}  // namespace kalo::updater
