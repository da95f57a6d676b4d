// Taking an API request body as the route's payload, or the plain-text
// rejection that is answered instead of running the operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::updater::server {

inline constexpr std::size_t REQUEST_BODY_LIMIT_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t JSON_NESTING_LIMIT = 128;

inline constexpr std::string_view REJECTION_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view WRONG_CONTENT_TYPE_TEXT = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view BUFFER_FAILED_PREFIX = "Failed to buffer the request body: ";
inline constexpr std::string_view LENGTH_LIMIT_TEXT = "length limit exceeded";
inline constexpr std::string_view MALFORMED_JSON_PREFIX = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view WRONG_SHAPE_PREFIX = "Failed to deserialize the JSON body into the target type: ";

struct DownloadPayload {
  std::string firmwareUrl;
};

struct FlashPayload {
  std::string ip;
  std::string endpoint;
};

struct BodyRejection {
  enum class Kind { WrongContentType, BodyTooLarge, BodyUnreadable, MalformedJson, WrongShape };

  Kind kind;
  unsigned status;
  std::string text;

  static BodyRejection wrong_content_type();
  static BodyRejection body_too_large();
  static BodyRejection body_unreadable(std::string_view transport_error);
  static BodyRejection malformed_json(std::string_view description);
  static BodyRejection wrong_shape(std::string_view description);
};

// True when the Content-Type header value names JSON: application/json or
// application/<anything>+json, letter case ignored, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The JSON reading step, for a body that has passed the content-type check
// and the size limit.
Result<DownloadPayload, BodyRejection> read_download_payload(std::string_view body);
Result<FlashPayload, BodyRejection> read_flash_payload(std::string_view body);

}  // namespace kalo::updater::server
