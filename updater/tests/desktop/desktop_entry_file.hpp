// The key=value lines of one group of a desktop entry file ("Desktop Entry", or
// "Desktop Action <id>"), for tests that read or run a menu entry.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace kalo::test {

inline std::map<std::string, std::string> desktop_entry_group(const std::string& text, const std::string& group) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      inside = line == "[" + group + "]";
      continue;
    }
    const auto equals = line.find('=');
    if (inside && equals != std::string::npos && !line.starts_with("#")) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

}  // namespace kalo::test
