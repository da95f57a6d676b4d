/*
 * Tests how an update status becomes JSON, how it is emitted and how download progress is
 * forwarded. The JSON always has the four keys status, message, progress and version, in that
 * order, with null for an empty field. It is emitted under the event name "update-status", and the
 * host's result is returned. Each progress value is forwarded as a "downloading" event until the
 * sender closes.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "update_status.hpp"

namespace kalo::launcher {
namespace {

// Keeps the event name and payload of each emit in order, and fails every emit so the tests can
// see that result passed back.
struct RecordingHost : UpdateHost {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  Status emit(std::string event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(event), std::move(payload));
    return fail("no page listens");  // a failed emission changes nothing
  }
  void show_and_focus_main() override {}
  void exit(int) override {}
};

TEST(UpdateStatusEvent, WritesTheFourKeysInOrderWithNulls) {
  // Progress is written as given, even -7 or 32767. In a message, the quote, newline and backslash
  // are escaped and "é" is kept as is.
  const std::pair<UpdateStatusEvent, const char*> cases[] = {
      {{"checking", {}, {}, {}}, R"({"status":"checking","message":null,"progress":null,"version":null})"},
      {{"downloading", {}, 45, {}}, R"({"status":"downloading","message":null,"progress":45,"version":null})"},
      {{"downloading", {}, 100, {}}, R"({"status":"downloading","message":null,"progress":100,"version":null})"},
      {{"downloading", {}, -7, {}}, R"({"status":"downloading","message":null,"progress":-7,"version":null})"},
      {{"downloading", {}, 32767, {}}, R"({"status":"downloading","message":null,"progress":32767,"version":null})"},
      {{"uptodate", "Remote is empty", {}, {}},
       R"({"status":"uptodate","message":"Remote is empty","progress":null,"version":null})"},
      {{"available", {}, {}, "0.2.0"}, R"({"status":"available","message":null,"progress":null,"version":"0.2.0"})"},
      {{"error", "bad \"quote\"\n\\ é", {}, {}},
       R"({"status":"error","message":"bad \"quote\"\n\\ é","progress":null,"version":null})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(update_status_json(event), text);
}

TEST(UpdateStatusEvent, EmitsUnderTheEventNameAndPassesTheShellsResultOn) {
  RecordingHost host;
  // False only because this host's emit fails.
  EXPECT_FALSE(emit_update_status(host, {"installing", {}, {}, {}}));
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].first, "update-status");
  EXPECT_EQ(host.events[0].second, R"({"status":"installing","message":null,"progress":null,"version":null})");
}

TEST(DownloadProgress, ForwardsEveryValueInOrderUntilTheSenderIsGone) {
  RecordingHost host;
  auto [sender, receiver] = updates::make_progress_channel();
  // forward_download_progress runs on its own thread and returns once the sender is closed and the
  // queue is drained; without close() the join below would not return.
  std::thread forwarder([&host, r = std::move(receiver)]() mutable { forward_download_progress(std::move(r), host); });
  const std::int16_t values[] = {0, 0, 45, 100, -1, 300};  // unchanged, repeats included
  for (auto v : values) sender.send(v);
  sender.close();  // as a failed download gives it up: what was queued still arrives
  forwarder.join();
  // One event per value sent, in order: repeats, -1 and 300 are neither merged nor clamped.
  ASSERT_EQ(host.events.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(host.events[i].second, R"({"status":"downloading","message":null,"progress":)" +
                                         std::to_string(values[i]) + R"(,"version":null})");
}

}  // namespace
}  // namespace kalo::launcher
