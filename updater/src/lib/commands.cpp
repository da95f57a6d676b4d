/*
 * Serves the page's two firmware commands. dispatch_command matches the command name and spawns a
 * coroutine for it on the shell's run time. Each coroutine decodes its texts with decode_arguments
 * and rejects the invocation at the first bad key. Otherwise it runs the operation against the
 * AppState it fetches from the app and passes the resulting text, unchanged, to answer. The
 * download is awaited as a coroutine, while the flash is handed to run_blocking.
 */
#include "commands.hpp"

#include <memory>

#include "app_state.hpp"
#include "download.hpp"
#include "flash.hpp"
#include "kalo/support/json.hpp"

namespace kalo::updater {
namespace {

// Only values that are neither null nor a text reach this function, so its answer completes an
// error message.
std::string found_kind(const kalo::json::Value& value) {
  if (value.is_bool()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "something else";
}

void answer(const kalo::shell::Resolver& resolver, const OperationResult& result) {
  if (result) {
    resolver.resolve(result.value());
  } else {
    resolver.reject(result.error());
  }
}

boost::asio::awaitable<void> download_firmware(kalo::shell::Invocation invocation, kalo::shell::App& app) {
  auto args = decode_arguments(DOWNLOAD_FIRMWARE_COMMAND, invocation.body, DOWNLOAD_FIRMWARE_KEYS);
  if (!args) {
    invocation.resolver.reject(args.error());
    co_return;
  }
  std::shared_ptr<AppState> state = app.state<AppState>();
  // Index 0 is firmwareUrl, the only key in DOWNLOAD_FIRMWARE_KEYS.
  std::string url = std::move(args->at(0));
  auto download = core_download_firmware_async(std::move(url), std::move(state));
  OperationResult result = co_await std::move(download);
  answer(invocation.resolver, result);
}

boost::asio::awaitable<void> flash_device(kalo::shell::Invocation invocation, kalo::shell::App& app) {
  auto args = decode_arguments(FLASH_DEVICE_COMMAND, invocation.body, FLASH_DEVICE_KEYS);
  if (!args) {
    invocation.resolver.reject(args.error());
    co_return;
  }
  std::shared_ptr<AppState> state = app.state<AppState>();
  // Positions follow FLASH_DEVICE_KEYS: 0 is ip, 1 is endpoint. The captured shared_ptr keeps the
  // AppState alive for the whole blocking call.
  auto operation = [ip = std::move(args->at(0)), endpoint = std::move(args->at(1)), state] {
    return core_flash_device(ip, endpoint, *state);
  };
  OperationResult result = co_await app.runtime().run_blocking(std::move(operation));
  answer(invocation.resolver, result);
}

}  // namespace

kalo::Result<std::vector<std::string>> decode_arguments(std::string_view command, const kalo::shell::InvokeBody& body,
                                                        std::span<const std::string_view> keys) {
  // When there are no keys, the body is never read, so even raw bytes succeed.
  if (keys.empty()) return std::vector<std::string>{};
  if (body.raw) {
    return kalo::fail(kalo::shell::invalid_argument_text(command, keys.front(),
                                                         "expected an object of arguments, found raw bytes"));
  }
  auto parsed = kalo::json::parse(body.json);
  const kalo::json::Value empty = kalo::json::Object{};
  // Text that fails to parse or is not an object counts as an empty object. For example, the body
  // "[1]" with keys ip and endpoint fails with "the key is missing" for ip.
  const kalo::json::Value& object = parsed && parsed->is_object() ? parsed.value() : empty;
  std::vector<std::string> texts;
  for (std::string_view key : keys) {
    const kalo::json::Value* value = object.find(key);
    if (value == nullptr) return kalo::fail(kalo::shell::invalid_argument_text(command, key, "the key is missing"));
    if (value->is_null()) {
      return kalo::fail(kalo::shell::invalid_argument_text(command, key, "expected a text, found null"));
    }
    if (!value->is_string()) {
      return kalo::fail(kalo::shell::invalid_argument_text(command, key, "expected a text, found " + found_kind(*value)));
    }
    texts.push_back(*value->as_string());
  }
  return texts;
}

// On a match, the invocation is moved into the task, so the caller's object is left moved-from.
bool dispatch_command(kalo::shell::Invocation& invocation, kalo::shell::App& app) {
  const std::string& name = invocation.command;
  if (name == FLASH_DEVICE_COMMAND) {
    app.runtime().spawn(flash_device(std::move(invocation), app));
    return true;
  }
  if (name == DOWNLOAD_FIRMWARE_COMMAND) {
    app.runtime().spawn(download_firmware(std::move(invocation), app));
    return true;
  }
  return false;
}

}  // namespace kalo::updater
