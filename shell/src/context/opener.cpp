/*
 * Opens addresses outside the shell. Two paths lead there: the open_url command, and a page script
 * (when enabled) that turns new-window link clicks into that command. Both end in open_url, which
 * checks the scheme and starts the configured opener program detached, with the address as its one
 * argument.
 */
#include "kalo/shell/opener.hpp"

#include <algorithm>
#include <array>

#include "kalo/shell/app.hpp"
#include "kalo/support/json.hpp"
#include "kalo/support/process.hpp"
#include "kalo/support/ascii.hpp"

namespace kalo::shell {
namespace {

// The opener accepts these schemes only: it hands the address to the desktop,
// which would just as well start a program for "file:" or a custom scheme.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http:", "https:", "mailto:", "tel:"};

// Catches primary-button clicks on links that would leave the page for a new
// window, once the page's own handlers have had their turn.
constexpr std::string_view kLinkInterceptionScript = R"js(
(function () {
  'use strict';
  const bridge = window.__KALO_IPC__;
  if (!bridge || window.__KALO_OPENER__) return;
  window.__KALO_OPENER__ = true;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start && start.closest('a[href]');
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    bridge.invoke('plugin:opener|open_url', { url: url.href }).catch(function (error) {
      console.error('open_url:', error);
    });
  });
})();
)js";

}  // namespace

bool openable_url(std::string_view url) {
  return std::any_of(kOpenableSchemes.begin(), kOpenableSchemes.end(),
                     [&](std::string_view scheme) { return kalo::ascii_istarts_with(url, scheme); });
}

Status open_url(std::string_view url, const OpenerSettings& settings) {
  if (!openable_url(url)) return fail("not an address the opener may open: " + std::string(url));
  return kalo::spawn_detached(settings.opener_program, {std::string(url)});
}

std::vector<std::string> OpenerPlugin::page_scripts() const {
  if (!settings_.intercept_links) return {};
  // The script checks defaultPrevented in a bubbling listener on window, so a page that handles
  // the click itself keeps it. It acts only on _blank links or Ctrl/Shift clicks.
  return {std::string(kLinkInterceptionScript)};
}

bool OpenerPlugin::handle(std::string_view command, Invocation& invocation, App&) {
  // Any other opener command is left to the caller by returning false.
  if (command != "open_url") return false;
  const std::string_view full = "plugin:opener|open_url";
  if (invocation.body.raw) {
    invocation.resolver.reject(invalid_argument_text(full, "url", "expected an object of arguments, found bytes"));
    return true;
  }
  // Text that does not parse is answered the same way as a missing url.
  auto args = kalo::json::parse(invocation.body.json);
  const kalo::json::Value* url = args ? args->find("url") : nullptr;
  if (url == nullptr || !url->is_string()) {
    invocation.resolver.reject(invalid_argument_text(full, "url", "missing or not a text"));
    return true;
  }
  if (auto opened = open_url(*url->as_string(), settings_); !opened) {
    invocation.resolver.reject(opened.error());
  } else {
    // Success resolves with JSON null; a failed start is rejected with the error text from
    // spawn_detached.
    invocation.resolver.resolve_json("null");
  }
  return true;
}

}  // namespace kalo::shell
