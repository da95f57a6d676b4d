// `icon`: a PNG as 8-bit RGBA pixels.
#include <png.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "generator.hpp"

namespace kalo::context_generator {

// Decodes a PNG file through libpng's simplified API and writes a C++ source holding its pixels as
// constant data. Asking for PNG_FORMAT_RGBA with a row stride of 0 yields packed rows of four
// bytes per pixel, so a 32×32 icon gives 4096 bytes, printed 16 per line. The extern declaration
// ahead of the definition gives the const IconImage external linkage. Decode failures throw Failed
// with libpng's message, and the output goes through write_if_changed.
int generate_icon(const fs::path& png, const std::string& ns, const std::string& symbol, const fs::path& out_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string bytes = read_file(png);
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw Failed(png.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) throw Failed(png.string() + ": " + image.message);

  std::ostringstream o;
  o << header("icon", png.generic_string());
  o << "#include \"kalo/shell/context.hpp\"\n\nnamespace " << ns << " {\nnamespace {\n\n"
    << "constexpr std::uint8_t " << symbol << "_rgba[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) o << (i % 16 == 0 ? "\n    " : " ") << unsigned{rgba[i]} << ",";
  o << "\n};\n\n}  // namespace\n\nextern constinit const kalo::shell::IconImage " << symbol << ";\n"
    << "constinit const kalo::shell::IconImage " << symbol << " = {" << symbol << "_rgba, " << image.width << "u, "
    << image.height << "u};\n\n}  // namespace " << ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

}  // namespace kalo::context_generator
