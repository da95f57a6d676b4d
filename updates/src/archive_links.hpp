// The links an extraction made, and where they lead: judged by the folders
// their targets name, followed through the other links of the same archive,
// whether or not anything exists where they point.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"
#include "kalo/updates/archive.hpp"

namespace kalo::updates::detail {

// Whether a symbolic link at entry_path (a clean entry path) pointing at
// target stays in the folder, read lexically and on its own. A chain of links
// can still lead out (d -> ., e -> d/..): LinkTable::check follows them.
bool link_stays_inside(std::string_view entry_path, std::string_view target);

// The symbolic links of the extracted tree by their clean paths (a hard link
// to one is the same link at another path), kept as entries replace each other.
class LinkTable {
 public:
  void add(const std::string& path, std::string target) { links_[path] = std::move(target); }
  // An entry of another kind, or another link, now has this path.
  void remove(const std::string& path) { links_.erase(path); }

  // Every link, followed through the links it passes, resolves inside the
  // folder; a ".." always leaves the folder named before it, as it does on
  // disk once that folder exists.
  Status check(InstallFault* fault) const;

 private:
  std::map<std::string, std::string> links_;
};

}  // namespace kalo::updates::detail
