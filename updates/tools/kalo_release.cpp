// kalo-release: the maker's tool to publish releases.
//
//   kalo-release keygen <private key file>          new key pair; prints the public key
//   kalo-release pack --id <id> --version <v> --program <file> [--helper <file>]
//                     [--resources <folder>] [--desktop <folder>] --out <folder>
//                                                   writes <folder>/<id>-<v>.tar.gz; --desktop adds
//                                                   the menu entry's data (desktop_entry.hpp)
//   kalo-release feed --key <private key file> --out <folder> <archive>…
//                                                   writes feed.json and feed.json.sig
//   kalo-release install [--force] <archive> <data folder>
//                                                   first installation with its menu entry
//                                                   (as the helper does); an older version than
//                                                   the installed one only with --force
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/support/console.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/desktop_entry.hpp"
#include "kalo/updates/feed.hpp"
#include "kalo/updates/layout.hpp"
#include "kalo/updates/version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalo;
using namespace kalo::updates;

// Each command's usage: its own error, and a line of --help.
constexpr std::string_view kKeygenUsage = "kalo-release keygen <private key file>";
constexpr std::string_view kPackUsage =
    "kalo-release pack --id <id> --version <v> --program <file> [--helper <file>] [--resources <folder>] "
    "[--desktop <folder>] --out <folder>";
constexpr std::string_view kFeedUsage = "kalo-release feed --key <private key file> --out <folder> <archive>…";
constexpr std::string_view kInstallUsage = "kalo-release install [--force] <archive> <data folder>";

std::string usage(std::string_view command) { return "usage: " + std::string(command); }

// Prints the text with the tool's name in front and returns 1, so each command can end with
// `return error(...)` and hand that exit status on to main.
int error(const std::string& text) {
  console_error_line("kalo-release: " + text);
  return 1;
}

// --name value pairs, flags that take no value, and the plain arguments in order.
constexpr std::string_view kFlags[] = {"--force"};

// Parsed command arguments: a repeated --name keeps its last value, and flags are stored without
// their leading dashes (so "--force" becomes "force").
struct Options {
  std::map<std::string, std::string> named;
  std::set<std::string> flags;
  std::vector<std::string> plain;
  // Points into `named` while this Options lives, or is null when the name was not given, which
  // lets callers test for presence and read the value in one step.
  const std::string* get(const std::string& name) const {
    auto it = named.find(name);
    return it == named.end() ? nullptr : &it->second;
  }
};

// Walks the arguments once, left to right; for example "--out dist a.tar.gz --force" gives named
// out=dist, plain [a.tar.gz] and flags {force}.
Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::find(std::begin(kFlags), std::end(kFlags), args[i]) != std::end(kFlags)) {
      o.flags.insert(args[i].substr(2));
    } else if (args[i].starts_with("--")) {
      if (i + 1 >= args.size()) return fail(args[i] + " needs a value");
      // Takes the next argument as the value even when it starts with "--" itself, then skips it.
      o.named[args[i].substr(2)] = args[i + 1];
      ++i;
    } else {
      o.plain.push_back(args[i]);
    }
  }
  return o;
}

// Writes a new private key to the one plain argument and prints the matching public key; an
// existing file is never overwritten.
int keygen(const Options& o) {
  if (o.plain.size() != 1) return error(usage(kKeygenUsage));
  const fs::path path = o.plain[0];
  if (fs::exists(path)) return error(path.string() + " exists already; not overwritten");
  auto pair = generate_key_pair();
  if (!pair) return error(pair.error());
  // With mask 077 the stream creates the file as 0600 rather than the usual 0644, and the old mask
  // is restored before any error return.
  const mode_t old_mask = ::umask(077);  // the private key is for its owner only
  std::ofstream out(path, std::ios::binary);
  out << pair->private_key << '\n';
  out.close();
  ::umask(old_mask);
  // Checked after close, so a write that fails only when flushed is still reported.
  if (!out) return error("cannot write " + path.string());
  console_line(pair->public_key);
  return 0;
}

// Copies a file or a whole folder, keeping symbolic links as links and creating the target's
// parent first; it returns 0 or error's 1 so callers chain it with `if (int rc = ...)`.
int copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return error("cannot copy " + from.string() + ": " + ec.message());
  return 0;
}

