/*
 * Decides from a request head alone what the server does: plan_request checks the host, answers
 * preflights, reduces the target to a path, and then answers at once, rejects an API request
 * before its body is read, or asks for the payload to be read. Reply keeps its headers as an
 * ordered list with case-insensitive replacement and its body as owned text or a view of static
 * bytes; the reply helpers set Content-Type, and add_cross_origin_headers adds the cross-origin
 * headers later, in make_response.
 */
#include "routes.hpp"

#include <algorithm>

#include "body.hpp"
#include "files.hpp"
#include "reply.hpp"
#include "kalo/support/ascii.hpp"

namespace kalo::updater::server {

namespace {

constexpr std::string_view DOWNLOAD_PATH = "/api/download_firmware";
constexpr std::string_view FLASH_PATH = "/api/flash_device";
constexpr std::string_view ALLOW_API = "POST";
constexpr std::string_view ALLOW_FILES = "GET,HEAD";

// The origin-form of the target ("/path?query"): absolute-form targets are
// reduced to their path and query; anything else ("*") has none.
std::optional<std::string_view> origin_form(std::string_view target) {
  if (target.starts_with('/')) return target;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return std::string_view("/");
  if (target[path_start] == '?') return std::nullopt;  // "/?query" would need a new string; no client sends this
  return target.substr(path_start);
}

// "/a?b" gives "/a"; a target without "?" is returned whole.
std::string_view path_of(std::string_view origin_form_target) {
  return origin_form_target.substr(0, origin_form_target.find('?'));
}

// The authority of an absolute-form target ("http://host:port/path"), which
// stands in for the Host header; nothing for other forms.
std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool name_allowed(std::string_view host, const ServerConfig& config) {
  return std::any_of(config.allowed_hosts.begin(), config.allowed_hosts.end(),
                     [&](const std::string& allowed) { return kalo::ascii_iequals(host, allowed); });
}

bool host_allowed(const RequestHead& head, const ServerConfig& config) {
  // An absolute-form target names the server it is meant for, like Host does.
  if (const auto authority = target_authority(head.target)) {
    const std::string_view target(head.target);
    const std::string_view scheme = target.substr(0, target.find("://"));
    if (!kalo::ascii_iequals(scheme, "http") || !name_allowed(*authority, config)) return false;
  }
  // A request without Host (HTTP/1.0) names no other site.
  return std::all_of(head.hosts.begin(), head.hosts.end(), [&](std::string_view host) {
    return std::any_of(config.allowed_hosts.begin(), config.allowed_hosts.end(),
                       [&](const std::string& allowed) { return kalo::ascii_iequals(host, allowed); });
  });
}

// An empty text body.
Reply empty_reply(unsigned status) { return Reply{status, {}, std::string()}; }

Reply method_not_allowed(std::string_view allow) {
  Reply reply = empty_reply(405);
  reply.set_header("Allow", std::string(allow));
  return reply;
}

Reply file_reply(const FileAnswer& answer) {
  // The body stays a view of the table's bytes, so nothing is copied.
  Reply reply{answer.status, {}, answer.body};
  reply.set_header("Content-Type", std::string(answer.content_type));
  return reply;
}

Reply rejection_reply(const BodyRejection& rejection) { return plain_text_reply(rejection.status, rejection.text); }

}  // namespace

// Owned text is returned as is; a byte span is viewed as chars over the same memory.
std::string_view Reply::body_bytes() const {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  const auto& bytes = std::get<std::span<const unsigned char>>(body);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Replaces the first name that matches ignoring letter case, keeping its position; otherwise the
// header is appended.
void Reply::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (kalo::ascii_iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The first match ignoring letter case, or null.
const std::string* Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (kalo::ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

Reply plain_text_reply(unsigned status, std::string text) {
  Reply reply{status, {}, std::move(text)};
  reply.set_header("Content-Type", std::string(REJECTION_CONTENT_TYPE));
  return reply;
}

Reply json_reply(unsigned status, std::string json) {
  Reply reply{status, {}, std::move(json)};
  reply.set_header("Content-Type", std::string(API_REPLY_CONTENT_TYPE));
  return reply;
}

// The origin must equal an allowed origin exactly, letter case included. Vary is set on every
// reply; OPTIONS replies allow any method and header, all others expose every header.
void add_cross_origin_headers(Reply& reply, const RequestHead& head, const ServerConfig& config) {
  if (head.origin && std::find(config.allowed_origins.begin(), config.allowed_origins.end(), *head.origin) !=
                         config.allowed_origins.end()) {
    reply.set_header("Access-Control-Allow-Origin", std::string(*head.origin));
  }
  reply.set_header("Vary", std::string(VARY_VALUE));
  if (head.method == "OPTIONS") {
    reply.set_header("Access-Control-Allow-Methods", "*");
    reply.set_header("Access-Control-Allow-Headers", "*");
  } else {
    reply.set_header("Access-Control-Expose-Headers", "*");
  }
}

Plan plan_request(const RequestHead& head, const ServerConfig& config) {
  // The host check comes first, so even a preflight from a refused host gets the 403.
  if (!host_allowed(head, config)) return {Plan::Kind::Answer, plain_text_reply(403, std::string(FORBIDDEN_HOST_TEXT))};

  // The cross-origin layer answers every preflight itself, on any path.
  if (head.method == "OPTIONS") return {Plan::Kind::Answer, empty_reply(200)};

  const auto target = origin_form(head.target);
  // Targets with no origin form, such as "*", get 404.
  if (!target) return {Plan::Kind::Answer, empty_reply(404)};
  const std::string_view path = path_of(*target);

  if (path == DOWNLOAD_PATH || path == FLASH_PATH) {
    // GET on an API path gives 405 with "Allow: POST".
    if (head.method != "POST") return {Plan::Kind::Answer, method_not_allowed(ALLOW_API)};
    const ApiRoute route = path == DOWNLOAD_PATH ? ApiRoute::Download : ApiRoute::Flash;
    // Content type first, then size; neither reads the body.
    if (!is_json_content_type(head.content_type)) {
      return {Plan::Kind::Reject, rejection_reply(BodyRejection::wrong_content_type()), route};
    }
    // Only a declared length is checked here; REQUEST_BODY_LIMIT_BYTES is 2 MiB, so a
    // Content-Length of 2097153 is rejected with 413.
    if (head.content_length && *head.content_length > REQUEST_BODY_LIMIT_BYTES) {
      return {Plan::Kind::Reject, rejection_reply(BodyRejection::body_too_large()), route};
    }
    // No reply yet: the caller reads the body and produces the answer.
    return {Plan::Kind::ReadPayload, Reply{}, route};
  }

  // "/" and the wildcard "/*file" (every longer path, slashes included).
  if (head.method != "GET" && head.method != "HEAD") return {Plan::Kind::Answer, method_not_allowed(ALLOW_FILES)};
  if (path == "/") return {Plan::Kind::Answer, file_reply(index_handler(config.assets))};
  // The whole target is passed, so static_handler strips the query and fragment itself.
  return {Plan::Kind::Answer, file_reply(static_handler(*target, config.assets))};
}

}  // namespace kalo::updater::server
