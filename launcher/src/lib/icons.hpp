// The six tray images (32 x 32 RGBA PNG files), built into the program from
// icons/*.png and decoded at run time.
#pragma once

#include <cstdint>
#include <span>

namespace kalo::launcher {

extern const std::span<const std::uint8_t> LAUNCH_ICON_PNG;
extern const std::span<const std::uint8_t> UPDATE_ICON_PNG;
extern const std::span<const std::uint8_t> CONNECT_ICON_PNG;
extern const std::span<const std::uint8_t> DISCONNECT_ICON_PNG;
extern const std::span<const std::uint8_t> QUIT_ICON_PNG;
extern const std::span<const std::uint8_t> TRAY_ICON_PNG;

}  // namespace kalo::launcher