// Builds the release tree in a staging folder inside --out, writes its manifest, packs it into
// <id>-<version>.tar.gz and removes the staging folder again.
int pack(const Options& o) {
  const std::string* id = o.get("id");
  const std::string* version = o.get("version");
  const std::string* program = o.get("program");
  const std::string* out = o.get("out");
  if (!id || !version || !program || !out)
    return error(usage(kPackUsage));
  if (!is_plain_file_name(*id)) return error("the id must be a plain name");
  if (!shell::SemanticVersion::parse(*version)) return error("the version must be a semantic version");
  const std::string* desktop = o.get("desktop");
  if (desktop) {
    // Checked here, so a release never carries data its installation refuses.
    auto data = read_desktop_data(*desktop);
    if (!data) return error(*desktop + ": " + data.error());
    if (!*data) return error(*desktop + " does not exist");
  }
  std::error_code ec;
  // The staging folder is cleared first, so files left by an earlier interrupted run of the same
  // id and version are not packed.
  const fs::path staging = fs::path(*out) / (".pack-" + *id + "-" + *version);
  fs::remove_all(staging, ec);
  fs::create_directories(staging / "bin", ec);
  // The manifest records the program under bin/ by its file name alone; for example --program
  // build/myapp is packed and started as bin/myapp.
  const std::string exe = "bin/" + fs::path(*program).filename().string();
  if (int rc = copy_into(*program, staging / exe)) return rc;
  if (const std::string* helper = o.get("helper"))
    if (int rc = copy_into(*helper, staging / "bin" / std::string(kHelperProgramName))) return rc;
  if (const std::string* resources = o.get("resources"))
    if (int rc = copy_into(*resources, staging / "Resources")) return rc;
  if (desktop)
    if (int rc = copy_into(*desktop, staging / std::string(kDesktopFolderName))) return rc;
  std::ofstream(staging / std::string(kManifestFileName)) << write_manifest(Manifest{*id, *version, exe});
  const fs::path archive = fs::path(*out) / (*id + "-" + *version + ".tar.gz");
  Status written = write_archive(staging, archive);
  // Staging is removed before the result is checked, so it goes away on failure too.
  fs::remove_all(staging, ec);
  if (!written) return error(written.error());
  auto digest = digest_file(archive);
  if (!digest) return error(digest.error());
  // The size and SHA-256 printed here come from the same digest_file call that feed uses for its
  // release records.
  console_line(archive.string() + " " + std::to_string(digest->size) + " " + digest->sha256);
  return 0;
}

// Reads each archive's manifest for its id and version, digests the archive and lists it under its
// file name, then signs the feed text and writes both files into --out.
int feed(const Options& o) {
  const std::string* key_file = o.get("key");
  const std::string* out = o.get("out");
  if (!key_file || !out) return error(usage(kFeedUsage));
  std::ifstream key_in(*key_file, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // A missing file fails to open without reaching end of file, so it is reported; a file read
  // through to its end passes this check.
  if (!key_in.eof() && !key_in) return error("cannot read " + *key_file);
  Feed document;
  for (const std::string& archive : o.plain) {
    auto text = read_archive_file(archive, kManifestFileName);
    if (!text) return error(text.error());
    auto manifest = parse_manifest(*text);
    if (!manifest) return error(archive + ": " + manifest.error());
    // The first archive fixes the feed's application, and each later one must carry the same id.
    if (!document.app.empty() && document.app != manifest->id) return error(archive + " belongs to another application");
    document.app = manifest->id;
    auto digest = digest_file(archive);
    if (!digest) return error(digest.error());
    const std::string name = fs::path(archive).filename().string();
    if (!is_plain_file_name(name)) return error(archive + ": the archive needs a plain file name");
    document.releases.push_back(ReleaseRecord{manifest->version, name, digest->size, digest->sha256});
  }
  // With no archives the feed lists no releases, and --id alone names the application.
  if (document.app.empty()) {
    const std::string* id = o.get("id");
    if (!id) return error("a feed without archives needs --id <id>");
    document.app = *id;
  }
  const std::string text = write_feed(document);
  // The signature covers exactly the bytes written to the feed file below.
  auto signature = sign_message(key, text);
  if (!signature) return error(signature.error());
  // Each file is replaced atomically on its own; the feed is written before its signature.
  if (auto s = write_file_atomically(fs::path(*out) / std::string(kFeedFileName), text); !s) return error(s.error());
  if (auto s = write_file_atomically(fs::path(*out) / std::string(kSignatureFileName), *signature); !s)
    return error(s.error());
  return 0;
}

// Needs exactly the archive and the data folder; --force is passed through to install_application
// as a boolean.
int install(const Options& o) {
  if (o.plain.size() != 2) return error(usage(kInstallUsage));
  auto layout = install_application(o.plain[0], o.plain[1], o.flags.count("force") != 0);
  if (!layout) return error(layout.error());
  console_line(installed_text(*layout));
  return 0;
}

}  // namespace

// The first argument picks the command and the rest go through one shared parser, so a malformed
// option is reported even before an unknown command is.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return error("usage: kalo-release keygen|pack|feed|install …");
  if (args[0] == "--help" || args[0] == "-h") {
    std::string all = usage(kKeygenUsage);
    // The seven spaces line later usages up under the text that follows "usage: ".
    for (std::string_view command : {kPackUsage, kFeedUsage, kInstallUsage}) all += "\n       " + std::string(command);
    console_line(all);
    return 0;
  }
  const std::string command = args[0];
  auto options = parse_options({args.begin() + 1, args.end()});
  if (!options) return error(options.error());
  if (command == "keygen") return keygen(*options);
  if (command == "pack") return pack(*options);
  if (command == "feed") return feed(*options);
  if (command == "install") return install(*options);
  return error("unknown command " + command);
}
