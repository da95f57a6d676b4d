// Build-time generator of a program's application-context data. It turns the page
// folder, the window icon, the permission manifests with the capability, and the shell
// configuration into C++ sources of constant data, so that nothing is read from disk
// when the program runs.
//
//   kalo-context-generator pages         --dir D --namespace N --symbol S --out F
//   kalo-context-generator plain-pages   [--dir D] --namespace N --symbol S --out F
//   kalo-context-generator icon          --png P --namespace N --symbol S --out F
//   kalo-context-generator permissions   --capability C [--capability C2 ...] --namespace N --out F M1.json M2.json ...
//   kalo-context-generator configuration --config C --program P --namespace N --out F
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "generator.hpp"

using namespace kalo::context_generator;

namespace {

struct Arguments {
  std::string mode;
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positional;

  const std::string& one(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end() || found->second.size() != 1) throw Failed("expected one --" + name);
    return found->second.front();
  }
  std::vector<fs::path> paths(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end()) return {};
    return {found->second.begin(), found->second.end()};
  }
};

Arguments parse_arguments(int argc, char** argv) {
  if (argc < 2) throw Failed("usage: kalo-context-generator pages|plain-pages|icon|permissions|configuration [options]");
  Arguments a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc) throw Failed(arg + " needs a value");
      a.options[arg.substr(2)].emplace_back(argv[++i]);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments a = parse_arguments(argc, argv);
    if (a.mode == "pages") return generate_pages(a.one("dir"), a.one("namespace"), a.one("symbol"), a.one("out"));
    if (a.mode == "plain-pages") {
      const std::vector<fs::path> dir = a.paths("dir");
      if (dir.size() > 1) throw Failed("expected at most one --dir");
      return generate_plain_pages(dir.empty() ? nullptr : &dir.front(), a.one("namespace"), a.one("symbol"), a.one("out"));
    }
    if (a.mode == "icon") return generate_icon(a.one("png"), a.one("namespace"), a.one("symbol"), a.one("out"));
    if (a.mode == "permissions") {
      std::vector<fs::path> manifests(a.positional.begin(), a.positional.end());
      return generate_permissions(manifests, a.paths("capability"), a.one("namespace"), a.one("out"));
    }
    if (a.mode == "configuration")
      return generate_configuration(a.one("config"), a.one("program"), a.one("namespace"), a.one("out"));
    throw Failed("unknown mode " + a.mode);
  } catch (const std::exception& e) {
    std::cerr << "kalo-context-generator: " << e.what() << "\n";
    return 1;
  }
}
