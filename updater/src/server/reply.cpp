/*
 * Serialises the API reply as compact JSON with both values quoted by the JSON library, and maps
 * an operation result to 200 or 500.
 */
#include "reply.hpp"

#include "kalo/support/json.hpp"

namespace kalo::updater::server {

std::string ApiReply::to_json() const {
  return "{\"message\":" + kalo::json::quote(message) + ",\"status\":" + kalo::json::quote(status) + "}";
}

ApiAnswer build_api_reply(const OperationResult& result) {
  if (result.ok()) return {200, ApiReply{result.value(), std::string(STATUS_SUCCESS)}};
  return {500, ApiReply{result.error(), std::string(STATUS_ERROR)}};
}

}  // namespace kalo::updater::server
