// For tests of a system without WebKitGTK: hides its library files from this
// process and every process it starts afterwards, in a mount namespace of the
// process's own (root only). Each library folder that holds them is overlaid with
// a folder whose whiteouts remove those names; everything else stays visible.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::test {

inline bool is_webkit_library(std::string_view name) {
  return name.starts_with("libwebkit2gtk-4.1.so") || name.starts_with("libjavascriptcoregtk-4.1.so");
}

// The folders (by their real path) that hold WebKit's library files: the
// library roots and the folders right inside them (multiarch folders).
inline std::set<std::filesystem::path> webkit_library_folders() {
  namespace fs = std::filesystem;
  std::set<fs::path> found;
  auto look_into = [&found](const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (is_webkit_library(entry.path().filename().string())) {
        found.insert(fs::canonical(folder, error));
        return;
      }
    }
  };
  for (const char* root : {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/local/lib"}) {
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;
    look_into(root);
    for (const auto& entry : fs::directory_iterator(root, error)) {
      if (entry.is_directory(error) && !entry.is_symlink(error)) look_into(entry.path());
    }
  }
  return found;
}

// Empty on success, else why the files could not be hidden. `scratch` is a
// folder of the test's own on a file system that overlayfs takes as upper layer.
inline std::string hide_webkit_libraries(const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) return "needs root for a mount namespace of its own";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const auto folders = webkit_library_folders();
  if (folders.empty()) return "no WebKit library files found";
  int index = 0;
  for (const fs::path& folder : folders) {
    const fs::path upper = scratch / ("upper" + std::to_string(index));
    const fs::path work = scratch / ("work" + std::to_string(index));
    ++index;
    std::error_code error;
    fs::create_directories(upper, error);
    fs::create_directories(work, error);
    std::vector<fs::path> hidden;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (!is_webkit_library(name)) continue;
      // A character device 0:0 in the upper layer is overlayfs's whiteout.
      if (::mknod((upper / name).c_str(), S_IFCHR | 0600, ::makedev(0, 0)) != 0) {
        return "whiteout " + name + ": " + std::strerror(errno);
      }
      hidden.push_back(folder / name);
    }
    const std::string options =
        "lowerdir=" + folder.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
      return "overlay on " + folder.string() + ": " + std::strerror(errno);
    }
    for (const fs::path& path : hidden) {
      if (fs::exists(fs::symlink_status(path, error))) return path.string() + " is still there";
    }
  }
  return "";
}

}  // namespace kalo::test
