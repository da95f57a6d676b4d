// What the server answers to a request head, before any body is read: the
// Host check, the cross-origin preflight, the route table with its methods,
// the file routes, and for the API routes the content-type and size checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server.hpp"

namespace kalo::updater::server {

inline constexpr std::string_view FORBIDDEN_HOST_TEXT = "403 Forbidden: unexpected Host header";
inline constexpr std::string_view VARY_VALUE = "origin, access-control-request-method, access-control-request-headers";

// Owns its texts: the parser that read them is handed on to read the body.
struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;  // every Host header
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, std::span<const unsigned char>> body;

  std::string_view body_bytes() const;
  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

enum class ApiRoute { Download, Flash };

struct Plan {
  enum class Kind {
    Answer,      // the reply is complete; the request's body is not needed
    Reject,      // a body rejection sent before the body is read
    ReadPayload  // read the body (up to the limit), then run the API route
  };
  Kind kind;
  Reply reply;
  ApiRoute route = ApiRoute::Download;
};

Plan plan_request(const RequestHead& head, const ServerConfig& config);

// The cross-origin headers that every answer carries.
void add_cross_origin_headers(Reply& reply, const RequestHead& head, const ServerConfig& config);

Reply plain_text_reply(unsigned status, std::string text);
Reply json_reply(unsigned status, std::string json);

}  // namespace kalo::updater::server
