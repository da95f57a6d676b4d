// The flash against fake glasses on loopback: the bytes they receive, how each
// way of ending the reply is judged, and the failures before and during the
// upload. Run inside a loopback-only network namespace (scripts/test does).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash.hpp"
#include "flash_fixture.hpp"

namespace kalo::updater {
namespace {

using namespace std::chrono_literals;
using namespace kalo::updater::flash_fixture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// For each size and endpoint, the device must receive the head, the prefix, the image and the
// suffix byte for byte. The endpoint goes into the request line exactly as given.
TEST(FlashUpload, DeviceReceivesHeadPrefixImageAndSuffixExactly) {
  struct Case {
    std::size_t image_size;
    std::string endpoint;
  } cases[] = {
      {0, "/update"},        // nothing between prefix and suffix; content length 200
      {1, "/update"},
      {65'536, "/update"},   // exactly one piece
      {65'537, "/update"},   // one full piece and one byte
      {300'001, "/ota/upload?x=1"},
      {10, "update"},        // no slash is added
      {10, ""},              // two blanks between the method and the version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.image_size) + ", endpoint '" + c.endpoint + "'");
    const std::string image = test_image(c.image_size);
    FirmwareFile file(image);
    AppState state;
    remember_download(state, file.path());
    FakeDevice device(kAnswersOk);

    // The default link gives a 5 s time-out each way.
    const Flash flash = run_flash("127.0.0.1", c.endpoint, state, test_link(device.port()));

    ASSERT_TRUE(flash.result) << flash.result.error();
    EXPECT_EQ(flash.result.value(), kSuccess);
    // Blocks until the device has read the whole request, as request_complete judges it.
    const std::string received = device.received();
    const Upload upload = expected_upload(received, "127.0.0.1", c.endpoint, image);
    EXPECT_TRUE(boundary_has_its_shape(upload.boundary)) << upload.boundary;
    // 154 and 46 bytes hold for a 38-character boundary, and they add up to the 200 that
    // Content-Length adds to the image size.
    EXPECT_EQ(upload.prefix.size(), 154u);
    EXPECT_EQ(upload.suffix.size(), 46u);
    // Compared with == rather than EXPECT_EQ so that a failure prints sizes and the first 300
    // bytes instead of megabytes of binary.
    EXPECT_TRUE(received == upload.expected) << "received " << received.size() << " bytes, expected "
                                             << upload.expected.size() << "; head:\n"
                                             << received.substr(0, 300);
    // A successful flash keeps the downloaded path as the firmware path.
    EXPECT_EQ(state.firmware_path(), file.path());
  }
}

// The console shows, in order, the start line, the connect line, the head, the prefix and the
// suffix, each between marker lines, then the waiting line, the reply block and the success line.
// The image itself is never printed.
TEST(FlashUpload, ConsoleFramesTheExchangeBetweenMarkerLines) {
  const std::string image = test_image(1000);
  FirmwareFile file(image);
  AppState state;
  remember_download(state, file.path());
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  FakeDevice device({{reply}, FakeDevice::End::Close, std::nullopt, 0});

  const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port()));

  ASSERT_TRUE(flash.result) << flash.result.error();
  const Upload upload = expected_upload(device.received(), "127.0.0.1", "/update", image);
  const std::string expected = "Starting flash process for device at 127.0.0.1\n"
                               "Connecting to 127.0.0.1:" + std::to_string(device.port()) + "...\n"
                               "--- REQUEST HEADERS ---\n" + upload.head + "\n--- END HEADERS ---\n"
                               "--- BODY PREFIX ---\n" + upload.prefix + "\n--- END BODY PREFIX ---\n"
                               "--- BODY SUFFIX ---\n" + upload.suffix + "\n--- END BODY SUFFIX ---\n" +
                               kWaiting +
                               "--- DEVICE RESPONSE ---\n" + reply + "\n--- END RESPONSE ---\n"
                               "Device reported success (200 OK).\n";
  EXPECT_EQ(flash.console, expected);
}

// Flashing twice from one state sends the same bytes each time, while the boundary is drawn anew
// for each flash.
TEST(FlashUpload, SecondFlashSendsTheSameFileWithANewBoundary) {
  const std::string image = test_image(5000);
  FirmwareFile file(image);
  AppState state;
  remember_download(state, file.path());
  std::string boundaries[2];
  // Each pass gets its own device on a new port.
  for (auto& boundary : boundaries) {
    FakeDevice device(kAnswersOk);
    const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port()));
    ASSERT_TRUE(flash.result) << flash.result.error();
    const std::string received = device.received();
    const Upload upload = expected_upload(received, "127.0.0.1", "/update", image);
    EXPECT_TRUE(received == upload.expected);
    boundary = upload.boundary;
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
  EXPECT_EQ(state.firmware_path(), file.path());
}

// Success hinges on "200 OK" appearing anywhere in the reply, even in the body or split across
// reads. A reset or silence after the marker still counts as success; before it, either one is an
// unexpected drop. Invalid UTF-8 is shown with replacement characters, both on the console and in
// the error text.
TEST(FlashReply, EachWayOfEndingTheReplyHasItsOutcome) {
  using End = FakeDevice::End;
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string refused = "HTTP/1.1 500 Internal Server Error\r\n\r\nno";
  const std::string block_ok = "--- DEVICE RESPONSE ---\n" + ok + "\n--- END RESPONSE ---\n";
  struct Case {
    std::string name;
    std::vector<std::string> reply;
    End end;
    bool succeeds;
    std::string result;   // the success text or the whole error text
    std::string console;  // every line after the waiting line
    bool silent = false;  // the device goes quiet: a short receive time-out ends the wait
  } cases[] = {
      {"close after 200 OK", {ok}, End::Close, true, kSuccess,
       block_ok + "Device reported success (200 OK).\n"},
      {"marker split across two reads", {"HTTP/1.1 200", " OK\r\n\r\n"}, End::Close, true, kSuccess,
       "--- DEVICE RESPONSE ---\nHTTP/1.1 200 OK\r\n\r\n\n--- END RESPONSE ---\n"
       "Device reported success (200 OK).\n"},
      {"marker only in the body", {"HTTP/1.1 500 Oops\r\n\r\n200 OK"}, End::Close, true, kSuccess,
       "--- DEVICE RESPONSE ---\nHTTP/1.1 500 Oops\r\n\r\n200 OK\n--- END RESPONSE ---\n"
       "Device reported success (200 OK).\n"},
      {"close without 200 OK", {refused}, End::Close, false,
       "Flash failed. No success response received. Response: " + refused,
       "--- DEVICE RESPONSE ---\n" + refused + "\n--- END RESPONSE ---\n"},
      {"close with no reply at all", {}, End::Close, false,
       "Flash failed. No success response received. Response: ",
       "--- DEVICE RESPONSE ---\n\n--- END RESPONSE ---\n"},
      {"invalid UTF-8 beside 200 OK", {"\xff\xfeHTTP/1.1 200 OK\r\n\r\n"}, End::Close, true, kSuccess,
       "--- DEVICE RESPONSE ---\n\xEF\xBF\xBD\xEF\xBF\xBDHTTP/1.1 200 OK\r\n\r\n\n--- END RESPONSE ---\n"
       "Device reported success (200 OK).\n"},
      {"invalid UTF-8 in a refusal", {"HTTP/1.1 404 Not Found\r\n\r\n\xe2\x82(\xf0\x80"}, End::Close, false,
       "Flash failed. No success response received. Response: HTTP/1.1 404 Not Found\r\n\r\n"
       "\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD",
       "--- DEVICE RESPONSE ---\nHTTP/1.1 404 Not Found\r\n\r\n\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\n"
       "--- END RESPONSE ---\n"},
      {"reset after 200 OK", {ok}, End::Reset, true, kSuccess,
       "Expected connection drop after 200 OK. Treating as success. Error: " + kReset + "\n"},
      {"silent after 200 OK", {ok}, End::Hold, true, kSuccess,
       "Expected connection drop after 200 OK. Treating as success. Error: " + kWouldBlock + "\n", true},
      {"silent from the start", {}, End::Hold, false,
       "Error reading response (unexpected connection drop): " + kWouldBlock,
       "Unexpected connection drop before 200 OK: " + kWouldBlock + "\n", true},
      {"reset before 200 OK", {"HTTP/1.1 2"}, End::Reset, false,
       "Error reading response (unexpected connection drop): " + kReset,
       "Unexpected connection drop before 200 OK: " + kReset + "\n"},
  };
  // 70 000 bytes is more than one 65 536-byte chunk, so every case sends the upload in two pieces.
  const std::string image = test_image(70'000);
  FirmwareFile file(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    remember_download(state, file.path());
    FakeDevice device({c.reply, c.end, std::nullopt, 0});

    // Silent devices get a 400 ms receive time-out so that the Hold cases end quickly; the others
    // get 10 s.
    const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port(), c.silent ? 400ms : 10s));

    EXPECT_EQ(flash.result.ok(), c.succeeds);
    EXPECT_EQ(result_text(flash.result), c.result);
    EXPECT_EQ(after_waiting_line(flash.console), c.console);
    const std::string received = device.received();
    // However the reply ends, the device must have received the whole upload.
    EXPECT_TRUE(received == expected_upload(received, "127.0.0.1", "/update", image).expected);
  }
}

TEST(FlashBeforeUpload, NothingIsSentWithoutAFirmwareFile) {
  // What may stand at the stored path besides a good image: a link planted
  // there (to a readable file, so following it would send that file) and a
  // FIFO (which would block the flash for ever).
  const kalo::test::TempDir temp("kalo-flash");
  const std::string folder = temp.path().string();
  const std::string other = folder + "/other.bin";
  { std::ofstream(other) << "another file"; }
  const std::string link = folder + "/link.bin";
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  const std::string fifo = folder + "/fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Each case gives the stored path (none for no download), the arguments, the expected error and,
  // where it differs, the address as the console shows it.
  struct Case {
    std::optional<std::string> path;
    std::string ip;
    std::string endpoint;
    std::string error;
    std::string shown_ip;  // as the console shows it; empty: unchanged
  } cases[] = {
      {std::nullopt, "127.0.0.1", "/update", "No firmware has been downloaded.", ""},
      // The missing download is told before anything about the arguments, and
      // the address cannot forge a console line meanwhile.
      {std::nullopt, "127.0.0.1\r\nX: y", "/update\n", "No firmware has been downloaded.", "\"127.0.0.1\\r\\nX: y\""},
      {"/nonexistent/flash_test/firmware.bin", "127.0.0.1", "/update",
       "Failed to read firmware file: No such file or directory (os error 2)", ""},
      {"/tmp", "127.0.0.1", "/update", "Failed to read firmware file: Is a directory (os error 21)", ""},
      {link, "127.0.0.1", "/update", "Failed to read firmware file: Too many levels of symbolic links (os error 40)",
       ""},
      {fifo, "127.0.0.1", "/update", "Failed to read firmware file: not a regular file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.path.value_or("<none>"));
    AppState state;
    if (c.path) remember_download(state, *c.path);
    // A fresh listener per case shows whether the flash connected at all.
    Listener listener;

    const Flash flash = run_flash(c.ip, c.endpoint, state, test_link(listener.port()));

    ASSERT_FALSE(flash.result);
    EXPECT_EQ(flash.result.error(), c.error);
    // Only the start line is printed, and an address with control bytes is shown quoted with its
    // escapes.
    EXPECT_EQ(flash.console, "Starting flash process for device at " + (c.shown_ip.empty() ? c.ip : c.shown_ip) + "\n");
    EXPECT_FALSE(listener.was_connected());
    // A refused flash leaves the stored path as it was, with none staying none.
    EXPECT_EQ(state.firmware_path(), c.path);
  }
}

// Whatever another program did to the downloaded file since, the glasses get
// none of it: the flash opens no connection.
TEST(FlashBeforeUpload, AFileChangedSinceTheDownloadIsNotSent) {
  // A file that changed after the download is refused before any connection, whether it was
  // swapped, rewritten, grown or only touched.
  const std::string image = test_image(4096);
  const std::string changed = "The downloaded firmware has changed since it was downloaded; download it again.";
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"replaced by another file",
       [&](const std::string& path) {
         // The rename puts a different file with identical bytes at the path, so only the file's
         // identity differs from the recorded one.
         const std::string other = path + ".other";
         std::ofstream(other, std::ios::binary) << image;  // the same bytes, another file
         std::filesystem::rename(other, path);
       }},
      {"rewritten in place, same size",
       [&](const std::string& path) {
         std::string rewritten = image;
         // Flips one byte and keeps the size, so only the content and the modification time
         // differ.
         rewritten[100] ^= 0x5a;
         std::ofstream(path, std::ios::binary | std::ios::in) << rewritten;
         // A new modification time even where the clock is coarse.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"grown, modification time kept",
       [&](const std::string& path) {
         // The file grows but gets its old modification time back, so only its size shows the
         // change.
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
         const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"only its modification time moved",
       [&](const std::string& path) {
         // Contents stay the same, and only the modification time is set, to 1 000 000 000
         // seconds.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new file, because every change alters it for good.
    FirmwareFile file(image);
    AppState state;
    remember_download(state, file.path());
    c.change(file.path());
    Listener listener;

    const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(listener.port()));

    ASSERT_FALSE(flash.result);
    EXPECT_EQ(flash.result.error(), changed);
    EXPECT_EQ(flash.console, "Starting flash process for device at 127.0.0.1\n");
    EXPECT_FALSE(listener.was_connected());
    EXPECT_EQ(state.firmware_path(), file.path());
  }
}

TEST(FlashBeforeUpload, ControlCharactersInAddressOrPathAreRefusedBeforeConnecting) {
  const std::string bad_address = "Invalid device address: contains a control character";
  const std::string bad_path = "Invalid upload path: contains a control character";
  struct Case {
    std::string ip;
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"127.0.0.1\r\nX-Injected: 1", "/update", bad_address},
      {"127.0.0.1\n", "/update", bad_address},
      {std::string("127.0.0.1\0evil", 14), "/update", bad_address},
      {"127.0.0.1\t", "/update", bad_address},
      {"127.0.0.1\x7f", "/update", bad_address},
      {"127.0.0.1", "/update HTTP/1.1\r\nHost: x\r\n\r\nPOST /other", bad_path},
      {"127.0.0.1", "/update\r", bad_path},
      {"127.0.0.1", "/up\x01" "date", bad_path},
      {"127.0.0.1", "/update\x1f", bad_path},
      {"127.0.0.1", "/update\x7f", bad_path},
      {"127.0.0.1\n", "/update\n", bad_address},
  };
  FirmwareFile file("image");
  for (const auto& c : cases) {
    // PrintToString shows the control bytes escaped in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.ip) + " " + ::testing::PrintToString(c.endpoint));
    AppState state;
    remember_download(state, file.path());
    Listener listener;

    const Flash flash = run_flash(c.ip, c.endpoint, state, test_link(listener.port()));

    ASSERT_FALSE(flash.result);
    EXPECT_EQ(flash.result.error(), c.error);
    // The refusal comes before the connect line is printed.
    EXPECT_THAT(flash.console, Not(HasSubstr("Connecting to")));
    EXPECT_FALSE(listener.was_connected());
  }

  // Bytes above the ASCII range are no control characters: UTF-8 in a path is
  // sent as it is.
  AppState state;
  remember_download(state, file.path());
  FakeDevice device(kAnswersOk);
  // A path holding bytes above 0x7f is accepted and must appear unchanged in the request line.
  const Flash flash = run_flash("127.0.0.1", "/caf\xc3\xa9", state, test_link(device.port()));
  EXPECT_TRUE(flash.result) << result_text(flash.result);
  EXPECT_THAT(device.received(), StartsWith("POST /caf\xc3\xa9 HTTP/1.1\r\n"));
}

TEST(FlashConnect, RefusedConnectionIsReported) {
  // Bound but not listening: the connection is refused at once; nothing
  // listens on the IPv6 loopback at that port either.
  const int fd = bound_socket("127.0.0.1", 0);
  const std::uint16_t port = port_of(fd);
  FirmwareFile file("image");
  // A bracketed or bare IPv6 loopback is accepted, and the console shows the address as given.
  for (const std::string ip : {"127.0.0.1", "[::1]", "::1"}) {
    SCOPED_TRACE(ip);
    AppState state;
    remember_download(state, file.path());

    const Flash flash = run_flash(ip, "/update", state, test_link(port));

    ASSERT_FALSE(flash.result);
    EXPECT_EQ(flash.result.error(), "Failed to connect to device: Connection refused (os error 111)");
    EXPECT_EQ(flash.console, "Starting flash process for device at " + ip + "\nConnecting to " + ip + ":" +
                                 std::to_string(port) + "...\n");
  }
  ::close(fd);
}

TEST(FlashConnect, NamesTheResolverCannotTurnIntoAnAddressFailAtOnce) {
  // Resolving these may ask a name server; only where no interface but
  // loopback is up does that stay on this machine.
  if (!only_loopback_interfaces()) GTEST_SKIP() << "needs a loopback-only network namespace";
  FirmwareFile file("image");
  for (const std::string ip : {"nonexistent.invalid", "127.0.0.1:8080"}) {
    SCOPED_TRACE(ip);
    AppState state;
    remember_download(state, file.path());
    const auto started = std::chrono::steady_clock::now();

    // Port 80 is never reached, since the lookup already fails.
    const Flash flash = run_flash(ip, "/update", state, test_link(80));

    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(flash.result);
    EXPECT_THAT(flash.result.error(),
                StartsWith("Failed to connect to device: failed to lookup address information: "));
    EXPECT_THAT(flash.console, testing::EndsWith("Connecting to " + ip + ":80...\n"));
  }
}

// The upload stops at the piece whose write fails, and the suffix block is never printed. With
// read limit 0 and a hold, the device reads nothing, and the 300 ms send time-out fires. With read
// limit 1024 and a reset, the next write fails with a reset or a broken pipe.
TEST(FlashWrite, StalledOrDroppedUploadStopsAtTheFailingPiece) {
  using End = FakeDevice::End;
  // Far more than the socket buffers of both ends hold, so writes must wait
  // for the device.
  const std::string image = test_image(12 * 1024 * 1024);
  FirmwareFile file(image);
  struct Case {
    std::string name;
    FakeDevice::Script script;
    std::chrono::milliseconds send_timeout;
    std::vector<std::string> errors;  // any one of these
  } cases[] = {
      {"device stops reading", {{}, End::Hold, 0, 4096}, 300ms,
       {"Failed to write file chunk: " + kWouldBlock}},
      {"device resets mid-upload", {{}, End::Reset, 1024, 4096}, 10s,
       {"Failed to write file chunk: " + kReset, "Failed to write file chunk: Broken pipe (os error 32)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    remember_download(state, file.path());
    FakeDevice device(c.script);

    const Flash flash = run_flash("127.0.0.1", "/update", state, test_link(device.port(), c.send_timeout));

    ASSERT_FALSE(flash.result);
    // Either error may come, depending on whether the write meets the reset itself or a socket
    // that is already shut.
    EXPECT_THAT(c.errors, testing::Contains(flash.result.error()));
    // The suffix block is printed only after the whole image is written, so the console ends after
    // the prefix block.
    EXPECT_THAT(flash.console, testing::EndsWith("--- END BODY PREFIX ---\n"));
  }
}

// core_flash_device uses the real glasses link, so the fake must sit on port 80; binding that port
// may need privilege, and the test is then skipped.
TEST(FlashPublicEntry, GlassesAddressOnPortEighty) {
  FakeDevice device(kAnswersOk, "127.0.0.2", 80);
  if (!device.listening()) GTEST_SKIP() << "127.0.0.2:80 cannot be bound here";
  const std::string image = test_image(2000);
  FirmwareFile file(image);
  AppState state;
  remember_download(state, file.path());

  ::testing::internal::CaptureStdout();
  const auto result = core_flash_device("127.0.0.2", "/update", state);
  const std::string console = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value(), kSuccess);
  EXPECT_THAT(console, HasSubstr("Connecting to 127.0.0.2:80...\n"));
  const std::string received = device.received();
  EXPECT_TRUE(received == expected_upload(received, "127.0.0.2", "/update", image).expected);
}

// These are the values the tests rely on: port 80, two-minute time-outs each way, 65 536-byte
// upload chunks and 1 024-byte reply reads.
TEST(FlashPublicEntry, GlassesLinkCarriesTheDeviceConstants) {
  const DeviceLink link = glasses_device_link();
  EXPECT_EQ(link.port, 80);
  EXPECT_EQ(link.send_timeout, 120s);
  EXPECT_EQ(link.receive_timeout, 120s);
  EXPECT_EQ(link.upload_chunk_bytes, 65'536u);
  EXPECT_EQ(link.response_read_bytes, 1'024u);
}

}  // namespace
}  // namespace kalo::updater
