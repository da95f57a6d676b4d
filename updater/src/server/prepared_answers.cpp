#include "prepared_answers.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <sstream>

#include "download.hpp"
#include "kalo/support/file_io.hpp"

namespace kalo::updater::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// An unnamed file holding the bytes, or none (then they are written from
// memory). One in the temporary folder comes first: a disk file system's
// page cache holds it in large pages, which sendfile walks with a fraction
// of the lookups an in-memory file's small pages cost. Nothing is left
// behind: the file never has a name.
UniqueFd unnamed_file(std::string_view bytes) {
  UniqueFd fd(::open(temporary_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) fd.reset(::memfd_create("kalo-answer", MFD_CLOEXEC));
  if (!fd || !kalo::write_all(fd.get(), bytes)) return UniqueFd();
  return fd;
}

}  // namespace

PreparedAnswers::PreparedAnswers(const ServerConfig& config) {
  if (config.allowed_hosts.empty()) return;
  prepare("/", config);
  for (const AssetEntry& entry : config.assets) prepare("/" + std::string(entry.path), config);
}

const PreparedAnswer* PreparedAnswers::find(const RequestMessage& request, const HeadParser& parser,
                                            const ServerConfig& config) const {
  if (answers_.empty() || request.method() != http::verb::get || request.version() != 11 || !parser.is_done() ||
      !request.keep_alive()) {
    return nullptr;
  }
  const auto found = answers_.find(request.target());
  if (found == answers_.end()) return nullptr;
  if (request.count(http::field::host) != 1 || request.count(http::field::origin) != 0 ||
      request.count(http::field::transfer_encoding) != 0) {
    return nullptr;
  }
  const std::string_view host = request.find(http::field::host)->value();
  const bool allowed = std::any_of(config.allowed_hosts.begin(), config.allowed_hosts.end(),
                                   [&](const std::string& name) { return beast::iequals(host, name); });
  return allowed ? &found->second : nullptr;
}

void PreparedAnswers::prepare(std::string target, const ServerConfig& config) {
  RequestHead head;
  head.method = "GET";
  head.target = target;
  head.hosts = {config.allowed_hosts.front()};
  Plan plan = plan_request(head, config);
  if (plan.kind != Plan::Kind::Answer) return;
  const Response response = make_response(plan.reply, head, 11, true, config);
  std::ostringstream bytes;
  bytes << response;
  PreparedAnswer answer;
  answer.bytes = std::move(bytes).str();
  answer.size = answer.bytes.size();
  if (answer.size >= SENDFILE_MIN_BYTES) answer.fd = unnamed_file(answer.bytes);
  if (answer.fd) answer.bytes = std::string();
  answers_.emplace(std::move(target), std::move(answer));
}

}  // namespace kalo::updater::server
