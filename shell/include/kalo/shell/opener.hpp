// The URL-opener plug-in: opens web and mail addresses with the desktop's opener,
// and, with link interception on, hands links that would open a new window (target
// "_blank", or Ctrl/Shift held) to it instead of navigating the shell's window.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalo/shell/plugin.hpp"
#include "kalo/support/result.hpp"

namespace kalo::shell {

struct OpenerSettings {
  bool intercept_links = false;
  std::string opener_program = "xdg-open";  // looked up on PATH
};

// Schemes that open_url accepts and that link interception catches.
bool openable_url(std::string_view url);

// Starts the opener on `url` without waiting for it.
Status open_url(std::string_view url, const OpenerSettings& settings = {});

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(OpenerSettings settings = {}) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override;
  bool handle(std::string_view command, Invocation& invocation, App& app) override;

 private:
  OpenerSettings settings_;
};

}  // namespace kalo::shell
