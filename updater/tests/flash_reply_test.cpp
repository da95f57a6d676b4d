// The glasses' reply to the upload: read to its end however long it is, in
// bounded memory, judged by a "200 OK" wherever it lies, and shown on the
// console without letting its control bytes act on the terminal. Run inside a
// loopback-only network namespace (scripts/test does).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "flash.hpp"
#include "flash_fixture.hpp"

namespace kalo::updater {
namespace {

using namespace std::chrono_literals;
using namespace kalo::updater::flash_fixture;

constexpr std::size_t kKept = 64 * 1024;
const std::string kNoSuccess = "Flash failed. No success response received. Response: ";

std::string cut_note(std::size_t shown, std::size_t total) {
  return "\n[reply cut: only its first " + std::to_string(shown) + " of " + std::to_string(total) +
         " bytes are shown]";
}

std::string block(const std::string& shown) {
  return "--- DEVICE RESPONSE ---\n" + shown + "\n--- END RESPONSE ---\n";
}

TEST(FlashReply, TheMarkerIsFoundAnywhereAndOnlyTheStartIsKept) {
  struct Case {
    std::string name;
    std::size_t filler;               // dots before the pieces
    std::vector<std::string> pieces;  // a pause between them: each ends a read
    bool succeeds;
    std::size_t shown = kKept;        // bytes of the reply shown when it is cut
  } cases[] = {
      {"one byte per read", 0, {"2", "0", "0", " ", "O", "K"}, true},
      {"split after its fifth byte", 0, {"HTTP/1.1 200 O", "K\r\n\r\n"}, true},
      {"beyond the kept start", 100'000, {"HTTP/1.1 200 OK\r\n"}, true},
      {"split across reads beyond the kept start", 70'000, {"20", "0 OK"}, true},
      {"across the end of the kept start", kKept - 3, {"200 OK"}, true},
      {"at the very end of a long reply", 3 * kKept, {"200 OK"}, true},
      {"its parts apart", 70'000, {"200 O", "k", "200", "x OK"}, false},
      {"a long refusal", 200'000, {"HTTP/1.1 500 Oops\r\n"}, false},
      {"exactly the kept size, not cut", kKept - 4, {"Oops"}, false},
      // A character cut in two at the limit is left out, not shown as U+FFFD.
      {"a character across the limit", kKept - 1, {"\xc3\xa9 no"}, false, kKept - 1},
  };
  const std::string image = test_image(1000);
  FirmwareFile file(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    remember_download(state, file.path());
    FakeDevice::Script script{c.pieces, FakeDevice::End::Close, std::nullopt, 0, c.filler};
    FakeDevice device(script);

    const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port(), 10s));

    std::string whole(c.filler, '.');
    for (const auto& piece : c.pieces) whole += piece;
    const std::string shown = whole.size() > kKept ? whole.substr(0, c.shown) + cut_note(c.shown, whole.size()) : whole;
    EXPECT_EQ(flash.result.ok(), c.succeeds);
    EXPECT_EQ(result_text(flash.result), c.succeeds ? kSuccess : kNoSuccess + shown);
    EXPECT_TRUE(after_waiting_line(flash.console) ==
                block(shown) + (c.succeeds ? "Device reported success (200 OK).\n" : ""))
        << after_waiting_line(flash.console).substr(0, 200);
  }
}

// A device that sends terminal commands (colours, a window title, a clear
// screen, a bell, a bare carriage return that overwrites a line) has them
// shown as escapes; line breaks stay line breaks. The result text, which no
// terminal shows, keeps the reply as it came.
TEST(FlashReply, ControlBytesAreShownEscapedOnTheConsole) {
  struct Case {
    std::string reply;
    std::string console;
    bool succeeds;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n\x1b]0;owned\x07\x1b[2J\x1b[1;1HFlash failed\r\n",
       "HTTP/1.1 200 OK\r\n\r\n\\u{1b}]0;owned\\u{07}\\u{1b}[2J\\u{1b}[1;1HFlash failed\r\n", true},
      {"HTTP/1.1 500 \x1b[31mOops\x1b[0m\r\nX-A: 1\rX-B:\t2\r\n\r\n\xc2\x9b" "2J\x7f\x01 \\u{1b} \"q\"",
       "HTTP/1.1 500 \\u{1b}[31mOops\\u{1b}[0m\r\nX-A: 1\\rX-B:\t2\r\n\r\n\\u{9b}2J\\u{7f}\\u{01} \\u{1b} \"q\"", false},
  };
  FirmwareFile file(test_image(100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console);
    AppState state;
    remember_download(state, file.path());
    FakeDevice device({{c.reply}, FakeDevice::End::Close, std::nullopt, 0});

    const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port(), 10s));

    EXPECT_EQ(flash.result.ok(), c.succeeds);
    EXPECT_EQ(result_text(flash.result), c.succeeds ? kSuccess : kNoSuccess + c.reply);
    EXPECT_EQ(after_waiting_line(flash.console),
              block(c.console) + (c.succeeds ? "Device reported success (200 OK).\n" : ""));
  }
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A reply of 100 MB, its "200 OK" at the very end: read whole and judged a
// success, while the process grows by far less than the reply (sampled all
// through the flash).
TEST(FlashReply, AHundredMegabyteReplyIsReadInBoundedMemory) {
  constexpr std::size_t kFiller = 100 * 1024 * 1024;
  constexpr std::size_t kGrowthLimit = 32 * 1024 * 1024;
  FirmwareFile file(test_image(1000));
  AppState state;
  remember_download(state, file.path());
  FakeDevice::Script script{{"\r\n200 OK"}, FakeDevice::End::Close, std::nullopt, 0, kFiller};
  FakeDevice device(script);

  const std::size_t before = resident_bytes();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> flashing{true};
  std::thread sampler([&] {
    while (flashing) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port(), 10s));
  flashing = false;
  sampler.join();
  peak = std::max(peak.load(), resident_bytes());

  EXPECT_TRUE(flash.result.ok()) << result_text(flash.result).substr(0, 200);
  EXPECT_LT(peak - before, kGrowthLimit) << "grew by " << (peak - before) / 1024 / 1024 << " MiB";
  EXPECT_TRUE(after_waiting_line(flash.console) ==
              block(std::string(kKept, '.') + cut_note(kKept, kFiller + 8)) + "Device reported success (200 OK).\n")
      << after_waiting_line(flash.console).substr(kKept - 10, 200);
}

}  // namespace
}  // namespace kalo::updater
