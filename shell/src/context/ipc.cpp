/*
 * Builds the fixed error texts for commands, quotes text as JSON after replacing invalid UTF-8,
 * and gives resolvers a shared answer that is delivered only once.
 */
#include "kalo/shell/ipc.hpp"

#include "kalo/support/json.hpp"
#include "kalo/support/utf8.hpp"

namespace kalo::shell {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " +
         std::string(reason);
}

std::string json_string(std::string_view text) { return kalo::json::quote(kalo::utf8_lossy(text)); }

Resolver::Resolver(std::shared_ptr<Sink> sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Resolver::answer(bool ok, std::string json) const {
  // The exchange lets only the first answer through across all resolvers sharing this state; later
  // answers, and a resolver without state or sink, do nothing.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink->answer(ok, std::move(json));
}

}  // namespace kalo::shell
