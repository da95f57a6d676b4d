// The real kalo-launcher under a virtual display with a StatusNotifier host:
// window `browser` shows any absolute URL as external content, and its pages
// never get the page bridge or the global script object, nor the program's own
// pages under the page scheme.
#include <gtest/gtest.h>

#include "kalo/test/tray_host.hpp"
#include "kalo/test/desktop.hpp"
#include "kalo/support/json.hpp"

namespace kalo::test {
namespace {

// What the pages report: "/report/<page>/<typeof bridge>/<typeof script object>".
std::string probe_script(const std::string& page, const std::string& origin) {
  return "var i = new Image(); i.onload = i.onerror = function () { if (window.next) location.href = window.next; };"
         "i.src = '" + origin + "/report/" + page + "/' + typeof window.__KALO_IPC__ + '/' + typeof window.__KALO__;";
}

std::vector<std::string> reports(const LoopbackHttpServer& server) {
  std::vector<std::string> found;
  for (const auto& r : server.requests()) {
    if (r.target.starts_with("/report/")) found.push_back(r.target);
  }
  return found;
}

// Starts the launcher on `url`, clicks Launch and waits for `expected` reports.
void launch_and_expect(const std::string& url, const LoopbackHttpServer& server, const std::vector<std::string>& expected) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  TempDir folder;
  write_file(folder / "appsettings.json", "{\"url\":" + json::quote(url) +
                                              ",\"exename\":\"kalo-no-such-program\",\"update_url\":\"http://127.0.0.1:9/feed\"}");
  const std::string command = "cd '" + folder.path().string() + "' && exec '" KALO_LAUNCHER_PROGRAM "'";
  Child program(ChildOptions{{"/bin/sh", "-c", command}, {}, false, false});
  auto item = (*host)->wait_for_item(program.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << program.output();
  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_EQ(menu->size(), 4u);
  ASSERT_TRUE((*host)->click(*item, menu->at(0).id).ok());
  ASSERT_TRUE(program.wait_for_line("🚀 Launch requested. Opening URL: " + url, 10s)) << program.output();
  EXPECT_TRUE(wait_until([&] { return reports(server).size() >= expected.size(); }, 20s)) << program.output();
  EXPECT_EQ(reports(server), expected);
  ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

TEST(LauncherBrowserWindow, AnUpperCaseWebAddressIsExternalContentWithoutTheBridgeAfterNavigationToo) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/first") {
      return http_reply(200, "OK", "<html><body><script>window.next = '/second';" + probe_script("first", "") +
                                       "</script></body></html>",
                        "Content-Type: text/html\r\n");
    }
    if (request.target == "/second") {
      return http_reply(200, "OK", "<html><body><script>" + probe_script("second", "") + "</script></body></html>",
                        "Content-Type: text/html\r\n");
    }
    return http_reply(204, "No Content", "");
  });
  launch_and_expect("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/first", server,
                    {"/report/first/undefined/undefined", "/report/second/undefined/undefined"});
}

TEST(LauncherBrowserWindow, ADataUrlIsExternalContentWithoutTheBridge) {
  LoopbackHttpServer server([](const Request&) { return http_reply(204, "No Content", ""); });
  launch_and_expect("data:text/html,<script>" + probe_script("data", server.url("")) + "</script>", server,
                    {"/report/data/undefined/undefined"});
}

// The page scheme's files are the update window's; a web page in window
// `browser` asking for them gets none, as a style sheet or as an image.
TEST(LauncherBrowserWindow, ExternalContentGetsNoFileOfTheProgramsOwnPages) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target != "/probe") return http_reply(204, "No Content", "");
    return http_reply(200, "OK",
                      "<html><body><script>"
                      "function report(what, outcome, next) {"
                      "  var i = new Image(); i.onload = i.onerror = next; i.src = '/report/' + what + '/' + outcome; }"
                      "function image() {"
                      "  var i = new Image();"
                      "  i.onload = function () { report('png', 'load'); };"
                      "  i.onerror = function () { report('png', 'error'); };"
                      "  i.src = 'kalo://localhost/assets/kalo.png'; }"
                      "var sheet = document.createElement('link'); sheet.rel = 'stylesheet';"
                      "sheet.onload = function () { report('css', 'load', image); };"
                      "sheet.onerror = function () { report('css', 'error', image); };"
                      "sheet.href = 'kalo://localhost/styles.css'; document.head.appendChild(sheet);"
                      "</script></body></html>",
                      "Content-Type: text/html\r\n");
  });
  launch_and_expect(server.url("/probe"), server, {"/report/css/error", "/report/png/error"});
}

}  // namespace
}  // namespace kalo::test
