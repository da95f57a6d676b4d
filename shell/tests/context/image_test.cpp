// The PNG decoder: colour types converted to 8-bit RGBA, and the decoder's own
// error texts for damaged input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

#include "kalo/shell/image.hpp"

namespace kalo::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes `pixels` (in `format`) with libpng's writer.
Bytes encode(std::uint32_t width, std::uint32_t height, png_uint_32 format, const Bytes& pixels,
             const Bytes& colormap = {}) {
  // The image is written in two passes. The first call, with a null buffer, only stores the needed
  // byte count in `size`. The second call writes into a buffer of that size. Each colormap entry
  // takes four RGBA bytes, so an 8-byte map gives 2 entries.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
  png_alloc_size_t size = 0;
  // An empty colormap is passed as null, which the plain RGBA and grey formats use.
  const void* map = colormap.empty() ? nullptr : colormap.data();
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map), 0) << image.message;
  Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, map), 0) << image.message;
  // The vector is trimmed to the byte count that the second write reports.
  out.resize(size);
  return out;
}

// Each byte is i*7 truncated to 8 bits, so neighbouring bytes and the alpha values all vary. For
// example, byte 40 is 280 mod 256, which is 24.
Bytes rgba_square() {
  Bytes pixels(32 * 32 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  return pixels;
}

TEST(DecodePng, ConvertsEveryColourTypeToRgba) {
  const Bytes rgba = rgba_square();
  // Two palette entries (RGBA), the second half transparent.
  const Bytes palette_map = {255, 0, 0, 255, 0, 0, 255, 128};
  // Indices 0,1,1,0 for the 2x2 image give red, half-transparent blue, half-transparent blue, red,
  // as the expected bytes below spell out.
  const Bytes indices = {0, 1, 1, 0};
  // Each grey value must come back repeated into R, G and B, with alpha 255. For example, 128
  // becomes 128,128,128,255.
  const Bytes grey = {0, 128, 255, 64, 32, 16};
  struct Case {
    const char* name;
    Bytes png;
    std::uint32_t width, height;
    Bytes expected;
  };
  const Case cases[] = {
      {"rgba", encode(32, 32, PNG_FORMAT_RGBA, rgba), 32, 32, rgba},
      {"palette", encode(2, 2, PNG_FORMAT_RGBA_COLORMAP, indices, palette_map), 2, 2,
       {255, 0, 0, 255, 0, 0, 255, 128, 0, 0, 255, 128, 255, 0, 0, 255}},
      {"grey", encode(3, 2, PNG_FORMAT_GRAY, grey), 3, 2,
       {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255, 64, 64, 64, 255, 32, 32, 32, 255, 16, 16, 16, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_png(c.png);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(decoded->rgba, c.expected);
  }
}

TEST(DecodePng, DamagedInputFailsWithTheDecodersText) {
  const Bytes good = encode(32, 32, PNG_FORMAT_RGBA, rgba_square());
  // Cutting the file to its first half ends the data partway through the image chunks.
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes corrupt = good;
  // A byte inside the first chunk after the header: its checksum no longer holds.
  corrupt[20] ^= 0xff;
  const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  struct Case {
    const char* name;
    Bytes png;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "invalid argument"},
      {"not a PNG", text, "Not a PNG file"},
      {"truncated", truncated, "read beyond end of data"},
      {"corrupt header chunk", corrupt, "CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_png(c.png);
    ASSERT_FALSE(decoded.ok());
    // Every failure must carry some text, checked before the specific substring below.
    EXPECT_FALSE(decoded.error().empty());
    EXPECT_THAT(decoded.error(), testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kalo::shell
