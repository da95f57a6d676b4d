// Test pieces for the update framework: a temporary installed layout, release
// archives built in memory, a key pair made for the test, and a loopback feed.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/feed.hpp"
#include "kalo/updates/layout.hpp"
#include "../../support/tests/loopback_http_server.hpp"
#include "kalo/test/temp_dir.hpp"

namespace kalo::updates::test {

namespace fs = std::filesystem;

inline constexpr const char* kAppId = "kalo-test-app";

using kalo::test::TempDir;

// Lets an ordinary user reach `folder` (made inside the test's temporary
// folder) while it lives: the temporary folder gets search rights for others
// when it is this user's own, and gets its mode back afterwards. reachable()
// is false when a folder above it stays closed.
class ReachableByOthers {
 public:
  explicit ReachableByOthers(const fs::path& folder) : temp_(fs::temp_directory_path()) {
    struct stat st {};
    if (::stat(temp_.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IXOTH) == 0 &&
        ::chmod(temp_.c_str(), (st.st_mode & 07777) | S_IXOTH) == 0)
      restore_ = st.st_mode & 07777;
    ::chmod(folder.c_str(), 0755);
    reachable_ = true;
    for (fs::path f = folder.parent_path(); f.has_relative_path(); f = f.parent_path())
      if (::stat(f.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) reachable_ = false;
  }
  ~ReachableByOthers() {
    if (restore_) ::chmod(temp_.c_str(), *restore_);
  }
  ReachableByOthers(const ReachableByOthers&) = delete;
  ReachableByOthers& operator=(const ReachableByOthers&) = delete;
  bool reachable() const { return reachable_; }

 private:
  fs::path temp_;
  std::optional<mode_t> restore_;
  bool reachable_ = false;
};

// The user that permission tests run programs as when the tests run as root,
// who may read and write anything.
inline constexpr uid_t kOrdinaryUser = 65534;

// argv run as kOrdinaryUser when this process is root; as it is otherwise.
inline std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  const std::string id = std::to_string(kOrdinaryUser);
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

inline void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One archive entry as the test wants it, broken ones included.
struct Entry {
  Entry(std::string p, std::string d, mode_t t = AE_IFREG, mode_t m = 0644, std::string l = {}, bool h = false)
      : path(std::move(p)), data(std::move(d)), type(t), perm(m), link(std::move(l)), hard(h) {}
  std::string path;
  std::string data;
  mode_t type;
  mode_t perm;
  std::string link;  // symbolic link target, or hard link target when hard
  bool hard;
  la_int64_t sparse_size = -1;  // a sparse file of this size, its data at the start
};

inline Entry sparse_entry(std::string path, std::string data, la_int64_t size) {
  Entry e(std::move(path), std::move(data));
  e.sparse_size = size;
  return e;
}

// Whether the file system of folder holds a file of `size` bytes (as a hole).
inline bool file_system_holds(const fs::path& folder, la_int64_t size) {
  std::string name = (folder / "probe-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  const bool holds = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  ::unlink(name.c_str());
  return holds;
}

inline void write_entries(const fs::path& archive_path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, archive_path.c_str());
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hard) archive_entry_set_hardlink(entry, e.link.c_str());
    else if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.sparse_size >= 0                ? e.sparse_size
                                  : e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.data.size())
                                                                  : 0);
    if (e.sparse_size >= 0) archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A program that writes its working folder, arguments and one variable of its
// environment to a marker file and exits.
inline std::string marker_program(const fs::path& marker, std::string_view version) {
  return "#!/bin/sh\nprintf '%s\\n' \"" + std::string(version) + "\" \"$(pwd)\" \"$KALO_TEST_MARK\" \"$@\" > " +
         marker.string() + ".tmp && mv " + marker.string() + ".tmp " + marker.string() + "\n";
}

inline std::vector<Entry> release_entries(std::string_view version, const std::string& program,
                                          std::string_view id = kAppId) {
  return {{"manifest.json", write_manifest(Manifest{std::string(id), std::string(version), "bin/app"})},
          {"bin", "", AE_IFDIR, 0755},
          {"bin/app", program, AE_IFREG, 0755},
          {"Resources/appsettings.json", "{}"}};
}

// An installed layout under <data>/kalo-test-app with version `version`.
struct Installed {
  InstallLayout layout;
  fs::path exe;
};

inline Installed install_app(const fs::path& data_home, std::string_view version, const std::string& program,
                             const fs::path& helper = {}) {
  const fs::path archive = data_home / ("install-" + std::string(version) + ".tar.gz");
  auto entries = release_entries(version, program);
  if (!helper.empty()) entries.push_back({"bin/kalo-update-helper", read_text(helper), AE_IFREG, 0755});
  write_entries(archive, entries);
  auto layout = install_from_archive(archive, data_home);
  fs::remove(archive);
  if (!layout) throw std::runtime_error(layout.error());
  return {*layout, layout->version_folder(version) / "bin/app"};
}

// A feed folder served from 127.0.0.1: files by name, signed with the test's key.
class FeedServer {
 public:
  FeedServer()
      : keys_(*generate_key_pair()),
        server_([this](const kalo::test::Request& r) { return answer(r); }) {}

  const KeyPair& keys() const { return keys_; }
  std::string url() const { return server_.url("/feed"); }
  kalo::test::LoopbackHttpServer& server() { return server_; }

  // Signs and publishes the feed text as it is.
  void publish_feed(const std::string& text) {
    set_file("feed.json", text);
    set_file("feed.json.sig", *sign_message(keys_.private_key, text));
  }
  ReleaseRecord publish_archive(const std::string& version, const fs::path& archive) {
    const std::string name = std::string(kAppId) + "-" + version + ".tar.gz";
    const std::string bytes = read_text(archive);
    set_file(name, bytes);
    return ReleaseRecord{version, name, bytes.size(), sha256_hex(bytes)};
  }
  void set_file(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = kalo::test::http_reply(200, "OK", bytes);
  }
  void set_reply(const std::string& name, kalo::test::Reply reply) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(reply);
  }

 private:
  kalo::test::Reply answer(const kalo::test::Request& r) {
    std::lock_guard lock(mutex_);
    const std::string prefix = "/feed/";
    if (r.target.starts_with(prefix)) {
      auto it = files_.find(r.target.substr(prefix.size()));
      if (it != files_.end()) return it->second;
    }
    return kalo::test::http_reply(404, "Not Found", "missing");
  }

  KeyPair keys_;
  std::mutex mutex_;
  std::map<std::string, kalo::test::Reply> files_;
  kalo::test::LoopbackHttpServer server_;
};

}  // namespace kalo::updates::test
