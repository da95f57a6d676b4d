// The shell's decoded image: RGBA pixels, 8 bits per channel, rows from the top.
// Unlike IconImage (pixels in the program's read-only data) it owns its bytes, so
// copies can be handed to other threads and to the shell.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::shell {

struct Image {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes a PNG file held in memory (any colour type and bit depth, converted to
// 8-bit RGBA). Fails with the decoder's error text.
Result<Image> decode_png(std::span<const std::uint8_t> png);

}  // namespace kalo::shell
