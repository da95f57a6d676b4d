/*
 * Tests the Tailscale install path against fakes: a local HTTPS package server, a fake osascript
 * that records installer's arguments in installer.log, and a fake signature check.
 * install_settings wires these fakes into InstallSettings. Each ensure_tailscale_installed test
 * runs the task on a shell Runtime through run_task and captures stdout to compare the progress
 * lines. Smaller tests cover the pieces the task is built from: the AppleScript quoting in
 * installer_script and run_installer, the private package write and its identity check, the
 * pkgutil signature parse, and the URL refusals of download_package.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fakes.hpp"
#include "run_task.hpp"
#include "tailscale/install.hpp"

namespace {

using namespace kalo::tailscale;
using namespace kalo::tailscale::test;
using Clock = std::chrono::steady_clock;

// The three progress lines ensure_tailscale_installed prints, in this order; a case that stops
// early expects only the lines before its failing step.
const std::string kDownloading = "⬇️ Downloading Tailscale...";
const std::string kInstalling = "📦 Installing Tailscale (Elevation prompt will appear)...";
const std::string kInstalled = "✅ Installation complete. Starting Tailscale...";

// Points every install step at the test's own server and fakes; installer_code is the status the
// fake osascript ends with, so 1 stands for a cancelled prompt or a failed installer.
InstallSettings install_settings(const FakeFolder& fakes, const HttpsPackageServer& server, const std::string& path,
                                 int installer_code = 0) {
  InstallSettings install;
  install.package_url = server.url(path);
  install.temp_dir = fakes.path("tmp");
  // The folder must exist before the download writes Tailscale.pkg into it, since writing into a
  // missing folder fails.
  fs::create_directories(install.temp_dir);
  install.ca_file = server.ca_file().string();
  install.connect_timeout = std::chrono::seconds(5);
  // Kept short so the tests stay quick, yet long enough for the elapsed-time check in the case
  // loop to tell whether the delay happened.
  install.post_install_delay = std::chrono::milliseconds(200);
  install.osascript = fakes.osascript(installer_code);
  // Replaces the real pkgutil check, so the fake decides which served bodies are accepted.
  install.check_signature = fake_signature_check;
  return install;
}

TEST(RunInstaller, QuotesThePathForTheShellAndThenForAppleScript) {
  // Worked example: the path is first put in single quotes for the shell, each ' becoming '\''.
  // That command then goes into an AppleScript string, where every backslash is doubled and every
  // " becomes \". So '\'' turns into '\\'' and the path's \e turns into \\e.
  EXPECT_EQ(installer_script("/tmp/a b'c\"d\\e/Tailscale.pkg"),
            "do shell script \"installer -pkg '/tmp/a b'\\\\''c\\\"d\\\\e/Tailscale.pkg' -target /\" "
            "with administrator privileges");

  // Whatever the folder's name holds, installer gets the path as one argument
  // and nothing else runs.
  FakeFolder fakes;
  // The folder name holds command substitution, backticks, a variable and a command separator; if
  // any of them reached a shell unquoted, a pwned file would appear.
  const fs::path folder = fakes.path("a b'c\"d\\e$(touch pwned1)`touch pwned2`${HOME}; touch pwned3");
  fs::create_directories(folder);
  const fs::path package = folder / "Tailscale.pkg";
  std::ofstream(package) << kPackageBytes;
  ASSERT_TRUE(run_installer(fakes.osascript(0), package).ok());
  // installer.log holds one argument per line, so four lines with the full path intact show the
  // path stayed a single argument.
  EXPECT_EQ(read_lines(fakes.path("installer.log")),
            (std::vector<std::string>{"-pkg", package.string(), "-target", "/"}));
  for (const char* planted : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(fakes.path(planted))) << planted;
}

TEST(RunInstaller, Failures) {
  FakeFolder fakes;
  const fs::path package = fakes.path("Tailscale.pkg");
  std::ofstream(package) << kPackageBytes;
  // A cancelled password prompt, or a failing installer: osascript's status.
  const auto cancelled = run_installer(fakes.osascript(1), package);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().alternate(), "Installation failed with exit code: Some(1)");
  // A missing osascript program fails at start, and the error carries the OS's own text.
  const auto missing = run_installer(fakes.path("no-osascript"), package);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().alternate(),
            "Failed to run installer via osascript: No such file or directory (os error 2)");
}

// One ensure_tailscale_installed scenario: the server path the package URL names, the fake
// installer's status, the expected error prefix, the printed lines, and what must be on disk
// afterwards.
struct InstallCase {
  std::string name;
  std::string path;  // on the package server
  int installer_code;
  std::string error;  // empty: installed
  std::vector<std::string> lines;
  bool written;    // Tailscale.pkg holds the package afterwards
  bool installer;  // installer ran
};

TEST(EnsureTailscaleInstalled, DownloadCheckInstallAndDelay) {
  // The cases follow the task's steps: download (HTTP status, scheme, redirect limit), signature
  // check, install, delay. A failure stops every later step, so its lines and flags show how far
  // it got. For example, the 404 case prints only the download line and leaves neither package nor
  // installer log.
  const InstallCase cases[] = {
      {"redirect to the package", "/stable/pkg", 0, "", {kDownloading, kInstalling, kInstalled}, true, true},
      {"404", "/missing", 0, "Failed to download Tailscale: HTTP status 404", {kDownloading}, false, false},
      {"HTML instead of a package", "/html", 0, "The package is not signed by the expected signer", {kDownloading},
       false, false},
      {"redirect to plain http", "/plain-redirect", 0,
       "Failed to download Tailscale: Unsupported protocol: Protocol \"http\" not supported or disabled in libcurl",
       {kDownloading}, false, false},
      {"endless redirects", "/loop", 0,
       "Failed to download Tailscale: Number of redirects hit maximum amount: Maximum (10) redirects followed",
       {kDownloading}, false, false},
      {"cancelled password prompt", "/stable/pkg", 1, "Installation failed with exit code: Some(1)",
       {kDownloading, kInstalling}, true, true},
  };
  // One run time serves every case; each case gets fresh fakes and a fresh server, so no files or
  // request history carry over.
  kalo::shell::Runtime runtime(2, 4);
  for (const auto& c : cases) {
    FakeFolder fakes;
    HttpsPackageServer server(fakes.root(), [&](const std::string& path) { return package_routes(server, path); });
    ClientSettings settings = fakes.settings();
    settings.install = install_settings(fakes, server, c.path, c.installer_code);

    testing::internal::CaptureStdout();
    const auto started = Clock::now();
    // Only the task itself is timed, so the elapsed time can be compared with post_install_delay.
    const auto result = run_task(runtime, ensure_tailscale_installed(settings));
    const auto elapsed = Clock::now() - started;
    const std::string out = testing::internal::GetCapturedStdout();

    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(out, expected) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().alternate();
      // 200 ms is the post_install_delay set in install_settings, so a successful run must have
      // waited at least that long.
      EXPECT_GE(elapsed, std::chrono::milliseconds(200)) << c.name << ": no post-install delay";
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      // Only a prefix is compared, because the error may carry further detail after it.
      EXPECT_EQ(result.error().alternate().substr(0, c.error.size()), c.error) << c.name;
    }
    const fs::path package = settings.install->temp_dir / "Tailscale.pkg";
    // Written means present with exactly the package bytes; the HTML case fails this whether the
    // file is absent or holds the page.
    EXPECT_EQ(fs::exists(package) && read_file(package) == kPackageBytes, c.written) << c.name;
    if (fs::exists(package)) {
      // Whenever the file exists it must be owner read and write only; masking with perms::all
      // drops the special bits before the comparison.
      EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // installer.log appears only when the fake osascript ran the installer.
    EXPECT_EQ(fs::exists(fakes.path("installer.log")), c.installer) << c.name;
  }
}

TEST(EnsureTailscaleInstalled, PresentClientOrNoInstallerSendsNothing) {
  kalo::shell::Runtime runtime(2, 4);
  FakeFolder fakes;
  HttpsPackageServer server(fakes.root(), [&](const std::string& path) { return package_routes(server, path); });

  // Linux: no installation of our own, and a clear word about what to do.
  ClientSettings settings = fakes.settings();
  testing::internal::CaptureStdout();
  // Without install settings the task prints nothing and fails with advice that names the expected
  // client path.
  auto result = run_task(runtime, ensure_tailscale_installed(settings));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().alternate(), "Tailscale is not installed at " + fakes.cli().string() +
                                            ". Install it with the system's package manager.");

  settings.install = install_settings(fakes, server, "/stable/pkg");
  // With a client already in place the task prints only the skip line, and the empty path list
  // shows no download started.
  fakes.install_client({});
  testing::internal::CaptureStdout();
  result = run_task(runtime, ensure_tailscale_installed(settings));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Tailscale is already installed. Skipping installation.\n");
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(server.paths().empty());
}

// Two tasks start at the same time with the same settings; both must succeed while the download
// and the install happen only once.
TEST(EnsureTailscaleInstalled, JoinsAtTheSameTimeInstallOnce) {
  kalo::shell::Runtime runtime(4, 4);
  FakeFolder fakes;
  HttpsPackageServer server(fakes.root(), [&](const std::string& path) { return package_routes(server, path); });
  ClientSettings settings = fakes.settings();
  settings.install = install_settings(fakes, server, "/stable/pkg");
  fakes.prepare_install({});

  testing::internal::CaptureStdout();
  std::promise<Outcome<kalo::Unit>> first;
  std::promise<Outcome<kalo::Unit>> second;
  auto first_done = first.get_future();
  auto second_done = second.get_future();
  // deliver puts each task's outcome into its own promise, so the test thread can wait for both.
  runtime.spawn(deliver(ensure_tailscale_installed(settings), &first));
  runtime.spawn(deliver(ensure_tailscale_installed(settings), &second));
  const auto a = first_done.get();
  const auto b = second_done.get();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(a.ok() && b.ok()) << out;
  // One installer run logs four arguments (-pkg, path, -target, /), so exactly four lines means a
  // single run.
  EXPECT_EQ(read_lines(fakes.path("installer.log")).size(), 4u) << "installer ran more than once";
  // One fetch of the package URL and one of the file it redirects to; a second download would
  // repeat both paths.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/stable/pkg", "/files/real.pkg"}));
}

// write_package_file must replace whatever sits at the name, even a symlink, without writing
// through it. It returns an identity that check_own_package later compares against the file on
// disk.
TEST(PackageFile, WrittenPrivatelyAndNeverThroughALink) {
  FakeFolder fakes;
  const fs::path victim = fakes.path("victim");
  std::ofstream(victim) << "keep me";
  // The package name starts as a link to another file, and that file must keep its content.
  fs::create_symlink(victim, fakes.path("Tailscale.pkg"));

  const auto written = write_package_file(fakes.root(), "Tailscale.pkg", kPackageBytes);
  ASSERT_TRUE(written.ok()) << written.error().alternate();
  EXPECT_EQ(read_file(victim), "keep me");
  const fs::path package = fakes.path("Tailscale.pkg");
  // symlink_status does not follow links, so this shows the link itself was replaced by a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(package)));
  EXPECT_EQ(read_file(package), kPackageBytes);
  EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(check_own_package(package, *written).ok());
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fakes.root()), fs::directory_iterator()), 3);  // bin, victim, package

  // Swapped for another file or a link after the write: refused. (The other
  // file exists before ours goes, so it cannot be given our inode number again.)
  std::ofstream(fakes.path("other")) << kPackageBytes;
  // The replacement has the same bytes, so content alone cannot tell the files apart; the identity
  // check must still refuse it.
  fs::rename(fakes.path("other"), package);
  EXPECT_FALSE(check_own_package(package, *written).ok());
  fs::remove(package);
  // A link to the victim at the package name must be refused as well, with the message below.
  fs::create_symlink(victim, package);
  const auto link = check_own_package(package, *written);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().alternate(),
            "Refusing to install " + package.string() + ": it is no longer the file that this launcher wrote");

  // Writing into a missing folder fails, and the error carries the OS's text.
  const auto unwritable = write_package_file(fakes.path("no-such-folder"), "Tailscale.pkg", kPackageBytes);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().alternate(), "Failed to write installer file: No such file or directory (os error 2)");
}

// Only the certificate numbered 1 in pkgutil's chain counts, and its name must be the signer, not
// a longer name that starts with it. Naming the signer further down the chain, or a nonzero
// pkgutil status, is also refused.
TEST(PackageSignature, TheLeafCertificateMustBeTheSigners) {
  const std::string signer = "Developer ID Installer: Example Corp.";
  struct Case {
    std::string output;
    int code;
    bool accepted;
  };
  const Case cases[] = {
      {"   Status: signed by a developer certificate issued by Apple for distribution\n"
       "   Certificate Chain:\n    1. Developer ID Installer: Example Corp. (AB12CD34EF)\n"
       "       SHA256 Fingerprint: 00\n    2. Developer ID Certification Authority\n",
       0, true},
      {"    1. Developer ID Installer: Example Corp.evil (ZZ)\n", 0, false},
      {"    1. Developer ID Installer: Someone Else (ZZ)\n    2. Developer ID Installer: Example Corp. (AB)\n", 0,
       false},
      {"   Status: no signature\n", 1, false},
  };
  FakeFolder fakes;
  const fs::path pkgutil = fakes.path("bin/pkgutil");
  for (const auto& c : cases) {
    std::ofstream(fakes.path("pkgutil.out")) << c.output;
    // The fake pkgutil exits 9 unless its first argument is --check-signature; otherwise it prints
    // the case's canned output and ends with the case's status.
    write_program(pkgutil, "[ \"$1\" = --check-signature ] || exit 9\ncat '" + fakes.path("pkgutil.out").string() +
                               "'\nexit " + std::to_string(c.code));
    const auto checked = check_package_signature(pkgutil, signer, fakes.path("Tailscale.pkg"));
    EXPECT_EQ(checked.ok(), c.accepted) << c.output;
    if (!checked.ok()) {
      // Every refusal begins with the same sentence naming the signer, and the reason follows it.
      EXPECT_EQ(checked.error().alternate().rfind("The downloaded package is not signed by " + signer + ": ", 0), 0u);
    }
  }
}

}  // namespace

namespace {

// Only https is fetched, and a NUL cannot shorten the URL into another address.
TEST(DownloadPackage, RefusesUrlsItMustNotFetch) {
  using kalo::tailscale::download_package;
  kalo::tailscale::test::FakeFolder fakes;
  kalo::tailscale::test::HttpsPackageServer server(
      fakes.root(), [&](const std::string& path) { return kalo::tailscale::test::package_routes(server, path); });
  struct Case {
    std::string url;
    std::string error;
  };
  // The second URL keeps a NUL byte: the length 15 counts the NUL and the 14 characters after it,
  // so a C-string reader would see only the server's own URL.
  const Case cases[] = {
      {"http://127.0.0.1:1/files/real.pkg",
       "Failed to download Tailscale: Unsupported protocol: Protocol \"http\" not supported or disabled in libcurl"},
      {server.url("/files/real.pkg") + std::string("\0@evil.invalid/", 15),
       "Failed to download Tailscale: URL using bad/illegal format or missing URL"},
  };
  for (const auto& c : cases) {
    const auto body = download_package(c.url, server.ca_file().string(), std::chrono::seconds(5));
    ASSERT_FALSE(body.ok()) << c.error;
    EXPECT_EQ(body.error().alternate(), c.error);
  }
  // The empty path list shows both URLs were refused before any request was sent, and the last
  // fetch shows the same server does answer.
  EXPECT_TRUE(server.paths().empty());
  ASSERT_TRUE(download_package(server.url("/files/real.pkg"), server.ca_file().string(), std::chrono::seconds(5)).ok());
}

}  // namespace
