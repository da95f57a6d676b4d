#include "kalo/shell/image.hpp"

#include <png.h>

#include <new>
#include <string>

namespace kalo::shell {

Result<Image> decode_png(std::span<const std::uint8_t> png) {
  // libpng's simplified interface catches its own errors (it longjmps only within
  // its C frames) and leaves the text in `message`, so a corrupt or cut file comes
  // back here as a failure.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    std::string text = image.message;
    png_image_free(&image);
    return fail(std::move(text));
  }
  image.format = PNG_FORMAT_RGBA;
  Image decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  try {
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return fail("the image is too large: " + std::to_string(image.width) + " x " + std::to_string(image.height));
  }
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    std::string text = image.message;
    png_image_free(&image);
    return fail(std::move(text));
  }
  png_image_free(&image);
  return decoded;
}

}  // namespace kalo::shell
