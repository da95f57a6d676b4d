// The JSON reply of the two API routes.
#pragma once

#include <string>
#include <string_view>

#include "operation.hpp"

namespace kalo::updater::server {

inline constexpr std::string_view API_REPLY_CONTENT_TYPE = "application/json";
inline constexpr std::string_view STATUS_SUCCESS = "success";
inline constexpr std::string_view STATUS_ERROR = "error";

struct ApiReply {
  std::string message;
  std::string status;

  // {"message":...,"status":...}, compact, members in this order.
  std::string to_json() const;
};

struct ApiAnswer {
  unsigned http_status;
  ApiReply reply;
};

// 200 with "success" for a success text, 500 with "error" for an error text.
ApiAnswer build_api_reply(const OperationResult& result);

}  // namespace kalo::updater::server
