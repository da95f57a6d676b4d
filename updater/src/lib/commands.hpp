// The IPC front door of the two firmware operations: `dispatch_command` takes the
// page's invocations of "download_firmware" and "flash_device" and runs each as a
// task on the shell's run time; the answer is the operation's text, unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/shell/app.hpp"
#include "kalo/shell/ipc.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updater {

inline constexpr std::string_view DOWNLOAD_FIRMWARE_COMMAND = "download_firmware";
inline constexpr std::string_view FLASH_DEVICE_COMMAND = "flash_device";

// The argument keys of each command, in decoding order.
inline constexpr std::string_view DOWNLOAD_FIRMWARE_KEYS[] = {"firmwareUrl"};
inline constexpr std::string_view FLASH_DEVICE_KEYS[] = {"ip", "endpoint"};

// The texts of `keys` from the invocation's argument object, unchanged; or the
// shell's invalid-argument text for the first key that is missing, null or not a
// text (or for the first key at all when the call carried raw bytes).
kalo::Result<std::vector<std::string>> decode_arguments(std::string_view command, const kalo::shell::InvokeBody& body,
                                                        std::span<const std::string_view> keys);

// The shell's IPC command handler. Takes the invocation over and returns true for
// the two commands (exact, case-sensitive names); returns false for anything else,
// which the shell then rejects as not found.
bool dispatch_command(kalo::shell::Invocation& invocation, kalo::shell::App& app);

}  // namespace kalo::updater
