/*
 * Builds the client settings for the platform the launcher was compiled for, from the constants in
 * settings.hpp. On Apple systems it also fills the install settings, so a missing client gets
 * downloaded and installed. Elsewhere install stays empty and the system's package manager is
 * expected to provide the client. The browser opener also differs: a program on Apple systems, the
 * desktop's scheme handler otherwise.
 */
#include "tailscale/settings.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tailscale/install.hpp"
#include "tailscale/login.hpp"

namespace kalo::tailscale {

std::filesystem::path temporary_folder() {
  if (const char* folder = std::getenv("TMPDIR"); folder != nullptr && *folder != '\0') return folder;
#if defined(__APPLE__)
  char buffer[1024];
  const std::size_t length = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  // confstr returns the size it needs including the terminating null, or 0 on failure, so a value
  // over sizeof buffer means the path was cut off and is not used.
  if (length > 0 && length <= sizeof buffer) return buffer;
#endif
  return "/tmp";
}

ClientSettings platform_client_settings() {
  ClientSettings settings;
  settings.cli = TAILSCALE_CLI_PATH;
#if defined(KALO_LAUNCHER_TEST_HOOKS)
  // Only in builds with test hooks, and only when the variable is set and non-empty, is the client
  // replaced by a fake.
  if (const char* fake = std::getenv("KALO_TEST_TAILSCALE_CLI"); fake != nullptr && *fake != '\0') settings.cli = fake;
#endif
  settings.login_url_marker = TAILSCALE_LOGIN_URL_MARKER;
#if defined(__APPLE__)
  settings.opener = program_opener(BROWSER_OPENER);
#else
  settings.opener = open_with_scheme_handler;
#endif
  settings.up_decision_timeout = UP_DECISION_TIMEOUT;
#if defined(__APPLE__)
  InstallSettings install;
  install.package_url = TAILSCALE_PKG_URL;
  install.temp_dir = temporary_folder();
  install.connect_timeout = PACKAGE_CONNECT_TIMEOUT;
  install.post_install_delay = POST_INSTALL_DELAY;
  install.osascript = OSASCRIPT_PATH;
  // Binds the fixed pkgutil path and expected signer, so tests can substitute a check that takes
  // the package path alone.
  install.check_signature = [](const std::filesystem::path& package) {
    return check_package_signature(PKGUTIL_PATH, TAILSCALE_PKG_SIGNER, package);
  };
  settings.install = std::move(install);
#endif
  return settings;
}

}  // namespace kalo::tailscale
