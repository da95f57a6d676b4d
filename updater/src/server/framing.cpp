/*
 * Converts between Beast messages and the router's types: head_of copies the parts plan_request
 * uses, framing_ambiguous and expects_continue inspect raw headers before routing, and
 * make_response adds cross-origin headers to a Reply and wraps its body in a Beast response.
 */
#include "framing.hpp"

#include <string_view>

#include "kalo/support/os_error.hpp"

namespace kalo::updater::server {

namespace beast = boost::beast;
namespace http = beast::http;

std::string error_text(const boost::system::error_code& ec) {
  // System-category codes get the OS text via os_error_text; all other categories use the
  // library's message.
  if (ec.category() == boost::system::system_category()) return kalo::os_error_text(ec.value());
  return ec.message();
}

RequestHead head_of(const RequestMessage& request, const HeadParser& parser) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  // Every Host field is kept, since host_allowed checks each; the loop walks the same-named fields
  // that follow the first one found.
  for (auto it = request.find(http::field::host); it != request.end() && it->name() == http::field::host; ++it) {
    head.hosts.emplace_back(it->value());
  }
  // Only the first Origin and the first Content-Type are kept.
  if (auto it = request.find(http::field::origin); it != request.end()) head.origin = std::string(it->value());
  if (auto it = request.find(http::field::content_type); it != request.end()) {
    head.content_type = std::string(it->value());
  }
  // Taken from the parser, so it stays empty when the request declared no length.
  if (auto length = parser.content_length()) head.content_length = *length;
  return head;
}

bool framing_ambiguous(const RequestMessage& request) {
  // No Transfer-Encoding means Content-Length alone frames the body, or there is none.
  auto it = request.find(http::field::transfer_encoding);
  if (it == request.end()) return false;
  if (request.count(http::field::content_length) > 0) return true;
  // Several Transfer-Encoding fields are joined with commas, so the last coding across all of them
  // is checked: "gzip, chunked" gives false, "chunked, gzip" gives true.
  std::string codings;
  for (; it != request.end() && it->name() == http::field::transfer_encoding; ++it) {
    if (!codings.empty()) codings += ',';
    codings += std::string(it->value());
  }
  std::string_view last(codings);
  if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return !beast::iequals(last, "chunked");
}

bool expects_continue(const RequestMessage& request) {
  auto it = request.find(http::field::expect);
  // Only the first Expect field is compared, ignoring letter case.
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

Response make_response(Reply& reply, const RequestHead& head, unsigned version, bool keep_alive,
                       const ServerConfig& config) {
  // Added before the headers are copied, so they go out with the rest.
  add_cross_origin_headers(reply, head, config);
  const std::string_view body = reply.body_bytes();
  Response response;
  response.version(version);
  response.result(reply.status);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = {body.data(), body.size()};
  // Set from the body size, the full size, for every answer.
  response.content_length(body.size());
  response.keep_alive(keep_alive);
  return response;
}

}  // namespace kalo::updater::server
