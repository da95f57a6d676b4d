// The drawn images have the formats their users rely on: the launcher decodes the
// tray images as 32 x 32 RGBA, the page shows the logo at its canvas size.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Returns the whole file as bytes; a file that cannot be opened yields an empty string, which the
// size assertion then rejects.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads four bytes starting at `at` as one big-endian number; for example, bytes 00 00 01 F4 give
// 500.
std::uint32_t big_endian(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(LauncherArtwork, PngHeadersSayRgbaOfTheRightSize) {
  const fs::path tray = KALO_TRAY_ICON_DIR, bundle = KALO_BUNDLE_ICON_DIR, page = KALO_CONTEXT_PAGE_DIR;
  struct Case {
    fs::path file;
    std::uint32_t width, height;
  } const cases[] = {
      {tray / "launch.png", 32, 32},          {tray / "update.png", 32, 32},
      {tray / "connect.png", 32, 32},         {tray / "disconnect.png", 32, 32},
      {tray / "quit.png", 32, 32},            {tray / "tray.png", 32, 32},
      {bundle / "32x32.png", 32, 32},         {bundle / "128x128.png", 128, 128},
      {bundle / "128x128@2x.png", 256, 256},  {page / "assets/kalo.png", 500, 532},
      {page / "assets/icon_square.png", 532, 532},
  };
  for (const auto& c : cases) {
    const std::string bytes = read_file(c.file);
    // Asserts there are more than 33 bytes: the 8-byte signature, the chunk length and type, the
    // 13 IHDR data bytes and the 4-byte CRC, so every offset read below exists.
    ASSERT_GT(bytes.size(), 33u) << c.file;
    // The 8-byte PNG signature comes first, and the IHDR chunk type sits at bytes 12–15.
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.file;
    EXPECT_EQ(bytes.substr(12, 4), "IHDR") << c.file;
    EXPECT_EQ(big_endian(bytes, 16), c.width) << c.file;
    EXPECT_EQ(big_endian(bytes, 20), c.height) << c.file;
    // IHDR layout: byte 24 is the bit depth, byte 25 the colour type (6 is RGBA) and byte 28 the
    // interlace method (0 is none).
    EXPECT_EQ(static_cast<int>(bytes[24]), 8) << c.file << ": bit depth";
    EXPECT_EQ(static_cast<int>(bytes[25]), 6) << c.file << ": colour type";
    EXPECT_EQ(static_cast<int>(bytes[28]), 0) << c.file << ": interlace";
  }
  // The window icon is the tray picture.
  EXPECT_EQ(read_file(bundle / "32x32.png"), read_file(tray / "tray.png"));
  // The .icns and .ico files are only checked for being over 1000 bytes; file_size throws if
  // either file is missing.
  for (const char* packaged : {"icon.icns", "icon.ico"}) EXPECT_GT(fs::file_size(bundle / packaged), 1000u) << packaged;
}

}  // namespace
