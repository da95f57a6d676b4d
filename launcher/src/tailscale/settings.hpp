// What the network client helpers are run with: the client's program, the
// login marker, the browser opener and, where the launcher installs the client
// itself, the package download and installation. The public entries pass
// platform_client_settings(); tests pass their own paths and servers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tailscale/error.hpp"

namespace kalo::tailscale {

// The values a user or peer can see.
#if defined(__APPLE__)
inline constexpr const char* TAILSCALE_CLI_PATH = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
// Returns once the browser has been started.
inline constexpr const char* BROWSER_OPENER = "/usr/bin/open";
#else
inline constexpr const char* TAILSCALE_CLI_PATH = "/usr/bin/tailscale";
// Elsewhere the login page goes to the desktop's handler for the URL's scheme
// (open_with_scheme_handler): xdg-open runs the browser in the foreground on
// desktops it does not know, and Debian's /usr/bin/open is an unrelated program.
#endif
inline constexpr const char* TAILSCALE_PKG_URL = "https://pkgs.tailscale.com/stable/Tailscale-latest-macos-pkg";
inline constexpr const char* TAILSCALE_LOGIN_URL_MARKER = "https://login.tailscale.com/a/";
inline constexpr const char* PACKAGE_FILE_NAME = "Tailscale.pkg";
// At its absolute path: one found on the search path could be a planted program
// that asks for the administrator's password.
inline constexpr const char* OSASCRIPT_PATH = "/usr/bin/osascript";
inline constexpr const char* PKGUTIL_PATH = "/usr/sbin/pkgutil";
inline constexpr const char* TAILSCALE_PKG_SIGNER = "Developer ID Installer: Tailscale Inc.";
inline constexpr std::chrono::milliseconds POST_INSTALL_DELAY{5000};
// `up` prints its login URL within seconds; one that says nothing for this long
// is stuck (a login that waits for the user never ends by itself).
inline constexpr std::chrono::milliseconds UP_DECISION_TIMEOUT{30000};
inline constexpr std::chrono::seconds PACKAGE_CONNECT_TIMEOUT{30};

// Starts the browser on a URL and returns once it has been started, or fails
// with the cause.
using BrowserOpener = std::function<Status(const std::string& url)>;

// Checks the downloaded package before it is installed.
using SignatureCheck = std::function<Outcome<Unit>(const std::filesystem::path& package)>;

struct InstallSettings {
  std::string package_url;
  std::filesystem::path temp_dir;
  std::string ca_file;  // empty: the system's trust store
  std::chrono::seconds connect_timeout{PACKAGE_CONNECT_TIMEOUT};
  std::chrono::milliseconds post_install_delay{POST_INSTALL_DELAY};
  std::filesystem::path osascript;
  SignatureCheck check_signature;
};

struct ClientSettings {
  std::filesystem::path cli;
  std::string login_url_marker;
  BrowserOpener opener;
  std::chrono::milliseconds up_decision_timeout{UP_DECISION_TIMEOUT};
  // Nothing where the launcher does not install the client (Linux: the
  // system's package manager does).
  std::optional<InstallSettings> install;
};

// The temporary folder: TMPDIR when set, else the system's per-user folder
// where there is one, else /tmp.
std::filesystem::path temporary_folder();

ClientSettings platform_client_settings();

}  // namespace kalo::tailscale
