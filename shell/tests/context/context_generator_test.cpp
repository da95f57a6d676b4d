// kalo-context-generator run as the build runs it, on small folders and
// files of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kalo/support/child.hpp"
#include "kalo/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Finished {
  int code = -1;
  std::string err;
};

// Runs the generator named by the KALO_CONTEXT_GENERATOR macro with `args`, piping standard output
// and standard error so both are captured. If the child cannot be run, the launch error text
// becomes `err` and the code is -1. A run that ends without an exit code also reports -1, through
// value_or.
Finished generator(std::vector<std::string> args) {
  kalo::Command command{KALO_CONTEXT_GENERATOR, std::move(args)};
  command.out = kalo::Stdio::pipe;
  command.err = kalo::Stdio::pipe;
  auto output = kalo::run_to_end(command);
  if (!output) return {-1, output.error()};
  return {output->status.code.value_or(-1), output->err};
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ContextGenerator : public ::testing::Test {
 protected:
  // "same-page" is a recursive copy of "page", so the two folders hold identical files and differ
  // only in the folder name passed as an argument.
  void SetUp() override {
    write(root_ / "page/index.html", "<!doctype html><script>go()</script>");
    write(root_ / "page/assets/app.js", "function go() {}");
    fs::copy(root_ / "page", root_ / "same-page", fs::copy_options::recursive);
  }
  // dir_ must be declared before root_, because root_'s initializer reads dir_.path() and members
  // are constructed in declaration order.
  kalo::test::TempDir dir_{"kalo-generator"};
  const fs::path root_ = dir_.path();
};

// A run with the same inputs and arguments leaves the output alone (the
// marker written after it stays); any argument that shows in the output
// makes it new, though no page file changed.
TEST_F(ContextGenerator, PagesFollowTheirArgumentsAsWellAsTheFiles) {
  const fs::path out = root_ / "out/page_files.cpp";
  // Every run writes to the same output file, so each case below is measured against the file the
  // previous run left.
  const auto pages = [&](const std::string& dir, const std::string& ns, const std::string& symbol) {
    return generator({"pages", "--dir", (root_ / dir).string(), "--namespace", ns, "--symbol", symbol, "--out",
                      out.string()});
  };
  ASSERT_EQ(pages("page", "one::ns", "first").code, 0);
  const std::string marker = "// left by the test\n";
  // The marker is appended after the generator has finished. If a later run leaves the file
  // untouched, the file still ends with the marker. If the run rewrites the file, the marker is
  // gone.
  std::ofstream(out, std::ios::app) << marker;

  struct Case {
    const char* dir;
    const char* ns;
    const char* symbol;
    bool rewritten;
    const char* expected;
  } cases[] = {
      {"page", "one::ns", "first", false, "namespace one::ns {"},
      {"page", "two::ns", "first", true, "namespace two::ns {"},
      {"page", "two::ns", "second", true, "ShellAssetTable second = {"},
      {"same-page", "two::ns", "second", true, "same-page"},
      {"same-page", "two::ns", "second", false, "same-page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.ns + " " + c.symbol);
    const Finished run = pages(c.dir, c.ns, c.symbol);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string text = read(out);
    EXPECT_NE(text.find(c.expected), std::string::npos);
    EXPECT_EQ(text.ends_with(marker), !c.rewritten);
    // The marker is put back after each rewrite, so the next case again starts from a file that
    // ends with it.
    if (c.rewritten) std::ofstream(out, std::ios::app) << marker;
  }

  // With the arguments unchanged, changing only the contents of one page file must still produce
  // new output.
  write(root_ / "same-page/assets/app.js", "function go() { return 1; }");
  ASSERT_EQ(pages("same-page", "two::ns", "second").code, 0);
  EXPECT_FALSE(read(out).ends_with(marker)) << "a changed file makes the output new";
}

// Faults of the input files end the run with status 1 and say where.
TEST_F(ContextGenerator, BadConfigurationsAreRefusedWithTheirPlace) {
  // program.json is valid and stays the same throughout, so every failure comes from config.json
  // alone.
  write(root_ / "program.json", R"({"name":"p","authors":"a","description":"d"})");
  struct Case {
    const char* config;
    const char* text;
  } cases[] = {
      {R"({"identifier": "x",)", "at line 1"},
      {R"({"identifier": 5})", "identifier must be a text"},
      {R"({"version": "1.0.0"})", "\"identifier\" is missing"},
      {R"({"identifier": "x", "colour": 1})", "unknown key \"colour\""},
      {R"({"identifier": "x", "app": {"windows": [{"width": "wide"}]}})", "width must be a number"},
      {R"({"identifier": "x", "app": {"windows": {}}})", "windows must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    write(root_ / "config.json", c.config);
    const Finished run = generator({"configuration", "--config", (root_ / "config.json").string(), "--program",
                               (root_ / "program.json").string(), "--namespace", "n", "--out",
                               (root_ / "out/configuration.cpp").string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    // A refused configuration must leave no output file. Because no case ever succeeds, the file
    // must still be absent after every case in the loop.
    EXPECT_FALSE(fs::exists(root_ / "out/configuration.cpp"));
  }
}

}  // namespace
