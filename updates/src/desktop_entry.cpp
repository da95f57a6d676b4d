/*
 * Reads a release's desktop folder, which holds a JSON menu entry and icons named by their size,
 * and turns it into a freedesktop desktop entry. The entry and the icons are installed into the
 * hicolor theme under the data folder. A JSON record in the install root lists every entry id and
 * icon size ever written. It is written before the files, so remove_desktop_entry can delete
 * exactly those. Without a readable record, removal rebuilds the names from each version's desktop
 * folder. install_application installs from the archive and then writes the menu entry.
 */
#include "kalo/updates/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include "kalo/support/json.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/utf8.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/feed.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

// Caps: 64 KiB for the entry JSON and the record, 4 MiB for each icon.
constexpr std::size_t kEntryLimit = 64 * 1024;
constexpr std::size_t kIconLimit = 4 * 1024 * 1024;
constexpr std::string_view kIconTheme = "hicolor";

// Reads in 8 KiB pieces and fails as soon as the total passes limit, so a too-large file is never
// read to its end. Exactly limit bytes is allowed.
Result<std::string> read_limited(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  // The stream's open leaves the system's reason in errno.
  if (!in) return fail("Cannot read " + path.string() + ": " + last_os_error_text());
  std::string bytes;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return fail(path.string() + " is too large");
  }
  if (in.bad()) return fail("Cannot read " + path.string());
  return bytes;
}

// Non-empty well-formed UTF-8 without control characters: what a menu shows
// and a desktop entry can hold on one line.
bool is_entry_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Only a sequence's first byte is tested for control characters. In UTF-8 every byte below
    // 0x80 is a sequence of its own, and continuation bytes are all 0x80 or above.
    if (byte < 0x20 || byte == 0x7f) return false;
    const std::size_t length = utf8_sequence_length(text, at);
    // A length of zero means the bytes at this position are not well-formed UTF-8.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

bool is_category(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// One to five digits with no leading zero: "32" passes, but "0", "032" and "100000" fail.
bool is_number(std::string_view digits) {
  return !digits.empty() && digits.size() <= 5 && digits.front() != '0' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "32x32" or "32x32@2": a size folder of the icon theme.
bool is_icon_size(std::string_view size) {
  // For "32x32@2", at is 5, base is "32x32" and the scale is "2". With no '@', substr takes the
  // whole text. A side of the 'x' that is left empty fails is_number.
  const std::size_t at = size.find('@');
  const std::string_view base = size.substr(0, at);
  if (at != std::string_view::npos && !is_number(size.substr(at + 1))) return false;
  const std::size_t x = base.find('x');
  return x != std::string_view::npos && is_number(base.substr(0, x)) && is_number(base.substr(x + 1));
}

Result<std::optional<std::string>> optional_text(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  // A missing key and a null value both mean no text. Anything else present must be one-line text.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string() || !is_entry_text(*value->as_string()))
    return fail("The menu entry's " + std::string(key) + " is no one-line text");
  return std::optional<std::string>(*value->as_string());
}

// The string escapes of a desktop entry value; the text has no control characters.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One quoted argument of Exec: the quoting rule first, then the value's own
// escapes, then the field-code escape of "%".
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : escape_value(quoted)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Menu entry ids and the icon sizes written for each.
using MenuNames = std::map<std::string, std::set<std::string>>;

fs::path menu_record_file(const fs::path& root) { return root / std::string(kMenuRecordFileName); }

// The record's names, each checked as install checks them, so a changed
// record cannot name any other file. Nothing when there is no record that reads.
std::optional<MenuNames> read_menu_record(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(menu_record_file(root), ec)) return std::nullopt;
  auto text = read_limited(menu_record_file(root), kEntryLimit);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  const json::Value* entries = parsed ? parsed->find("entries") : nullptr;
  if (!entries || !entries->is_array()) return std::nullopt;
  MenuNames names;
  for (const json::Value& entry : *entries->as_array()) {
    const json::Value* id = entry.find("id");
    // Ids that are not plain file names are skipped. An entry without icons still keeps its id,
    // with no sizes, so its desktop file is removed.
    if (!id || !id->is_string() || !is_plain_file_name(*id->as_string())) continue;
    std::set<std::string>& sizes = names[*id->as_string()];
    const json::Value* icons = entry.find("icons");
    if (!icons || !icons->is_array()) continue;
    for (const json::Value& size : *icons->as_array())
      if (size.is_string() && is_icon_size(*size.as_string())) sizes.insert(*size.as_string());
  }
  return names;
}

Status write_menu_record(const fs::path& root, const MenuNames& names) {
  json::Array entries;
  for (const auto& [id, sizes] : names) {
    json::Array icons(sizes.begin(), sizes.end());
    entries.push_back(json::Object{{"id", id}, {"icons", std::move(icons)}});
  }
  return write_file_atomically(menu_record_file(root), json::write(json::Object{{"entries", std::move(entries)}}));
}

// Removes one file that an install wrote; a missing one was removed already.
void remove_written(const fs::path& path, std::vector<fs::path>& removed, std::string& first_error) {
  // A missing file is passed over quietly. Only the first other error is kept, and removal goes on
  // past it.
  if (::unlink(path.c_str()) == 0) {
    removed.push_back(path);
  } else if (errno != ENOENT && first_error.empty()) {
    first_error = "Cannot remove " + path.string() + ": " + last_os_error_text();
  }
}

}  // namespace

