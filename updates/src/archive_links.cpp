#include "archive_links.hpp"

#include <algorithm>
#include <vector>

#include "archive_faults.hpp"

namespace kalo::updates::detail {

namespace {

// As many links as the system follows in one path before it gives up (ELOOP).
constexpr int kMostLinksFollowed = 40;

// The parts of a path in the order they are walked, "." and empty ones left out.
void push_parts(std::string_view path, std::vector<std::string_view>& pending) {
  const std::size_t first = pending.size();
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") pending.push_back(part);
    start = end + 1;
  }
  // A stack: the next part to walk is the last one.
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
}

enum class Resolution { inside, outside, loop };

// Walks the link's own path from the top of the folder. Every name walked is
// looked up in the table first: a link is replaced by its target, walked from
// the folder that holds it, so the path walked so far only ever names folders
// (or nothing yet), never a link, and each ".." takes the last name off it.
Resolution resolve(const std::map<std::string, std::string>& links, const std::string& link) {
  std::vector<std::string_view> pending;
  push_parts(link, pending);
  std::string walked;
  std::vector<std::size_t> lengths;  // of `walked` before each of its names
  int followed = 0;
  while (!pending.empty()) {
    const std::string_view part = pending.back();
    pending.pop_back();
    if (part == "..") {
      if (lengths.empty()) return Resolution::outside;
      walked.resize(lengths.back());
      lengths.pop_back();
      continue;
    }
    const std::size_t before = walked.size();
    if (!walked.empty()) walked += '/';
    walked += part;
    const auto found = links.find(walked);
    if (found == links.end()) {
      lengths.push_back(before);
      continue;
    }
    if (++followed > kMostLinksFollowed) return Resolution::loop;
    walked.resize(before);
    const std::string& target = found->second;
    if (target.empty() || target.front() == '/') return Resolution::outside;
    push_parts(target, pending);
  }
  return Resolution::inside;
}

}  // namespace

bool link_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = static_cast<int>(std::count(entry_path.begin(), entry_path.end(), '/'));
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Status LinkTable::check(InstallFault* fault) const {
  for (const auto& link : links_) {
    const std::string& path = link.first;
    switch (resolve(links_, path)) {
      case Resolution::inside:
        break;
      case Resolution::outside:
        return release_fault("The archive has a link leaving its folder: " + path, fault);
      case Resolution::loop:
        return release_fault("The archive has a link that cannot be resolved: " + path, fault);
    }
  }
  return success();
}

}  // namespace kalo::updates::detail
