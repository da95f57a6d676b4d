// Installing the client where the launcher does it itself: the package is
// downloaded over HTTPS, written privately into the temporary folder, checked
// and installed with administrator rights.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "tailscale/error.hpp"
#include "tailscale/settings.hpp"

namespace kalo::tailscale {

// Skips everything when the client is present. Otherwise downloads, writes,
// checks and installs the package, then waits the post-install delay. Joins
// that run at the same time share one installation. Where settings.install is
// empty a missing client is an error that names the system's package manager.
boost::asio::awaitable<Outcome<Unit>> ensure_tailscale_installed(const ClientSettings& settings);

// One GET over HTTPS only (redirects too, at most 10); the whole body. Blocks.
Outcome<std::string> download_package(const std::string& url, const std::string& ca_file,
                                      std::chrono::seconds connect_timeout);

// The file that write_package_file made.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Writes bytes to a new private file in folder (created exclusively, never
// through a link, mode 0600) and renames it onto folder/name.
Outcome<FileIdentity> write_package_file(const std::filesystem::path& folder, const std::string& name,
                                         const std::string& bytes);

// Fails unless path is still that file: a regular file, not a link, owned by
// this process's user.
Outcome<Unit> check_own_package(const std::filesystem::path& path, const FileIdentity& identity);

// The system's package-signature check: pkgutil must report a signature whose
// first certificate belongs to signer.
Outcome<Unit> check_package_signature(const std::filesystem::path& pkgutil, const std::string& signer,
                                      const std::filesystem::path& package);

// The script handed to osascript: `installer -pkg '<package>' -target /` run
// with administrator privileges, quoted for the shell and then for AppleScript.
std::string installer_script(const std::filesystem::path& package);

// Runs osascript with "-e" and installer_script(package); waits. Blocks.
Outcome<Unit> run_installer(const std::filesystem::path& osascript, const std::filesystem::path& package);

}  // namespace kalo::tailscale