Result<std::optional<DesktopData>> read_desktop_data(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::optional<DesktopData>();
  // Once the desktop folder exists, its entry file must be there and readable.
  auto text = read_limited(folder / std::string(kDesktopEntryFileName), kEntryLimit);
  if (!text) return fail(text.error());
  auto entry = json::parse(*text);
  if (!entry) return fail("The menu entry is malformed: " + entry.error().text());
  if (!entry->is_object()) return fail("The menu entry is malformed: no object");

  DesktopData data;
  const json::Value* id = entry->find("id");
  if (!id || !id->is_string() || !is_plain_file_name(*id->as_string()))
    return fail("The menu entry's id is no plain name");
  data.id = *id->as_string();
  const json::Value* name = entry->find("name");
  if (!name || !name->is_string() || !is_entry_text(*name->as_string()))
    return fail("The menu entry's name is no one-line text");
  data.name = *name->as_string();
  auto comment = optional_text(*entry, "comment");
  if (!comment) return fail(comment.error());
  data.comment = *comment;
  auto wm_class = optional_text(*entry, "startup_wm_class");
  if (!wm_class) return fail(wm_class.error());
  data.startup_wm_class = *wm_class;
  // Categories are optional, and null counts as missing. Each one present must be letters, digits
  // or '-'.
  if (const json::Value* categories = entry->find("categories"); categories && !categories->is_null()) {
    if (!categories->is_array()) return fail("The menu entry's categories are no list");
    for (const json::Value& category : *categories->as_array()) {
      if (!category.is_string() || !is_category(*category.as_string()))
        return fail("The menu entry's categories hold something that is no category name");
      data.categories.push_back(*category.as_string());
    }
  }

  const fs::path icons = folder / std::string(kDesktopIconsFolderName);
  // Every file in the icons folder must be a regular file named <size>.png. lstat makes a link not
  // count as regular, and any other file fails the whole read.
  if (fs::exists(icons, ec)) {
    for (auto it = fs::directory_iterator(icons, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string file = it->path().filename().string();
      const std::string size = file.ends_with(".png") ? file.substr(0, file.size() - 4) : std::string();
      struct stat st {};
      if (!is_icon_size(size) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("The menu entry's icon " + kalo::quoted(file) + " is no <size>.png file");
      data.icons.push_back({size, it->path()});
    }
    if (ec) return fail("Cannot read " + icons.string() + ": " + ec.message());
    // The sizes are compared as strings, so "128x128" sorts before "32x32".
    std::sort(data.icons.begin(), data.icons.end(),
              [](const DesktopIcon& a, const DesktopIcon& b) { return a.size < b.size; });
  }
  return std::optional<DesktopData>(std::move(data));
}

Result<std::string> desktop_entry_text(const DesktopData& data, const fs::path& program) {
  // A menu runs the entry from a folder of its own choosing.
  if (!program.is_absolute())
    return fail("The program's path " + kalo::quoted(program.string()) + " is not absolute; a menu entry needs one");
  if (!is_entry_text(program.string()))
    return fail("The program's path " + kalo::quoted(program.string()) + " cannot be named in a menu entry");
  // Icon= names the id, which matches the <id>.png files that install writes. Each category is
  // followed by ';'.
  std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_value(data.name) + "\n";
  if (data.comment) text += "Comment=" + escape_value(*data.comment) + "\n";
  text += "Exec=" + exec_argument(program.string()) + "\n";
  if (!data.icons.empty()) text += "Icon=" + data.id + "\n";
  text += "Terminal=false\n";
  if (!data.categories.empty()) {
    text += "Categories=";
    for (const std::string& category : data.categories) text += category + ";";
    text += "\n";
  }
  if (data.startup_wm_class) text += "StartupWMClass=" + escape_value(*data.startup_wm_class) + "\n";
  return text;
}

Status install_desktop_entry(const InstallLayout& layout, const fs::path& data_home) {
  auto data = read_desktop_data(layout.version_folder(layout.installed.version) / std::string(kDesktopFolderName));
  if (!data) return fail(data.error());
  if (!*data) return success();
  // Exec names the program through current_link() rather than through the version folder that the
  // data was read from.
  auto text = desktop_entry_text(**data, layout.current_link() / layout.installed.exe);
  if (!text) return fail(text.error());

  // Recorded before anything is written: an install that stops half-way has
  // its files named all the same. Earlier installs' names are kept.
  MenuNames names = read_menu_record(layout.root).value_or(MenuNames{});
  std::set<std::string>& sizes = names[(*data)->id];
  for (const DesktopIcon& icon : (*data)->icons) sizes.insert(icon.size);
  // If the record cannot be written, nothing else is written.
  if (auto s = write_menu_record(layout.root, names); !s) return s;

  std::error_code ec;
  const fs::path theme = data_home / "icons" / std::string(kIconTheme);
  for (const DesktopIcon& icon : (*data)->icons) {
    auto bytes = read_limited(icon.file, kIconLimit);
    if (!bytes) return fail(bytes.error());
    const fs::path folder = theme / icon.size / "apps";
    fs::create_directories(folder, ec);
    if (ec) return fail("Cannot create " + folder.string() + ": " + ec.message());
    if (auto s = write_file_atomically(folder / ((*data)->id + ".png"), *bytes); !s) return s;
  }
  // Icon themes look for new files when the theme folder's time changes.
  if (!(*data)->icons.empty()) ::utimensat(AT_FDCWD, theme.c_str(), nullptr, 0);

  const fs::path applications = data_home / "applications";
  fs::create_directories(applications, ec);
  if (ec) return fail("Cannot create " + applications.string() + ": " + ec.message());
  // The desktop file is written last, after its icons.
  return write_file_atomically(applications / ((*data)->id + ".desktop"), *text);
}

Result<InstallLayout> install_application(const fs::path& archive, const fs::path& given_data_home, bool allow_older) {
  if (given_data_home.empty()) return fail("The data folder is empty; name the folder to install into");
  // The installation and its menu entry name the folder by its absolute path,
  // never one relative to where the command ran.
  std::error_code ec;
  // For example, "data" run from /home/u becomes /home/u/data, and lexically_normal drops "." and
  // ".." parts.
  const fs::path data_home = fs::absolute(given_data_home, ec).lexically_normal();
  if (ec) return fail("Cannot find the data folder " + given_data_home.string() + ": " + ec.message());
  auto layout = install_from_archive(archive, data_home, allow_older);
  if (!layout) return layout;
  // This fails only after the application is installed, and its message says so.
  if (auto s = install_desktop_entry(*layout, data_home); !s)
    return fail("Installed " + layout->installed.id + " " + layout->installed.version +
                ", but its menu entry was not written: " + s.error());
  return layout;
}

std::string installed_text(const InstallLayout& layout) {
  return "Installed " + layout.installed.id + " " + layout.installed.version + " in " + layout.root.string();
}

Status remove_desktop_entry(const fs::path& root, const fs::path& data_home, std::vector<fs::path>& removed) {
  std::optional<MenuNames> names = read_menu_record(root);
  std::string unknown;
  // Without a record, the names come from the desktop folder of each version under versions/.
  if (!names) {
    names.emplace();
    std::error_code ec;
    for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto data = read_desktop_data(it->path() / std::string(kDesktopFolderName));
      // What a version that cannot be read wrote cannot be told: it stays, and is said.
      if (!data && unknown.empty())
        unknown = "The menu entry and icons of " + it->path().string() + " stay: their names cannot be read: " +
                  data.error();
      if (!data || !*data) continue;
      std::set<std::string>& sizes = (*names)[(*data)->id];
      for (const DesktopIcon& icon : (*data)->icons) sizes.insert(icon.size);
    }
  }
  std::string first_error;
  const fs::path theme = data_home / "icons" / std::string(kIconTheme);
  bool icon_removed = false;
  for (const auto& [id, sizes] : *names) {
    remove_written(data_home / "applications" / (id + ".desktop"), removed, first_error);
    for (const std::string& size : sizes) {
      // Whether this unlink removed anything shows in the growth of removed.
      const std::size_t before = removed.size();
      remove_written(theme / size / "apps" / (id + ".png"), removed, first_error);
      icon_removed = icon_removed || removed.size() != before;
    }
  }
  // The size folders that install made for the icons go when nothing else is
  // in them (rmdir removes only an empty folder).
  std::set<std::string> all_sizes;
  for (const auto& [id, sizes] : *names) all_sizes.insert(sizes.begin(), sizes.end());
  // apps/ is removed first, and the size folder only once apps/ is gone. Folders that still hold
  // other icons stay.
  for (const std::string& size : all_sizes)
    if (::rmdir((theme / size / "apps").c_str()) == 0) ::rmdir((theme / size).c_str());
  // Icon themes look for changed files when the theme folder's time changes.
  if (icon_removed) ::utimensat(AT_FDCWD, theme.c_str(), nullptr, 0);
  // A removal error is reported before the note about unreadable versions. Both are reported only
  // after everything removable has been removed.
  if (first_error.empty()) first_error = unknown;
  if (!first_error.empty()) return fail(first_error);
  return success();
}

}  // namespace kalo::updates
