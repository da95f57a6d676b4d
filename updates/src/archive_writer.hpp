// The downloaded archive's writer: what the transfer receives is written and
// hashed on a thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/updates/crypto.hpp"

namespace kalo::updates::detail {

// Writes and hashes the archive on a thread of its own, so the transfer's
// thread only copies what arrives into a block and goes on receiving. Blocks
// are few and fixed in size: memory does not follow the archive's size.
class ArchiveWriter {
 public:
  // The writer with its thread running, or why its memory or its thread could
  // not be had.
  static Result<std::unique_ptr<ArchiveWriter>> start(int fd);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // False once a write has failed (error() says why).
  bool append(const char* data, std::size_t n);
  // Writes what is left and waits for the thread; false when a write failed.
  bool finish();
  const std::string& error() const { return error_; }
  std::string hex() { return hash_.hex(); }

 private:
  static constexpr std::size_t kBlockBytes = 512 * 1024;
  static constexpr std::size_t kBlocks = 4;
  struct Block {
    char* bytes = nullptr;
    std::size_t size = 0;
  };

  // The blocks' memory, mapped with its pages in place: touching fresh pages
  // one fault at a time stalls for tens of milliseconds while the web view
  // starts beside the download and keeps the process's mappings busy.
  class Memory {
   public:
    explicit Memory(std::size_t size);
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    // Null when the mapping failed; error() then holds its errno.
    char* data() const { return data_; }
    int error() const { return error_; }

   private:
    char* data_ = nullptr;
    std::size_t size_;
    int error_ = 0;
  };

  explicit ArchiveWriter(int fd);

  Block* take_free();
  void submit(Block* block);
  void stop();
  void work();

  const int fd_;
  Memory memory_;
  std::array<Block, kBlocks> blocks_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable freed_;
  std::vector<Block*> free_;
  std::deque<Block*> full_;
  Block* current_ = nullptr;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::string error_;  // set by the thread before failed_
  Sha256 hash_;        // used by the thread until it is joined
  std::thread worker_;
};

}  // namespace kalo::updates::detail
