#include "tray_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::shell::gtk {
namespace {

// The same length as the names mkdtemp makes from the pattern.
constexpr std::size_t kTrayFolderNameSize = kTrayFolderPrefix.size() + 6;

bool is_tray_folder_name(std::string_view name) {
  return name.size() == kTrayFolderNameSize && name.starts_with(kTrayFolderPrefix);
}

// True when the folder's owner file exists and no process holds its lock.
bool owner_gone(const std::string& folder) {
  const std::string owner = folder + "/" + std::string(kTrayOwnerFile);
  const kalo::UniqueFd fd(::open(owner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

void remove_stale_tray_folders(const std::string& base) {
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return;
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_tray_folder_name(name)) continue;
    const std::string folder = base + "/" + std::string(name);
    struct stat info {};
    // Only real folders of this user: never a link, never another user's.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me) continue;
    if (!owner_gone(folder)) continue;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ::closedir(listing);
}

Result<std::string> create_tray_folder(const std::string& base) {
  remove_stale_tray_folders(base);
  std::string folder = base + "/" + std::string(kTrayFolderPrefix) + "XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) {
    return fail("cannot create a folder for the tray icons in " + kalo::quoted(base) + ": " + kalo::os_error_text(errno));
  }
  // Locked under another name and then renamed: the owner file is never seen
  // unlocked while this process runs. The descriptor stays open (and the lock
  // held) until the process ends.
  const std::string pending = folder + "/" + std::string(kTrayOwnerFile) + ".new";
  kalo::UniqueFd fd(::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0 ||
      ::rename(pending.c_str(), (folder + "/" + std::string(kTrayOwnerFile)).c_str()) != 0) {
    const std::string cause = kalo::os_error_text(errno);
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return fail("cannot lock the tray icons' folder " + kalo::quoted(folder) + ": " + cause);
  }
  (void)fd.release();  // held, and the lock with it, for the rest of the process
  return folder;
}

}  // namespace kalo::shell::gtk
