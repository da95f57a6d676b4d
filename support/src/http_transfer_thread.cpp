// The one thread that runs every streaming transfer of the process.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http_exchange.hpp"
#include "kalo/support/http_client.hpp"

namespace kalo::http {
namespace {

using detail::Exchange;
using detail::failed;
using detail::finish_request;
using detail::HopEnd;
using detail::HopOutcome;
using detail::prepare_request;

// The one thread that runs every streaming transfer, over a libcurl multi
// handle. Transfers come and go through a queue; curl_multi_wakeup breaks the
// wait when one arrives or is cancelled.
class TransferThread {
 public:
  struct Job final : StreamingGet, std::enable_shared_from_this<Job> {
    std::unique_ptr<Exchange> exchange;
    std::shared_ptr<BodySink> sink;
    std::function<void(StreamResult)> done;
    bool active = false;  // in the multi handle; touched on the transfer thread only

    void cancel() override {
      // Seen by the transfer's next callback, which ends it there; the queued
      // command ends a transfer that is waiting for bytes.
      exchange->cancelled = true;
      TransferThread::instance().cancel(shared_from_this());
    }
  };

  static TransferThread& instance() {
    // Never destroyed: transfers may still run while the process exits.
    static TransferThread* const thread = new TransferThread();
    return *thread;
  }

  void start(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      arriving_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  TransferThread() : multi_(curl_multi_init()) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      take_commands();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = by_handle_.find(message->easy_handle);
        if (found == by_handle_.end()) continue;
        std::shared_ptr<Job> job = found->second;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, message->easy_handle);
        by_handle_.erase(found);
        const HopOutcome outcome = finish_request(*job->exchange, code);
        if (outcome.end == HopEnd::follow) {
          add(job);
          continue;
        }
        if (outcome.end == HopEnd::finished) {
          end(job, StreamResult(job->exchange->status));
        } else {
          end(job, failed(outcome.error));
        }
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
  }

  void take_commands() {
    std::vector<std::shared_ptr<Job>> arriving;
    std::vector<std::shared_ptr<Job>> cancelled;
    {
      std::lock_guard lock(mutex_);
      arriving.swap(arriving_);
      cancelled.swap(cancelled_);
    }
    for (auto& job : arriving) {
      job->active = true;
      add(job);
    }
    for (auto& job : cancelled) {
      if (!job->active) continue;  // ended already
      curl_multi_remove_handle(multi_, job->exchange->handle.get());
      end(job, failed(Error{Stage::cancelled, "cancelled", 0}));
    }
  }

  // Starts the job's next request, on a handle of its own, or ends the job.
  void add(const std::shared_ptr<Job>& job) {
    if (job->exchange->cancelled) {
      end(job, failed(Error{Stage::cancelled, "cancelled", 0}));
      return;
    }
    auto ready = prepare_request(*job->exchange);
    if (!ready) {
      end(job, failed(std::move(ready).error()));
      return;
    }
    by_handle_.emplace(job->exchange->handle.get(), job);
    curl_multi_add_handle(multi_, job->exchange->handle.get());
  }

  void end(const std::shared_ptr<Job>& job, StreamResult result) {
    job->active = false;
    by_handle_.erase(job->exchange->handle.get());
    auto done = std::move(job->done);
    job->done = nullptr;
    if (done) done(std::move(result));
  }

  static constexpr int kPollMilliseconds = 1000;

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> arriving_;
  std::vector<std::shared_ptr<Job>> cancelled_;
  std::map<CURL*, std::shared_ptr<Job>> by_handle_;
};

// Stands for a transfer refused before it started.
struct EndedGet final : StreamingGet {
  void cancel() override {}
};

}  // namespace

std::shared_ptr<StreamingGet> start_streaming_get(const std::string& url, const ClientOptions& options,
                                                  std::shared_ptr<BodySink> sink,
                                                  std::function<void(StreamResult)> done) {
  auto made = detail::make_exchange(url, options, sink.get());
  if (!made) {
    done(failed(std::move(made).error()));
    return std::make_shared<EndedGet>();
  }
  auto job = std::make_shared<TransferThread::Job>();
  job->exchange = std::move(made).value();
  job->sink = std::move(sink);
  job->done = std::move(done);
  TransferThread::instance().start(job);
  return job;
}

}  // namespace kalo::http
